// The trace: for each cause, the line that names it, with its values, in the
// log a process writes when QVLENSOR_LOG names a file; whole lines from
// several threads and two processes; a log that cannot be written, or none,
// changes no result; the file's bound.
#include <windows.h>
#include <cfgmgr32.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "child_process.h"
#include "camera_ground.h"
#include "notify/notify_support.h"
#include "pnp_ground.h"
#include "status/status_ground.h"

namespace {

// Drives the library through one situation at a time and reads back the log it writes. A LogFile
// sets the environment variables and deletes old files, then a Ground or Library made after it
// loads the library, a message runs, and the log is searched once that library is gone. The
// helpers build the registry entries, devices and blocks for one cause and return the result with
// the last error. Further tests start this program again as a child process, or watch the
// debugger's texts and the log's mutex. The environment, the database and the log file are shared
// state, so tests clean them up.
constexpr char kLogVariable[] = "QVLENSOR_LOG";
constexpr char kLevelVariable[] = "QVLENSOR_LOG_LEVEL";
constexpr char kChildVariable[] = "QV_TRACE_CHILD";
// The bound the log is expected to keep: 1,048,576 bytes.
constexpr DWORD kMaxLogBytes = 1024 * 1024;

// The name is appended as it is, so ProgramFolder() has to end with a separator.
std::string LogPath() { return ProgramFolder() + "trace_test.log"; }

// QVLENSOR_LOG (and the level, when given) for the libraries loaded in the
// scope; the file and its older generation deleted before and after.
class LogFile {
public:
    // Old files go first, so that lines of an earlier test cannot satisfy this one. A null level
    // deletes the variable, which leaves the library on its default.
    explicit LogFile(const std::string& path = LogPath(), const char* level = nullptr) : path_(path) {
        Remove();
        SetEnvironmentVariableA(kLogVariable, path.c_str());
        SetEnvironmentVariableA(kLevelVariable, level);
    }
    // Locals are destroyed in reverse order, so a Library declared after the LogFile is gone
    // before the file is deleted. Declare them in that order.
    ~LogFile() {
        SetEnvironmentVariableA(kLogVariable, nullptr);
        SetEnvironmentVariableA(kLevelVariable, nullptr);
        Remove();
    }
    // A copy's destructor would clear the variables and delete the file while the original still
    // uses them.
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Binary, so that CR LF arrives as written and Lines can split on it. A file that cannot be
    // opened reads as an empty text.
    static std::string Text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string Text() const { return Text(path_); }
    // Lines without their CR LF.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        // Splits on the pair alone. A lone CR or LF stays inside its line, where IsWholeLine then
        // refuses it.
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        // Without this a torn last line would go unnoticed: "a", CR LF, "b" gives "a" and "b",
        // while a text ending in CR LF adds nothing here.
        if (start != text.size()) lines.push_back(text.substr(start));  // a line cut short
        return lines;
    }
    std::vector<std::string> Lines() const { return Lines(Text()); }
    // The first line that holds `text`, or "".
    std::string Find(const std::string& text) const {
        // Reads the file anew on each call, and compares with case, unlike the table of causes.
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos) return line;
        return "";
    }
    const std::string& path() const { return path_; }

private:
    void Remove() {
        // A file that is not there merely makes DeleteFileA fail, which is ignored.
        DeleteFileA(path_.c_str());
        DeleteFileA((path_ + ".1").c_str());
    }
    std::string path_;
};

// "2026-12-23 16:40:01.123 pid 28 tid 36 decision: " and a text.
bool IsWholeLine(const std::string& line) {
    // The length is tested first, which keeps the fixed positions in range. In the example above
    // the time stamp fills positions 0 to 22, with '-' at 4, ' ' at 10, ':' at 13 and '.' at 19.
    if (line.size() < 24 || line[4] != '-' || line[10] != ' ' || line[13] != ':' || line[19] != '.') return false;
    const size_t pid = line.find(" pid ");
    const size_t tid = line.find(" tid ");
    // The colons in the time have no space after them, so the first ": " is the one that ends the
    // level's name.
    const size_t level = line.find(": ");
    // The stamp is 23 characters long, so " pid " has to begin at 23; anything lost or inserted
    // before it shifts it.
    return pid == 23 && tid != std::string::npos && level != std::string::npos && tid < level &&
           line.find("\r") == std::string::npos && line.find("\n") == std::string::npos;
}

std::string Lower(std::string text) {
    // The cast matters: tolower is undefined for a negative value, which a plain char above 0x7F
    // may be.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// {7D3F1A26-9B41-4C8E-B5E7-2A6D0C9F3E18}
constexpr GUID kClass = {0x7d3f1a26, 0x9b41, 0x4c8e, {0xb5, 0xe7, 0x2a, 0x6d, 0x0c, 0x9f, 0x3e, 0x18}};
// The same class as kClass, as the text a registration block carries. The two must agree, or the
// search by hardware id would look in another class.
constexpr char kClassText[] = "{7D3F1A26-9B41-4C8E-B5E7-2A6D0C9F3E18}";

// Derives the hardware id from the name, so "SCAM" becomes QV\TRACE_SCAM, the id a search has to
// be given to find it. The description is what ties the device to a registered device of the same
// name.
PnpDeviceDraft PnpDevice(const std::string& name, const std::string& description, std::optional<DWORD> status,
                        DWORD configFlags = 0) {
    PnpDeviceDraft wanted;
    wanted.name = name;
    wanted.setupClass = kClass;
    wanted.hardwareIds = std::vector<std::string>{"QV\\TRACE_" + name};
    wanted.description = description;
    wanted.driverDesc = description;
    wanted.configFlags = configFlags;
    wanted.status = status;
    return wanted;
}

// The rest of the record is zero. The name has to fit deviceName, since strcpy does not check.
DeviceStatusRecord Named(const char* name) {
    DeviceStatusRecord record = {};
    strcpy(record.deviceName, name);
    return record;
}

// The count goes in as the room for records, which the log repeats as "room for 4 in the block".
// The records themselves are dropped; callers look at the result and the log.
Result ListStatus(Library& lib, DWORD capacity = 4) {
    std::vector<BYTE> bytes(DEVICE_STATUS_LIST_BLOCK_SIZE(capacity));
    auto* block = reinterpret_cast<DeviceStatusListBlock*>(bytes.data());
    block->count = capacity;
    return lib.Run(MSG_ENUM_DEVICE_STATUS, block);
}

// What one cause did: the message's result and the thread's last error after it.
struct Outcome {
    Result result;
    DWORD lastError;
};
// Wrap it directly around the call: the argument runs first, then GetLastError. In a return
// statement this also happens before the function's Ground or Library is destroyed, whose calls
// could overwrite the error.
Outcome Observed(Result result) { return {result, GetLastError()}; }

// A marker outside the codes the table expects; zero would not do, as it is itself an error value
// one could expect.
constexpr DWORD kAnyError = ~0u;

// One row of the table of causes. The run function sets up its own ground and takes it down again,
// so that a row depends on no other.
struct CauseCase {
    const char* cause;
    // A std::function rather than a plain pointer, because some rows capture the paths computed at
    // the start of the test.
    std::function<Outcome()> run;   // runs with the log open
    Result expected;
    DWORD expectedError;            // kAnyError: not looked at
    // Write these in lower case: the log's text is lowered before the search, but these strings
    // are not.
    std::vector<std::string> lines; // each in some line of the log, compared without case
};

// Lets a row put lines that hold on any Windows together with lines chosen for the running family.
std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Outcome OpenOn(const std::string& iface, const std::string& device) {
    Ground g;
    void* handle = nullptr;
    return Observed(g.Open(iface, device, &handle));
}

// Registers "Odd Cam" beside the devices Ground provides, so a row can vary the module's name or
// type and leave the rest in order.
Outcome OpenWithModule(const std::string& moduleName, DWORD type = MODULE_TYPE_DLL) {
    Ground g;
    RegisterModule("Odd Cam", kCamera, type, moduleName, kCameraEntryName);
    void* handle = nullptr;
    return Observed(g.Open(kCamera, "Odd Cam", &handle));
}

// The device, the plug-in's settings and its status are written before the library opens. The
// status 7 is what the reporting plug-in's row expects back in the log.
Outcome StatusOfPlugIn(const std::string& plugIn, DWORD faultOn = 0) {
    StatusDatabase database;
    AddDevice("Cam", plugIn);
    // With no fault wanted the setting is not written at all.
    if (faultOn) SetPlugInConfig("FaultOn", faultOn);
    SetPlugInStatus("Cam", 7);
    Library lib(false);
    // REQUIRE, so that a failed opening stops the test here and is not mistaken for an answer
    // about the plug-in.
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    DeviceStatusRecord record = Named("Cam");
    return Observed(lib.Run(MSG_GET_DEVICE_STATUS, &record));
}

// The two names decide the case: a registered name equal to the description leads to the device's
// status bits, another one to "none of the devices has its description".
Outcome ListWithPnp(const PnpDeviceDraft& device, const char* registered) {
    PnpGround ground;
    ground.Add(device);
    StatusDatabase database;
    AddDevice(registered);
    Library lib(false);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    return Observed(ListStatus(lib));
}

// Expects an installation already begun on lib. The entries follow the header directly in one
// buffer, so the size is the header plus count entries.
Result RegisterInterfaces(Library& lib, const std::vector<InterfaceEntry>& entries) {
    std::vector<BYTE> bytes(sizeof(InterfaceRegistrationBlock) + entries.size() * sizeof(InterfaceEntry));
    auto* block = reinterpret_cast<InterfaceRegistrationBlock*>(bytes.data());
    block->version = DATABASE_VERSION;
    block->count = static_cast<LONG>(entries.size());
    memcpy(block + 1, entries.data(), entries.size() * sizeof(InterfaceEntry));
    return lib.Install(IMSG_REGISTER_INTERFACES, block);
}

Outcome RegisterInterfaces(const std::vector<InterfaceEntry>& entries) {
    Library lib;
    lib.Install(IMSG_BEGIN_INSTALL);
    // Taken before the installation ends, because that call could change the last error.
    Outcome outcome = Observed(RegisterInterfaces(lib, entries));
    lib.Install(IMSG_END_INSTALL);
    return outcome;
}

// The offsets 4 and 260 come back in the log as r1ovalue and r2ovalue, and an open command of 0x10
// as mocvalue = 16.
InterfaceEntry Entry(const char* name, DWORD openCommand) {
    InterfaceEntry entry = {};
    strcpy(entry.name, name);
    entry.deviceNameOffset = 4;
    entry.contextOffset = 260;
    entry.openCommand = openCommand;
    return entry;
}

// Names a class and a hardware id instead of a device, and the library finds the device. A search
// without a match also answers RES_OK, so the log line is what tells the two outcomes apart.
Outcome RegisterBySearch(const char* hardwareId) {
    Library lib;
    lib.Install(IMSG_BEGIN_INSTALL);
    // The module entry below refers to this interface by name, so it is registered first.
    RegisterInterface(kCamera, 4, 260, kCameraOpen);
    std::vector<BYTE> bytes(sizeof(DeviceRegistrationBlock) + sizeof(ModuleEntry));
    auto* block = reinterpret_cast<DeviceRegistrationBlock*>(bytes.data());
    block->version = DATABASE_VERSION;
    strcpy(block->classGuid, kClassText);
    strcpy(block->hardwareId, hardwareId);
    block->count = 1;
    // The one module entry starts right behind the header, in the room added to the buffer above.
    auto* entry = reinterpret_cast<ModuleEntry*>(block + 1);
    strcpy(entry->interfaceName, kCamera);
    entry->moduleType = MODULE_TYPE_DLL;
    strcpy(entry->moduleName, "camera_module.dll");
    strcpy(entry->entryPointName, kCameraEntryName);
    Outcome outcome = Observed(lib.Install(IMSG_REGISTER_DEVICE, block));
    lib.Install(IMSG_END_INSTALL);
    return outcome;
}

// The module has to open well first; the fault comes from the message sent to it, and the call is
// expected to return RES_MODULE_EXCEPTION instead of ending the process.
Outcome FaultInModule() {
    Ground g;
    void* handle = g.OpenOk(kCamera, kFaultAv);
    return Observed(g.Send(handle, kFaultNow, nullptr));
}

// The device exists before the library starts, so a watched start can find it present. Without a
// watched name any device change counts.
Outcome Notify(bool watched) {
    PnpGround ground;
    const std::string id = ground.Add(PnpDevice("NCAM", "Trace Watched Cam", DN_DRIVER_LOADED));
    Library lib;
    ClientWindow client;
    Notification notification(lib, Request(client.get(), watched ? "Trace Watched Cam" : nullptr));
    // Without a started notification there is nothing to wait for, and the failure itself becomes
    // the outcome.
    if (notification.started() != Result(RES_OK)) return Observed(notification.started());
    if (watched) {
        // The status changes before the announcement: a library that looks the device up on
        // hearing of it must already find it without DN_DRIVER_LOADED.
        ground.SetStatus(id, 0);
        AnnounceDevice(DBT_DEVICEREMOVECOMPLETE, id);
    } else {
        BroadcastSomeChange();
    }
    // The log speaks of 350 ms between a broadcast and its notification, so messages are pumped
    // well beyond that before Stop ends the thread.
    PumpUntil(client, 1, 2000);
    return Observed(notification.Stop());
}

}  // namespace

// Runs the rows one after another, each with a fresh database and a fresh log, and checks the
// result, the last error where one is named, the expected lines and the shape of the whole log.
TEST_CASE("each cause writes the line that names it, with its values") {
    // Lowered here because the path becomes part of expected lines, which are compared in lower
    // case.
    const std::string camera = Lower(FixturePath("camera_module.dll"));
    const std::string missing = "Z:\\no\\such\\folder\\absent_module.dll";
    // The error for an absent path is asked for, not written as a number, whereas the module named
    // without a folder is expected to give 126 outright.
    const std::string notFound = std::to_string(ModuleNotFoundError());
    // Windows 98 and Me pass DBT_DEVNODES_CHANGED over; they tell of a device
    // by its devnode's arrival or removal. Only the NT family looks the
    // watched device up at the start and follows it by DBT_DEVNODES_CHANGED.
    const std::vector<std::string> someChange = ByFamily<std::vector<std::string>>{
        {"broadcast wm_devicechange dbt_devnodes_changed (0x7) received",
         "debounce: broadcast 1 of the burst, pending notify_devices_changed, notification in 350 ms"},
        {"broadcast wm_devicechange dbt_devnodes_changed (0x7) received",
         "debounce: broadcast 1 of the burst, pending notify_devices_changed, notification in 350 ms",
         "broadcast wm_devicechange dbt_devicearrival (0x8000) received",
         "debounce: broadcast 2 of the burst, pending notify_devices_changed, notification in 350 ms"},
        {"broadcast wm_devicechange dbt_devnodes_changed (0x7) received",
         "dbt_devnodes_changed passed over: windows 98 and me send it for every change",
         "broadcast wm_devicechange dbt_devicearrival (0x8000) received",
         "debounce: broadcast 1 of the burst, pending notify_devices_changed, notification in 350 ms"}}.Running();
    // One list is picked for the running system. The bits 0x00000002 are DN_DRIVER_LOADED, the
    // status Notify gives the device; Windows 98 and Me pass the general broadcast over, so their
    // list has no line about the start.
    const std::vector<std::string> watchedLeaves = ByFamily<std::vector<std::string>>{
        {"watched device \"trace watched cam\": devnode", "status bits 0x00000002: present at the start",
         "watched device \"trace watched cam\" is now absent"},
        {"is the watched device \"trace watched cam\""},
        {"dbt_devnodes_changed passed over: windows 98 and me send it for every change",
         "is the watched device \"trace watched cam\""}}.Running();
    // Numbers in the lines follow from the calls. DN_DRIVER_LOADED | DN_STARTED is 2 + 8, logged
    // as 0x0000000a, and DN_STARTED alone as 0x00000008. In the reserved range row "Scanner" is
    // entry 0 and is created; "Printer" is entry 1 and fails with 0xCE, the first reserved value,
    // so the log must show "Scanner" deleted again.
    const CauseCase kCases[] = {
        {"a module that loads", [] { return OpenOn(kCamera, kCam1); }, RES_OK, kAnyError,
         {"msg_open_interface interface \"camera\" device \"cam 1\": res_ok, handle 0x",
          "module \"" + camera + "\" loaded at 0x", "entry point \"cameraentry\" at 0x"}},
        {"a module file that is not there", [&] { return OpenWithModule(missing); }, RES_MODULE_ERROR,
         ModuleNotFoundError(),
         {"error: module \"" + Lower(missing) + "\" of \"odd cam\\camera\" does not load: error " + notFound + " (",
          "msg_open_interface interface \"camera\" device \"odd cam\": res_module_error, handle 0x00000000"}},
        {"a module named without a folder that no folder holds", [] { return OpenWithModule("nowhere_module.dll"); },
         RES_MODULE_ERROR, ERROR_MOD_NOT_FOUND,
         {"\"nowhere_module.dll\" is not loaded: it depends on the current drive, or no folder a dll is loaded from holds it",
          "module \"nowhere_module.dll\" of \"odd cam\\camera\" does not load: error 126 ("}},
        {"a module named without a folder", [] { return OpenWithModule("camera_module.dll"); }, RES_OK, kAnyError,
         {"\"camera_module.dll\" is loaded from \"" + camera + "\""}},
        {"a module without the entry point", [] { return OpenOn(kCamera, kPlain); }, RES_MODULE_ERROR,
         ERROR_PROC_NOT_FOUND, {"plain_module.dll\" has no export \"cameraentry\": error 127"}},
        {"an interface without its open command",
         [] {
             // Starts from Ground's complete registration and takes away one value, so the failure
             // can come from nothing else.
             Ground g;
             DeleteInterfaceValue(kCamera, "MOCValue");
             void* handle = nullptr;
             return Observed(g.Open(kCamera, kCam1, &handle));
         },
         RES_REGISTRY_ERROR, ERROR_FILE_NOT_FOUND, {"interface \"camera\" lacks its mocvalue value: error 2"}},
        {"a device without its module's name",
         [] {
             // As above, with the module's name as the one value taken away.
             Ground g;
             DeleteModuleValue(kCam1, kCamera, "ModuleName");
             void* handle = nullptr;
             return Observed(g.Open(kCamera, kCam1, &handle));
         },
         RES_MODULE_ERROR, ERROR_FILE_NOT_FOUND, {"\"cam 1\\camera\" has no modulename: error 2"}},
        {"a module type other than a DLL", [&] { return OpenWithModule(camera, 0x200); }, RES_MODULE_ERROR,
         ERROR_INVALID_DATA, {"\"odd cam\\camera\" has moduletype 0x200, not module_type_dll"}},
        {"a device without the interface", [] { return OpenOn(kCamera, "Nobody"); }, RES_MODULE_ERROR,
         ERROR_FILE_NOT_FOUND, {"\"nobody\\camera\" are not registered together: the key cannot be opened: error 2"}},
        {"an interface that is not registered", [] { return OpenOn("Scanner", kCam1); }, RES_REGISTRY_ERROR,
         ERROR_FILE_NOT_FOUND, {"interface \"scanner\" is not registered: its key cannot be opened: error 2"}},
        {"a fault in a module", FaultInModule, RES_MODULE_EXCEPTION, kAnyError,
         {"error: exception 0xc0000005 at 0x", "fault_module.dll\" caught: the call answers res_module_exception"}},
        {"no database", [] { Library lib; return Observed(lib.Run(MSG_OPEN)); }, RES_REGISTRY_ERROR,
         ERROR_FILE_NOT_FOUND,
         {"no database: hklm\\software\\quorbis\\vidrelmanager cannot be opened: error 2",
          "a first opening finds no database: its root key cannot be opened: error 2", "msg_open: res_registry_error"}},
        {"a plug-in that reports the status", [] { return StatusOfPlugIn("reporter"); }, RES_OK, kAnyError,
         {"qv_status_reporter.dll\" of device \"cam\" loaded at 0x", "pmsg_query_caps answers res_ok, status support 1: it reports the status",
          "answers pmsg_query_status for device \"cam\": res_ok, status 7", "msg_get_device_status device \"cam\": res_ok, status 7"}},
        {"a plug-in DLL that does not load", [] { return StatusOfPlugIn("C:\\nowhere\\missing.dll"); },
         RES_DEVICE_NOT_FOUND, kAnyError,
         {"status plug-in \"c:\\nowhere\\missing.dll\" of device \"cam\" does not load: error " + notFound + " (",
          "device \"cam\": none of the", "plug and play devices looked at has its description"}},
        {"a plug-in without the export", [] { return StatusOfPlugIn("no_export"); }, RES_DEVICE_NOT_FOUND, kAnyError,
         {"qv_status_no_export.dll\" of device \"cam\" has no export qvlensorpluginentrypoint: error 127"}},
        {"a plug-in that faults", [] { return StatusOfPlugIn("faulting", PMSG_QUERY_CAPS); }, RES_DEVICE_NOT_FOUND,
         kAnyError,
         {"exception 0xc0000005 at 0x", "qv_status_faulting.dll\" caught: the call answers res_module_exception",
          "pmsg_query_caps answers res_module_exception"}},
        {"a device without a plug-in", [] { return StatusOfPlugIn(""); }, RES_DEVICE_NOT_FOUND, kAnyError,
         {"device \"cam\" has no status plug-in"}},
        {"a Plug and Play device that is present",
         [] { return ListWithPnp(PnpDevice("TCAM", "Trace Cam", DN_DRIVER_LOADED | DN_STARTED), "Trace Cam"); }, RES_OK,
         kAnyError,
         {"device \"trace cam\" is plug and play devnode", "status bits 0x0000000a, problem 0: present (dn_driver_loaded)",
          "1 devices registered, room for 4 in the block", "msg_enum_device_status: res_ok, 1 records"}},
        {"a Plug and Play device without its driver",
         [] { return ListWithPnp(PnpDevice("TCAM", "Trace Cam", DN_STARTED), "Trace Cam"); }, RES_OK, kAnyError,
         {"status bits 0x00000008, problem 0: absent (no dn_driver_loaded)"}},
        {"a device no Plug and Play device describes",
         [] { return ListWithPnp(PnpDevice("TCAM", "Trace Cam", DN_DRIVER_LOADED), "Other Cam"); }, RES_OK, kAnyError,
         {"device \"other cam\": none of the", "plug and play devices looked at has its description: absent"}},
        {"a notification of some change", [] { return Notify(false); }, RES_OK, kAnyError,
         Joined({{"notifier thread", "started", "hidden window 0x", "\"device notification window\" created"}, someChange,
                {"notify_message notify_devices_changed posted to window 0x", "the notifier thread ends",
                 "notification stopped"}})},
        {"a notification of the watched device", [] { return Notify(true); }, RES_OK, kAnyError,
         Joined({watchedLeaves, {"notify_message notify_device_removed posted to window 0x"}})},
        {"an interface registered", [] { return RegisterInterfaces({Entry("Scanner", 0x10)}); }, RES_OK, kAnyError,
         {"registry key \"scanner\" created", "registry value r1ovalue = 4 written", "registry value r2ovalue = 260 written",
          "registry value mocvalue = 16 written", "registry value interfacescount = 1 written",
          "imsg_register_interfaces version 0x101, 1 entries: res_ok"}},
        {"a name holding a line break", [] { return RegisterInterfaces({Entry("Line\r\nBreak", 0x10)}); }, RES_OK,
         kAnyError, {"registry key \"line\\x0d\\x0abreak\" created"}},
        {"an open command in the reserved range",
         [] { return RegisterInterfaces({Entry("Scanner", 0x10), Entry("Printer", 0xCE)}); }, RES_RESERVED_CODE,
         kAnyError,
         {"interface \"printer\": open command 0xce lies in the reserved range 0xce..0x140",
          "rollback: interface \"scanner\", created by this call, is deleted again: entry 1 failed with res_reserved_code",
          "imsg_register_interfaces version 0x101, 2 entries: res_reserved_code"}},
        {"a search that finds a device",
         [] {
             // The ground lives until the search has returned, so the device is there to be found.
             PnpGround ground;
             ground.Add(PnpDevice("SCAM", "Search Cam", DN_DRIVER_LOADED));
             return RegisterBySearch("QV\\TRACE_SCAM");
         },
         RES_OK, kAnyError,
         {"with hardware id \"qv\\trace_scam\" is registered as \"search cam\"", "registry key \"search cam\" created",
          "registry value installflag = 0 written", "registry value moduleep = \"cameraentry\" written"}},
        {"a search that finds no device", [] { return RegisterBySearch("QV\\NO_SUCH_CAM"); }, RES_OK, kAnyError,
         {"has hardware id \"qv\\no_such_cam\": nothing is registered",
          "imsg_register_device by search: class {7d3f1a26-9b41-4c8e-b5e7-2a6d0c9f3e18}, hardware id \"qv\\no_such_cam\""}},
    };
    for (const CauseCase& c : kCases) {
        const std::string cause = c.cause;
        CAPTURE(cause);
        // Before the log opens, so that a row such as "no database" meets none left by an earlier
        // row.
        DeleteDatabase();
        LogFile log;
        // When run returns, its library has been destroyed, so the log read below is complete.
        const Outcome outcome = c.run();
        CHECK(outcome.result == c.expected);
        if (c.expectedError != kAnyError) CHECK(outcome.lastError == c.expectedError);
        const std::string text = Lower(log.Text());
        // Lines may stand anywhere in the log; their order is not checked.
        for (const std::string& line : c.lines) {
            CAPTURE(line);
            CHECK_MESSAGE(text.find(line) != std::string::npos, "the log holds:\n" << log.Text());
        }
        // This also covers the name with a line break. Written raw it would split its line in two,
        // and the second piece, too short for a time stamp, would fail here.
        for (const std::string& line : log.Lines()) {
            CAPTURE(line);
            CHECK(IsWholeLine(line));
        }
    }
}

// Runs one fixed sequence under each setting and looks for lines of the three kinds, so a line
// that is missing and a line too many are both caught.
TEST_CASE("the level chooses the lines: errors, decisions (the default), messages") {
    struct LevelCase {
        const char* level;
        bool decisions;
        bool messages;
    };
    const LevelCase kLevels[] = {
        {"errors", false, false}, {nullptr, true, false}, {"decisions", true, false}, {"messages", true, true},
    };
    for (const LevelCase& c : kLevels) {
        // A null level cannot go into a std::string, so the unset case gets a text of its own.
        const std::string shown = c.level ? c.level : "(not set)";
        CAPTURE(shown);
        LogFile log(LogPath(), c.level);
        {
            Ground g;
            void* handle = g.OpenOk();
            CameraOpenBlock open = {};
            g.Send(handle, kCameraOpen, &open);
            g.Send(handle, 0x1, nullptr);
            std::vector<BYTE> list(DEVICE_LIST_BLOCK_SIZE(8));
            reinterpret_cast<DeviceListBlock*>(list.data())->count = 8;
            g.lib.Run(MSG_ENUM_DEVICES, list.data());
            // The plain module lacks the entry point, which yields the error lines expected at
            // every level.
            void* none = nullptr;
            g.Open(kCamera, kPlain, &none);
        }
        CHECK(!log.Find("has no export \"CameraEntry\"").empty());
        CHECK(!log.Find("MSG_OPEN_INTERFACE interface \"Camera\" device \"Plain Cam\": RES_MODULE_ERROR").empty());
        // Comparing empty() with the negated flag checks both ways: the line must be there when
        // the level includes it and must be absent when it does not.
        CHECK(log.Find("camera_module.dll\" loaded at").empty() == !c.decisions);
        CHECK(log.Find("MSG_OPEN: RES_OK").empty() == !c.decisions);
        CHECK(log.Find("  name 0: \"Cam 1\"").empty() == !c.messages);
        CHECK(log.Find("open command 0x").empty() == !c.decisions);
    }
}

// A Plug and Play device that no registered device can stand for is named
// with why, in the single query and in the listing alike.
TEST_CASE("at the messages level, each Plug and Play device passed over for a description says why") {
    struct PassedOverCase {
        const char* cause;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*shape)(PnpDeviceDraft&);
        const char* why;
    };
    // Each row spoils one property of a device that is otherwise in order. The long description
    // has 336 characters, one more than the 335 that the line names as the limit.
    const PassedOverCase kCases[] = {
        {"a failed installation", [](PnpDeviceDraft& d) { d.configFlags = 0x40; },
         "passed over: its installation failed, or its config flags cannot be read"},
        {"config flags that cannot be read", [](PnpDeviceDraft& d) { d.configFlags.reset(); },
         "passed over: its installation failed, or its config flags cannot be read"},
        {"no hardware identifiers", [](PnpDeviceDraft& d) { d.hardwareIds.reset(); },
         "passed over: its hardware identifiers cannot be read"},
        {"no description", [](PnpDeviceDraft& d) { d.description.reset(); }, "passed over: its description cannot be read"},
        {"a description of 336 characters", [](PnpDeviceDraft& d) { d.description = std::string(336, 'd'); },
         "passed over: its description holds more than 335 characters"},
    };
    for (const PassedOverCase& c : kCases) {
        const std::string cause = c.cause;
        CAPTURE(cause);
        PnpGround ground;
        PnpDeviceDraft device = PnpDevice("PCAM", "Passed Cam", DN_DRIVER_LOADED);
        // The draft is changed before it is added, so both queries below meet the same spoiled
        // device.
        c.shape(device);
        const std::string id = ground.Add(device);
        // First the single query, then the listing, each with its own database and log, so that a
        // line from one cannot stand in for the other.
        for (bool listed : {false, true}) {
            CAPTURE(listed);
            StatusDatabase database;
            AddDevice("Passed Cam");
            LogFile log(LogPath(), "messages");
            {
                Library lib(false);
                DeviceStatusRecord record = Named("Passed Cam");
                // The answers differ for the same device: the single query fails with
                // RES_DEVICE_NOT_FOUND, while the listing succeeds and still includes the device.
                CHECK((listed ? ListStatus(lib) : lib.Run(MSG_GET_DEVICE_STATUS, &record)) ==
                      Result(listed ? RES_OK : RES_DEVICE_NOT_FOUND));
            }
            // A set made now gives the device the devnode that the query's own set gave it.
            LiveDevices live;
            const std::string line = "devnode " + std::to_string(live.Devnode(id)) + " " + c.why;
            CHECK_MESSAGE(!log.Find(line).empty(), line << "\nis not in the log:\n" << log.Text());
        }
    }
}

namespace {

// With 400 lines from each of 4 threads this process writes 1600 lines, and its child 400. The
// counts have to differ, because the test tells the two processes apart by them.
constexpr int kThreads = 4;
constexpr int kLinesPerWriter = 400;

// Lines of MSG_GET_VERSION, one per call.
void WriteVersionLines(Library& lib, int count) {
    for (int i = 0; i < count; ++i) {
        DWORD version = 0;
        lib.Run(MSG_GET_VERSION, &version);
    }
}

// Carries the library through CreateThread's void pointer. It must outlive the threads, which
// share it and read it without a lock.
struct Writer {
    Library* lib;
};

DWORD WINAPI WriterThread(void* parameter) {
    WriteVersionLines(*static_cast<Writer*>(parameter)->lib, kLinesPerWriter);
    return 0;
}

}  // namespace

constexpr char kLinesVariable[] = "QV_TRACE_LINES";

// QV_TRACE_LINES lines, or kLinesPerWriter.
int LinesToWrite() {
    char text[16] = {};
    // GetEnvironmentVariableA returns 0 for a variable that is not set, which selects the default.
    if (!GetEnvironmentVariableA(kLinesVariable, text, sizeof(text))) return kLinesPerWriter;
    return atoi(text);
}

// Skipped in an ordinary run; other tests start it in a process of its own through
// TestCaseCommand. It sets up no database, so the parent has to write the version before it
// starts.
TEST_CASE("child: version writer" * doctest::skip()) {
    Library lib(false);
    WriteVersionLines(lib, LinesToWrite());
}

namespace {

// The lines of MSG_GET_VERSION in the log, by the process id that wrote
// them; every line of the log is checked to be whole.
std::map<std::string, int> VersionLinesByProcess(const LogFile& log) {
    // Keyed by the process id as text, so the order of the entries says nothing about which
    // process started first.
    std::map<std::string, int> byProcess;
    int broken = 0;
    for (const std::string& line : log.Lines()) {
        if (!IsWholeLine(line)) {
            // Prints the first five broken lines and counts the rest, so a badly torn log does not
            // flood the output.
            if (++broken <= 5) MESSAGE("not a whole line: " << line);
            continue;
        }
        // 257 is 0x101, the DATABASE_VERSION the tests write. Other lines, such as the one for
        // opening the log, are whole but not counted.
        if (line.find("MSG_GET_VERSION: RES_OK, value 257") == std::string::npos) continue;
        // Moves past the five characters of " pid " and reads up to the next space: " pid 28 tid
        // 36" gives "28".
        const size_t pid = line.find(" pid ") + 5;
        ++byProcess[line.substr(pid, line.find(' ', pid) - pid)];
    }
    CHECK(broken == 0);
    return byProcess;
}

}  // namespace

TEST_CASE("several threads and two processes writing one log lose no line") {
    LogFile log;
    {
        Ground g;
        // Both processes answer MSG_GET_VERSION from this value, so it is written before the child
        // starts.
        SetDword(std::string(kRootPath) + "\\Info", "Version", DATABASE_VERSION);
        ChildOptions options;
        // No log path is given here; the test relies on the child inheriting this process's
        // QVLENSOR_LOG, so that both write one file.
        options.environment = {{kChildVariable, "1"}};
        // Started before the threads, so that the two processes write during the same time.
        ChildProcess child(TestCaseCommand("child: version writer") + " --minimal=true", options);
        Writer writer{&g.lib};
        HANDLE threads[kThreads];
        for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, WriterThread, &writer, 0, nullptr);
        WaitForMultipleObjects(kThreads, threads, TRUE, 60000);
        for (HANDLE thread : threads) CloseHandle(thread);
        const ChildRun run = child.Finish(60000);
        CHECK(run.ended);
        CHECK(run.exitCode == 0);
    }
    const std::map<std::string, int> versionLinesByProcess = VersionLinesByProcess(log);
    // REQUIRE, because the array below has room for exactly two counts.
    REQUIRE(versionLinesByProcess.size() == 2);
    int counts[2], i = 0;
    // The map is sorted by the id's text, which does not tell parent from child; hence the larger
    // and the smaller count are compared.
    for (const auto& [pid, count] : versionLinesByProcess) counts[i++] = count;
    // This process wrote from its threads, the child from its one.
    CHECK(std::max(counts[0], counts[1]) == kThreads * kLinesPerWriter);
    CHECK(std::min(counts[0], counts[1]) == kLinesPerWriter);
}

namespace {

// The results, and last errors of the failures, of a road that meets most
// causes: an installation, a listing, modules that load and do not, a fault.
std::string Road() {
    std::vector<DWORD> seen;
    // Called directly on a result, so that GetLastError still belongs to that call. The error is
    // kept for failures alone, since a success need not set it.
    auto note = [&](Result r) {
        seen.push_back(r.code);
        if (r.code != RES_OK) seen.push_back(GetLastError());
    };
    {
        // Runs before Ground sets up the database, to take in an opening that fails.
        Library bare;
        note(bare.Run(MSG_OPEN));
    }
    Ground g;
    RegisterModule("Odd Cam", kCamera, MODULE_TYPE_DLL, "Z:\\no\\such\\folder\\absent_module.dll", kCameraEntryName);
    void* handle = nullptr;
    for (const char* device : {kCam1, kPlain, "Odd Cam", "Nobody", kFaultAv}) {
        note(g.Open(kCamera, device, &handle));
        // The handle is declared outside the loop, so this relies on a failed Open storing null
        // and not leaving the handle of the device before.
        if (!handle) continue;
        CameraOpenBlock open = {};
        note(g.Send(handle, kCameraOpen, &open));
        // Sent to every module that opened, not just the faulting one, so that ordinary answers to
        // it are compared too.
        note(g.Send(handle, kFaultNow, nullptr));
        note(g.Close(handle));
    }
    note(ListStatus(g.lib));
    DeviceStatusRecord record = Named(kCam1);
    note(g.lib.Run(MSG_GET_DEVICE_STATUS, &record));
    seen.push_back(record.status);
    note(g.lib.Run(MSG_CLOSE));
    note(g.lib.Install(IMSG_BEGIN_INSTALL));
    // The second entry lies in the reserved range, so this also takes the road through the
    // rollback.
    note(RegisterInterfaces(g.lib, {Entry("Scanner", 0x10), Entry("Printer", 0xCE)}));
    note(g.lib.Install(IMSG_END_INSTALL));
    std::string text;
    // One string holds the whole sequence, so a single comparison covers it and a failure shows
    // both sequences.
    for (DWORD value : seen) text += std::to_string(value) + " ";
    return text;
}

}  // namespace

TEST_CASE("a log that cannot be opened, the debugger's, or none changes no result") {
    // The measure for the rest of the test, taken while no log variable is set.
    const std::string without = Road();
    const std::string unopenable[] = {
        "Z:\\no\\such\\folder\\trace.log",  // a folder that is not there
        ProgramFolder(),                    // a folder, not a file
        "debug",                            // OutputDebugStringA
    };
    for (const std::string& path : unopenable) {
        CAPTURE(path);
        // Set by hand, since LogFile would also try to delete these names, and one of them is a
        // folder.
        SetEnvironmentVariableA(kLogVariable, path.c_str());
        SetEnvironmentVariableA(kLevelVariable, "messages");
        CHECK(Road() == without);
        SetEnvironmentVariableA(kLogVariable, nullptr);
        SetEnvironmentVariableA(kLevelVariable, nullptr);
    }
    for (const char* level : {"errors", "decisions", "messages"}) {
        const std::string shown = level;
        CAPTURE(shown);
        LogFile log(LogPath(), level);
        CHECK(Road() == without);
        // Shows that the comparison above ran with a log that was really written.
        CHECK(!log.Lines().empty());
    }
}

TEST_CASE("a log that reaches its bound moves to <file>.1 and starts again") {
    LogFile log;
    {
        Ground g;
        SetDword(std::string(kRootPath) + "\\Info", "Version", DATABASE_VERSION);
        // About 90 bytes a line: past the bound once, not twice.
        WriteVersionLines(g.lib, static_cast<int>(kMaxLogBytes / 90 + 2000));
    }
    const std::string old = LogFile::Text(log.path() + ".1");
    const std::string current = log.Text();
    CHECK(old.size() <= kMaxLogBytes);
    // The old file must be nearly full, within 1024 bytes of the bound, so a log that moves too
    // early fails.
    CHECK(old.size() > kMaxLogBytes - 1024);
    CHECK(current.size() < kMaxLogBytes / 2);
    // Both files must end with a line break, which shows that the move cut no line in two.
    for (const std::string& text : {old, current}) {
        CHECK(text.size() >= 2);
        CHECK(text.substr(text.size() - 2) == "\r\n");
        for (const std::string& line : LogFile::Lines(text)) {
            CAPTURE(line);
            // REQUIRE, so that one broken line among thousands ends the test instead of being
            // repeated for each that follows.
            REQUIRE(IsWholeLine(line));
        }
    }
}

// The library keeps its log open while it is loaded; unloading it closes the
// file, so that another program (or a later load) may take it whole.
TEST_CASE("unloading the library closes its log") {
    LogFile log;
    {
        Ground g;
        SetDword(std::string(kRootPath) + "\\Info", "Version", DATABASE_VERSION);
        WriteVersionLines(g.lib, 1);
        // Read while the library is still loaded, to show that a log exists before its closing is
        // tested.
        REQUIRE(!log.Lines().empty());
    }
    // A share mode of 0 asks for the file alone, and Windows refuses that while another handle is
    // open. Success therefore proves that the library has closed its own.
    HANDLE whole = CreateFileA(log.path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK_MESSAGE(whole != INVALID_HANDLE_VALUE, "the log is still open: error ", GetLastError());
    if (whole != INVALID_HANDLE_VALUE) CloseHandle(whole);
}

namespace {

// What the libraries of this process say to a debugger (OutputDebugStringA),
// seen as a debugger sees it: the exception that carries each text.
class DebugOutput {
public:
    DebugOutput() {
        // The list is static and keeps the texts of an earlier object, so it is emptied before the
        // handler starts to add.
        Texts().clear();
        // The 1 puts the handler first in the chain, ahead of others that might end the search.
        handler_ = AddVectoredExceptionHandler(1, Seen);
    }
    ~DebugOutput() { RemoveVectoredExceptionHandler(handler_); }
    DebugOutput(const DebugOutput&) = delete;
    DebugOutput& operator=(const DebugOutput&) = delete;

    // Static because a vectored handler is a plain function that gets no pointer to an object.
    static std::vector<std::string>& Texts() {
        static std::vector<std::string> texts;
        return texts;
    }
    // The texts that hold `part`.
    static int Count(const std::string& part) {
        int count = 0;
        for (const std::string& text : Texts()) count += text.find(part) != std::string::npos;
        return count;
    }
    static std::string All() {
        std::string all;
        for (const std::string& text : Texts()) all += text;
        return all;
    }

private:
    static constexpr DWORD kDebugPrint = 0x40010006;  // DBG_PRINTEXCEPTION_C
    static LONG CALLBACK Seen(EXCEPTION_POINTERS* pointers) {
        const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
        // In this exception the first parameter is the text's length and the second its address,
        // so two must be present before the second is read.
        if (record.ExceptionCode == kDebugPrint && record.NumberParameters >= 2)
            Texts().push_back(reinterpret_cast<const char*>(record.ExceptionInformation[1]));
        // Lets the search go on, so that OutputDebugStringA handles its own exception and returns
        // as usual.
        return EXCEPTION_CONTINUE_SEARCH;
    }
    void* handler_ = nullptr;
};

// The name of the mutex that every writer of the file `path` shares: after
// the file's volume and index, whatever the path that names it.
std::string LogMutexName(const std::string& path) {
    // OPEN_ALWAYS creates the file when it is missing, since without a file there is no index to
    // name the mutex after. The full sharing keeps this short look from hindering a writer.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info = {};
    const BOOL read = GetFileInformationByHandle(file, &info);
    // Closed before the REQUIRE, so that a failure does not leave the handle open.
    CloseHandle(file);
    REQUIRE(read);
    char name[64];
    // Must match the library's own form to the letter. Volume 1A2B3C4D with index 00010000 and
    // 0000002F gives "QvLensorLog:1A2B3C4D-000100000000002F", 37 characters, well within the
    // buffer.
    snprintf(name, sizeof(name), "QvLensorLog:%08lX-%08lX%08lX", info.dwVolumeSerialNumber, info.nFileIndexHigh,
             info.nFileIndexLow);
    return name;
}

// Another writer of the log that holds its mutex and does not let go, as a
// process stopped in a debugger would; from a thread of its own, since the
// holder's own thread would be let in.
class StuckWriter {
public:
    explicit StuckWriter(const std::string& mutexName)
        : name_(mutexName), held_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          release_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        // Started in the body, when the name and both events that the thread uses exist.
        thread_ = CreateThread(nullptr, 0, Hold, this, 0, nullptr);
        // Returns once the thread has signalled, so a library loaded afterwards meets a mutex that
        // is already held.
        REQUIRE(WaitForSingleObject(held_, 10000) == WAIT_OBJECT_0);
    }
    // The thread waits on these events, so it is ended before they are closed.
    ~StuckWriter() { Release(); CloseHandle(held_); CloseHandle(release_); }
    StuckWriter(const StuckWriter&) = delete;
    StuckWriter& operator=(const StuckWriter&) = delete;
    void Release() {
        // Makes a second call harmless: the test releases early, and the destructor calls this
        // again.
        if (!thread_) return;
        SetEvent(release_);
        WaitForSingleObject(thread_, 10000);
        CloseHandle(thread_);
        thread_ = nullptr;
    }

private:
    static DWORD WINAPI Hold(void* parameter) {
        auto* self = static_cast<StuckWriter*>(parameter);
        // TRUE gives ownership only to the caller that creates the mutex, so a StuckWriter has to
        // be made before any other writer of the file.
        HANDLE mutex = CreateMutexA(nullptr, TRUE, self->name_.c_str());
        SetEvent(self->held_);
        WaitForSingleObject(self->release_, INFINITE);
        // A mutex can be released only by the thread that owns it, which is why Release signals
        // this thread and does not do it itself.
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return 0;
    }
    std::string name_;
    HANDLE held_;
    HANDLE release_;
    HANDLE thread_ = nullptr;
};

}  // namespace

// The child's trace goes to where QVLENSOR_LOG names; it prints what the
// library told the debugger.
TEST_CASE("child: messages with a log" * doctest::skip()) {
    // Listens before the library loads and is read after it unloads, so texts from both ends are
    // included.
    DebugOutput debug;
    {
        Library lib(false);
        WriteVersionLines(lib, 20);
    }
    // The "%s" keeps percent signs in the texts from being read as format codes.
    printf("%s", DebugOutput::All().c_str());
}

TEST_CASE("a log that is not a disk file is refused with one line to the debugger, and nothing waits on it") {
    // A pipe whose server accepts and never reads: its buffer is full after
    // a few lines, and every later write would wait for a reader.
    const std::string pipeName = "\\\\.\\pipe\\qvlensor_trace_test_" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 64, 64, 0,
                                     nullptr);
    REQUIRE(server != INVALID_HANDLE_VALUE);
    struct SinkCase {
        const char* what;
        std::string path;
    };
    const SinkCase kSinks[] = {
        {"a pipe that is never read", pipeName},
        {"the null device", "NUL"},
    };
    for (const SinkCase& c : kSinks) {
        CAPTURE(c.what);
        ChildOptions options;
        options.environment = {{kLogVariable, c.path}, {kLevelVariable, "messages"}};
        options.captureOutput = true;
        // The 60 seconds turn a writer stuck on the pipe into a failed check instead of a test
        // that hangs.
        const ChildRun run = RunChild(TestCaseCommand("child: messages with a log") + " --minimal=true", 60000, options);
        CHECK(run.ended);
        CHECK(run.exitCode == 0);
        INFO("the child's output:\n" << run.output);
        // Twenty messages were sent, so exactly one refusal shows that the library gave up after
        // the first and did not try again for each line.
        size_t refusals = 0;
        for (size_t at = 0; (at = run.output.find("is not a disk file", at)) != std::string::npos; ++at) ++refusals;
        CHECK(refusals == 1);
    }
    CloseHandle(server);
}

TEST_CASE("a writer that holds the log's mutex turns the trace off with one line, and holds up one line at most") {
    LogFile log;
    DebugOutput debug;
    SetDword(std::string(kRootPath) + "\\Info", "Version", DATABASE_VERSION);
    // Naming the mutex creates the empty log file, which the library then opens. The file must not
    // be deleted in between, or a new one could have another index and another mutex.
    StuckWriter stuck(LogMutexName(log.path()));
    Library lib(false);
    // The first line meets the held mutex and turns the trace off; the two after it must pass
    // without a wait or a text of their own.
    WriteVersionLines(lib, 3);
    stuck.Release();
    // Off for the rest of the process's life with the library.
    WriteVersionLines(lib, 3);
    lib.Unload();
    CHECK_MESSAGE(log.Lines().empty(), "the log holds:\n" << log.Text());
    INFO("the debugger saw:\n" << DebugOutput::All());
    // Counts texts of any kind, so together with the next check it shows that the one line is the
    // only thing said.
    CHECK(DebugOutput::Texts().size() == 1);
    CHECK(DebugOutput::Count("the trace is off: another writer has held the log's mutex") == 1);
    DeleteDatabase();
}

TEST_CASE("one file named by its long and its short path shares one mutex: four processes lose no line") {
    // The long name with spaces gives the folder a short form that differs from it.
    const std::string folder = ProgramFolder() + "trace log folder with a long name";
    CreateDirectoryA(folder.c_str(), nullptr);
    LogFile log(folder + "\\rot.log");
    // GetShortPathNameA works on files that exist, so the log is created empty first.
    CloseHandle(CreateFileA(log.path().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    char shortPath[MAX_PATH] = {};
    REQUIRE(GetShortPathNameA(log.path().c_str(), shortPath, sizeof(shortPath)) != 0);
    const std::string spellings[] = {log.path(), shortPath};
    CAPTURE(spellings[1]);
    // Stops here on a volume that keeps no short names, where both spellings are the same and
    // would prove nothing.
    REQUIRE(Lower(spellings[0]) != Lower(spellings[1]));
    // Four times 2500 lines of about 90 bytes are some 900,000 bytes, below the bound of
    // 1,048,576. With many more the log would move to ".1" and the count would miss lines.
    constexpr int kLines = 2500;
    {
        DeleteDatabase();
        SetDword(std::string(kRootPath) + "\\Info", "Version", DATABASE_VERSION);
        std::vector<std::unique_ptr<ChildProcess>> children;
        // Children 0 and 2 get the long path, 1 and 3 the short one, so writers of both spellings
        // run side by side.
        for (int i = 0; i < 4; ++i) {
            ChildOptions options;
            options.environment = {{kChildVariable, "1"},
                                   {kLogVariable, spellings[i % 2]},
                                   {kLinesVariable, std::to_string(kLines)}};
            children.push_back(std::make_unique<ChildProcess>(TestCaseCommand("child: version writer") + " --minimal=true", options));
        }
        for (auto& child : children) CHECK(child->Wait(120000) == 0);
        DeleteDatabase();
    }
    const std::map<std::string, int> versionLinesByProcess = VersionLinesByProcess(log);
    CHECK(versionLinesByProcess.size() == 4);
    for (const auto& [pid, count] : versionLinesByProcess) {
        CAPTURE(pid);
        CHECK(count == kLines);
    }
    RemoveDirectoryA(folder.c_str());
}

TEST_CASE("QVLENSOR_LOG_LEVEL: names without regard to case or spaces around them; off writes nothing") {
    struct LevelCase {
        const char* value;
        const char* used;     // the level the log opens at; null: no log at all
        bool namedUnknown;    // a line names the value and the level used
    };
    // The digits 0 to 3 stand for off, errors, decisions and messages. A value must match as a
    // whole: "offline" and "messages please" begin with a known name, yet fall back to decisions
    // with a line that says so, as "4" does.
    const LevelCase kLevels[] = {
        {"off", nullptr, false},           {"OFF", nullptr, false},
        {" Off\t", nullptr, false},        {"errors", "errors", false},
        {"ERRORS ", "errors", false},      {"  messages", "messages", false},
        {"Decisions", "decisions", false}, {"0", nullptr, false},
        {" 1 ", "errors", false},          {"2", "decisions", false},
        {"3", "messages", false},          {"4", "decisions", true},
        {"garbage", "decisions", true},    {"messages please", "decisions", true},
        {"offline", "decisions", true},
    };
    for (const LevelCase& c : kLevels) {
        const std::string shown = std::string("\"") + c.value + "\"";
        CAPTURE(shown);
        LogFile log(LogPath(), c.value);
        {
            Library lib;
            lib.Run(MSG_OPEN);  // no database: an error line
        }
        if (!c.used) {
            // Off must not even create the file; an empty one would fail here.
            CHECK(GetFileAttributesA(log.path().c_str()) == INVALID_FILE_ATTRIBUTES);
            continue;
        }
        CHECK(!log.Find(std::string("log opened at level ") + c.used + ":").empty());
        CHECK(!log.Find("MSG_OPEN: RES_REGISTRY_ERROR").empty());
        // The variable's name is expected in the log just when its value was not understood, and
        // that line must quote the value as given.
        const std::string unknown = log.Find("QVLENSOR_LOG_LEVEL");
        CHECK(unknown.empty() == !c.namedUnknown);
        if (c.namedUnknown) {
            CHECK(unknown.find(std::string("\"") + c.value + "\"") != std::string::npos);
            CHECK(unknown.find(std::string("level ") + c.used + " is used") != std::string::npos);
        }
    }
}
