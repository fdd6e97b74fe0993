// lensorctl: the command-line tool of the camera device manager.
//
// Exit codes: 0 success; 1 the manager answered a failure, or doctor found a
// problem; 2 bad arguments; 3 an install file that cannot be read or is refused.
#include "lensorctl/lensorctl.h"

#include <cstdio>
#include <cstring>

#include "QvLensor.h"
#include "common/result_names.h"
#include "lensorctl/certify.h"
#include "lensorctl/output_format.h"
#include "lensorctl/probe.h"
#include "lensorctl/windows_error.h"

bool Report(const std::string& what, DWORD result) {
    char scratch[16];
    std::printf("%-48s %s", what.c_str(), ResultName(result, scratch));
    if (QvLensorResultName(result) && result != RES_OK) std::printf(" (%s)", QvLensorResultMeaning(result));
    std::printf("\n");
    return result == RES_OK;
}

int Usage(const std::string& message) {
    std::fprintf(stderr, "lensorctl: %s\nRun 'lensorctl --help' for the commands.\n", message.c_str());
    return kExitUsage;
}

std::string Hex(DWORD value) {
    // The longest text is "0xFFFFFFFF", ten characters and the terminator, so 16 bytes hold every
    // DWORD.
    char text[16];
    wsprintfA(text, "0x%lX", value);
    return text;
}

bool ParseCount(const std::string& text, DWORD least, DWORD most, DWORD* value) {
    // Ten digits are enough for the largest DWORD, 4294967295, and keep the sum far below the
    // 64-bit limit. So 4294967296 is added up correctly and then refused by the range check.
    // Eleven characters are refused even when they are leading zeros, and `value` is written only
    // on success.
    if (text.empty() || text.size() > 10) return false;
    unsigned long long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number < least || number > most) return false;
    *value = static_cast<DWORD>(number);
    return true;
}

Key::Key(HKEY parent, const std::string& path) {
    // A null parent gives a closed key, so a key can be opened below another one without testing
    // the parent first. After any failure `key_` is null, which is what operator bool and the
    // destructor test.
    if (!parent || RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
}

Key::~Key() {
    if (key_) RegCloseKey(key_);
}

std::vector<std::string> Key::Subkeys() const {
    std::vector<std::string> names;
    if (!key_) return names;
    // A registry key name has at most 255 characters, which leaves one byte for the terminator.
    char name[256];
    for (DWORD i = 0;; ++i) {
        // The call takes the buffer's size here and overwrites it with the length of the name, so
        // it has to be set again each round.
        DWORD length = sizeof(name);
        LONG status = RegEnumKeyExA(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        // An entry that cannot be read is skipped and the next index is tried, so one bad subkey
        // does not hide those after it. The bound on `i` ends the loop when the error never turns
        // into ERROR_NO_MORE_ITEMS.
        if (status == ERROR_NO_MORE_ITEMS || (status != ERROR_SUCCESS && i > 10000)) break;
        if (status == ERROR_SUCCESS) names.push_back(name);
    }
    return names;
}

// Only the size is checked, not the registry type. An absent value leaves `*value` as it was, so
// callers put their default there first, as Interfaces does with 4.
bool Key::Dword(const char* name, DWORD* value) const {
    DWORD size = 4;
    return RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS && size == 4;
}

bool Key::String(const char* name, std::string* value) const {
    // One zeroed byte more than the call may fill: a value of exactly 260 bytes stored without a
    // terminator still ends inside the buffer. A longer one makes the call fail, and `*value`
    // stays unchanged.
    char buffer[261] = {};
    DWORD size = 260;
    if (RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return false;
    *value = buffer;
    return true;
}

bool Key::HasValue(const char* name) const {
    // With no buffer the call only looks the name up, so a value of whatever type or size counts.
    return RegQueryValueExA(key_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::vector<std::string> DatabaseProblems(const Key& root) {
    std::vector<std::string> problems;
    for (const char* name : {db::kInterfacesKey, db::kDevicesKey}) {
        if (Key(root.get(), name)) continue;
        problems.push_back(std::string("the database has no ") + name + " key" +
                           (root.HasValue(name) ? " (a value of that name stands where the key belongs)" : "") +
                           ": MSG_OPEN answers RES_REGISTRY_ERROR");
    }
    return problems;
}

namespace {

// One row of the table that drives both the help and the dispatch in main. `run` gets the
// arguments after the command's name, and its result becomes the exit code.
struct Command {
    const char* name;
    const char* usage;
    const char* summary;  // one line for --help
    const char* help;
    int (*run)(const std::vector<std::string>& args);
};

// Declared ahead because PrintHelp walks the table, while the table can only be defined after the
// functions it points to.
extern const Command kCommands[];

// ---- Commands ----

// The opening of every JSON document: which tool and command wrote it, and
// the version of its field names (raised only when a field changes meaning).
JsonWriter& JsonHead(JsonWriter* json, const char* command) {
    return json->Object().Field("tool", "lensorctl").Field("command", command).Field("formatVersion", 1);
}

struct ListedDevice {
    std::string name;
    DWORD status;
};

// "present", "absent" or "other" (a plug-in's own value).
const char* StatusWord(DWORD status) { return status == 1 ? "present" : status == 0 ? "absent" : "other"; }

int List(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    OutputFormat format;
    std::string error;
    if (!TakeFormat("list", &args, &format, "text, json, csv", &error)) return Usage(error);
    if (!args.empty()) return Usage("list takes no arguments");
    const bool text = format == OutputFormat::kText;
    std::vector<ListedDevice> listed;
    std::vector<std::string> problems;
    Key root(HKEY_LOCAL_MACHINE, db::kRootPath);
    if (!root) problems.push_back(kNoDatabase);
    DWORD count = 0;
    if (problems.empty()) {
        DWORD result = QvLensorEntryPoint(nullptr, MSG_GET_STATUS_COUNT, &count);
        if (text) Report("MSG_GET_STATUS_COUNT", result);
        if (result != RES_OK) {
            char scratch[16];
            problems = DatabaseProblems(root);
            // The line above has said it in text already.
            if (problems.empty()) problems.push_back(text ? std::string() : std::string("MSG_GET_STATUS_COUNT answered ") + ResultName(result, scratch));
        }
    }
    if (problems.empty() || !text) {
        std::vector<BYTE> block(DEVICE_STATUS_LIST_BLOCK_SIZE(count + 1));
        auto* list = reinterpret_cast<DeviceStatusListBlock*>(block.data());
        list->count = count + 1;
        DWORD result = problems.empty() ? QvLensorEntryPoint(nullptr, MSG_ENUM_DEVICE_STATUS, list) : RES_OK;
        if (text && !Report("MSG_ENUM_DEVICE_STATUS", result)) return kExitFailed;
        if (result != RES_OK) {
            char scratch[16];
            problems.push_back(std::string("MSG_ENUM_DEVICE_STATUS answered ") + ResultName(result, scratch));
        }
        for (DWORD i = 0; problems.empty() && i < list->count; ++i) {
            list->records[i].deviceName[sizeof(list->records[i].deviceName) - 1] = '\0';
            listed.push_back(ListedDevice{list->records[i].deviceName, list->records[i].status});
        }
    }
    if (format == OutputFormat::kJson) {
        JsonWriter json;
        JsonHead(&json, "list").Field("database", root ? true : false);
        json.OptionalField("error", !problems.empty(), problems.empty() ? std::string() : problems.front());
        json.Key("devices").Array();
        for (const ListedDevice& device : listed)
            json.Object().Field("name", device.name).Field("status", StatusWord(device.status)).Field("statusValue", device.status).End();
        json.End().Field("deviceCount", static_cast<unsigned>(listed.size())).End();
        WriteOutput(json.Text());
    } else if (format == OutputFormat::kCsv) {
        CsvWriter csv({"device", "status", "statusValue"});
        for (const ListedDevice& device : listed) csv.Row({device.name, StatusWord(device.status), std::to_string(device.status)});
        WriteOutput(csv.Text());
        for (const std::string& problem : problems) std::fprintf(stderr, "lensorctl: %s\n", problem.c_str());
    } else if (!problems.empty()) {
        for (const std::string& problem : problems)
            if (!problem.empty()) std::printf("%s\n", problem.c_str());
    } else {
        // One write for the whole table: a console or pipe write per line
        // costs more than the status query itself.
        std::string table = "\n";
        char line[320];
        wsprintfA(line, "%-40s %s\n", "DEVICE", "STATUS");
        table += line;
        for (const ListedDevice& device : listed) {
            std::string word = device.status <= 1 ? StatusWord(device.status) : "plug-in status " + Hex(device.status);
            wsprintfA(line, "%-40s %s\n", device.name.c_str(), word.c_str());
            table += line;
        }
        wsprintfA(line, "%lu device(s)\n", static_cast<unsigned long>(listed.size()));
        table += line;
        std::fwrite(table.data(), 1, table.size(), stdout);
    }
    return problems.empty() ? kExitOk : kExitFailed;
}

struct ListedInterface {
    std::string name;
    DWORD deviceNameOffset = 4, contextOffset = 0, openCommand = 0;
    bool complete = false;
};

int Interfaces(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    OutputFormat format;
    std::string error;
    if (!TakeFormat("interfaces", &args, &format, "text, json, csv", &error)) return Usage(error);
    if (!args.empty()) return Usage("interfaces takes no arguments");
    Key interfaces(HKEY_LOCAL_MACHINE, std::string(db::kRootPath) + "\\" + db::kInterfacesKey);
    std::vector<ListedInterface> listed;
    for (const std::string& name : interfaces.Subkeys()) {
        Key entry(interfaces.get(), name);
        ListedInterface found;
        found.name = name;
        entry.Dword(db::kR1OValue, &found.deviceNameOffset);
        found.complete = entry.Dword(db::kR2OValue, &found.contextOffset) & entry.Dword(db::kMOCValue, &found.openCommand);
        listed.push_back(found);
    }
    if (format == OutputFormat::kJson) {
        JsonWriter json;
        JsonHead(&json, "interfaces").Field("database", interfaces ? true : false).Key("interfaces").Array();
        for (const ListedInterface& i : listed)
            json.Object()
                .Field("name", i.name)
                .Field("openCommand", i.openCommand)
                .Field("deviceNameOffset", i.deviceNameOffset)
                .Field("contextOffset", i.contextOffset)
                .Field("complete", i.complete)
                .End();
        json.End().Field("interfaceCount", static_cast<unsigned>(listed.size())).End();
        WriteOutput(json.Text());
        return kExitOk;
    }
    if (format == OutputFormat::kCsv) {
        CsvWriter csv({"interface", "openCommand", "deviceNameOffset", "contextOffset", "complete"});
        for (const ListedInterface& i : listed)
            csv.Row({i.name, std::to_string(i.openCommand), std::to_string(i.deviceNameOffset), std::to_string(i.contextOffset),
                     i.complete ? "true" : "false"});
        WriteOutput(csv.Text());
        return kExitOk;
    }
    if (!interfaces) {
        std::printf("No database: no interface is registered.\n");
        return kExitOk;
    }
    std::printf("%-32s %-12s %-14s %s\n", "INTERFACE", "OPEN COMMAND", "DEVICE NAME AT", "CONTEXT AT");
    for (const ListedInterface& i : listed)
        std::printf("%-32s %-12s %-14lu %lu%s\n", i.name.c_str(), Hex(i.openCommand).c_str(), static_cast<unsigned long>(i.deviceNameOffset),
                    static_cast<unsigned long>(i.contextOffset), i.complete ? "" : "  (incomplete: cannot be opened)");
    return kExitOk;
}

struct ShownInterface {
    std::string name;
    DWORD moduleType = 0;
    std::string module, entryPoint;
};

int Show(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    OutputFormat format;
    std::string error;
    if (!TakeFormat("show", &args, &format, "text, json, csv", &error)) return Usage(error);
    if (args.size() != 1) return Usage("show takes one device name");
    const std::string& name = args[0];
    Key device(HKEY_LOCAL_MACHINE, std::string(db::kRootPath) + "\\" + db::kDevicesKey + "\\" + name);
    if (name.empty() || name.find('\\') != std::string::npos || !device) {
        std::fprintf(stderr, "lensorctl: no device \"%s\" is registered\n", name.c_str());
        return kExitFailed;
    }
    DWORD flags = 0;
    std::string plugIn;
    device.Dword(db::kInstallFlag, &flags);
    const bool hasPlugIn = device.String(db::kPlugIn, &plugIn);
    const char* registeredBy = (flags & INSTALL_FLAG_BY_NAME) ? "name" : "search";
    std::vector<ShownInterface> shown;
    for (const std::string& iface : device.Subkeys()) {
        Key entry(device.get(), iface);
        ShownInterface found;
        found.name = iface;
        entry.Dword(db::kModuleType, &found.moduleType);
        entry.String(db::kModuleName, &found.module);
        entry.String(db::kModuleEP, &found.entryPoint);
        shown.push_back(found);
    }
    if (format == OutputFormat::kJson) {
        JsonWriter json;
        JsonHead(&json, "show")
            .Key("device")
            .Object()
            .Field("name", name)
            .Field("installFlags", flags)
            .Field("registeredBy", registeredBy)
            .OptionalField("plugIn", hasPlugIn, plugIn)
            .Key("interfaces")
            .Array();
        for (const ShownInterface& i : shown)
            json.Object()
                .Field("name", i.name)
                .Field("moduleType", i.moduleType)
                .Field("module", i.module)
                .Field("entryPoint", i.entryPoint)
                .End();
        json.End().End().End();
        WriteOutput(json.Text());
        return kExitOk;
    }
    if (format == OutputFormat::kCsv) {
        CsvWriter csv({"device", "installFlags", "registeredBy", "plugIn", "interface", "moduleType", "module", "entryPoint"});
        const std::vector<std::string> head = {name, std::to_string(flags), registeredBy, plugIn};
        for (const ShownInterface& i : shown)
            csv.Row({name, std::to_string(flags), registeredBy, plugIn, i.name, std::to_string(i.moduleType), i.module, i.entryPoint});
        if (shown.empty()) csv.Row(head);
        WriteOutput(csv.Text());
        return kExitOk;
    }
    std::printf("Device:       %s\n", name.c_str());
    std::printf("Install flags %s%s%s\n", Hex(flags).c_str(), (flags & INSTALL_FLAG_BY_NAME) ? " by-name (removable by name)" : " by-search",
                (flags & INSTALL_FLAG_PLUGIN) ? " plug-in" : "");
    std::printf("Plug-in:      %s\n", hasPlugIn ? plugIn.c_str() : "(none: presence from Plug and Play)");
    for (const ShownInterface& i : shown)
        std::printf("Interface:    %s\n  module type  %s%s\n  module       %s\n  entry point  %s\n", i.name.c_str(),
                    Hex(i.moduleType).c_str(), i.moduleType == MODULE_TYPE_DLL ? " (DLL)" : " (cannot be opened)", i.module.c_str(),
                    i.entryPoint.c_str());
    return kExitOk;
}

// Written by the main thread and read by OnControl, which Windows runs on a thread of its own. It
// has to be set before the handler is registered.
volatile DWORD g_watchThread = 0;

// Does no cleanup itself: WM_QUIT wakes the loop in Watch, which then stops the notification and
// destroys the window on the thread that created it. TRUE keeps the default handler from ending
// the process on Ctrl+C before that.
BOOL WINAPI OnControl(DWORD) {
    PostThreadMessageA(g_watchThread, WM_QUIT, 0, 0);
    return TRUE;
}

const char* EventName(DWORD code) {
    switch (code) {
    case NOTIFY_DEVICES_CHANGED: return "NOTIFY_DEVICES_CHANGED  some device arrived, left or changed";
    case NOTIFY_DEVICE_ARRIVED: return "NOTIFY_DEVICE_ARRIVED   the watched device arrived";
    case NOTIFY_DEVICE_REMOVED: return "NOTIFY_DEVICE_REMOVED   the watched device left";
    default: return "unknown event";
    }
}

// Seconds that still make a wait in milliseconds below INFINITE.
constexpr DWORD kMostSeconds = 0x7FFFFFFF / 1000;

int Watch(const std::vector<std::string>& args) {
    std::string description;
    DWORD count = 0, seconds = 0;
    bool counted = false, timed = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool isCount = args[i] == "--count", isTimeout = args[i] == "--timeout";
        if (isCount || isTimeout) {
            if (i + 1 == args.size()) return Usage("watch: " + args[i] + " needs a number");
            const std::string& number = args[++i];
            // A count of 0 is refused, while a timeout of 0 is allowed and ends the loop before
            // its first wait.
            if (isCount && !ParseCount(number, 1, 0xFFFFFFFF, &count))
                return Usage("watch: --count '" + number + "' is not a number of notifications (1 or more)");
            if (isTimeout && !ParseCount(number, 0, kMostSeconds, &seconds))
                return Usage("watch: --timeout '" + number + "' is not a number of seconds (0 to " +
                             std::to_string(kMostSeconds) + ")");
            (isCount ? counted : timed) = true;
        } else if (description.empty() && args[i].rfind("--", 0) != 0) {
            // Only the first plain argument is taken. A second one, or an unknown option starting
            // with "--", falls through to the error below.
            description = args[i];
        } else {
            return Usage("watch: unexpected argument " + args[i]);
        }
    }
    if (description.size() > 335) return Usage("watch: a description has at most 335 characters");
    // Never shown: it exists only as the target of the notification messages, which arrive in this
    // thread's queue. "STATIC" is a class Windows predefines, so none has to be registered.
    HWND window = CreateWindowExA(0, "STATIC", "lensorctl watch", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!window) {
        std::fprintf(stderr, "lensorctl: cannot create a window to receive notifications: %s\n", WindowsError(GetLastError()).c_str());
        return kExitFailed;
    }
    NotificationRequestBlock request = {};
    request.clientWindow = window;
    request.deviceNamed = description.empty() ? 0 : 1;
    // Copies no terminator, since the request was zeroed when it was made. The length check above
    // bounds this copy.
    std::memcpy(request.description, description.c_str(), description.size());
    if (!Report("MSG_START_NOTIFICATION", QvLensorEntryPoint(nullptr, MSG_START_NOTIFICATION, &request))) {
        DestroyWindow(window);
        return kExitFailed;
    }
    std::printf("Watching %s%s%s. Ctrl+C ends.\n", description.empty() ? "every device" : "\"",
                description.c_str(), description.empty() ? "" : "\"");
    g_watchThread = GetCurrentThreadId();
    SetConsoleCtrlHandler(OnControl, TRUE);
    // May wrap past 2^32 milliseconds. That does no harm, because the loop looks only at the
    // difference to the current time, and kMostSeconds keeps that difference below 2^31.
    const DWORD deadline = GetTickCount() + seconds * 1000;
    DWORD received = 0;
    bool quit = false;
    while (!quit && (!counted || received < count)) {
        DWORD wait = INFINITE;
        if (timed) {
            DWORD now = GetTickCount();
            // The signed difference stays right across a wrap of the tick count. With `now` at
            // 0xFFFFFF00 and one second to go, `deadline` is 0x2E8 and the difference is 1000. At
            // zero or below, the time is up.
            if (static_cast<LONG>(deadline - now) <= 0) break;
            wait = deadline - now;
        }
        // With no handles to wait for, WAIT_OBJECT_0 means that a message came in. After a timeout
        // the loop goes round again and the deadline check ends it.
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT) != WAIT_OBJECT_0) continue;
        MSG msg;
        // Empties the queue before waiting again, because the wait wakes only for input that is
        // new since the queue was last looked at. The drain does not stop at `count`, so
        // `received` can end above it.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) quit = true;
            if (msg.message == NOTIFY_MESSAGE) {
                const auto* record = reinterpret_cast<const NotificationRecord*>(msg.wParam);
                std::printf("%s", EventName(record->eventCode));
                if (record->eventCode != NOTIFY_DEVICES_CHANGED && !description.empty())
                    std::printf("  \"%s\"", record->description);
                std::printf("\n");
                ++received;
            }
            DispatchMessageA(&msg);
        }
    }
    // From here on Ctrl+C ends the process as usual. The notification is stopped before the window
    // is destroyed, so the manager is not left posting to a window that is gone.
    SetConsoleCtrlHandler(OnControl, FALSE);
    Report("MSG_STOP_NOTIFICATION", QvLensorEntryPoint(nullptr, MSG_STOP_NOTIFICATION, nullptr));
    DestroyWindow(window);
    // Without --count, ending by Ctrl+C or timeout is a success. With --count 3, an end after 2
    // notifications is a failure, which lets a script tell that the awaited events did not come.
    return !counted || received >= count ? kExitOk : kExitFailed;
}

int PrintHelp(const Command* only) {
    if (only) {
        std::printf("usage: lensorctl %s %s\n\n%s\n", only->name, only->usage, only->help);
        return kExitOk;
    }
    std::printf("usage: lensorctl COMMAND [ARGUMENTS]   (lensorctl COMMAND --help for one command)\n\n");
    for (const Command* c = kCommands; c->name; ++c) std::printf("  %-11s %s\n", c->name, c->summary);
    std::printf("\nlist, show, interfaces and doctor write JSON or CSV for programs with --format json|csv,\n"
                "certify JSON with --format json (docs/machine-output.md).\n");
    std::printf("\nExit codes: 0 success; 1 the manager answered a failure, or doctor found a problem;\n"
                "2 bad arguments; 3 an install file that cannot be read or is refused.\n");
    std::printf("\nTrace of what the manager decides (docs/troubleshooting.md), read as the library loads:\n"
                "  QVLENSOR_LOG=FILE        append lines to FILE, a disk file (FILE.1 keeps the previous 1 MiB);\n"
                "                           'debug' for OutputDebugStringA\n"
                "  QVLENSOR_LOG_LEVEL=WORD  off, errors, decisions (the default) or messages\n");
    return kExitOk;
}

const Command kCommands[] = {
    {"list", "[--format text|json|csv]", "list the registered devices and whether each is present",
     "Lists the registered devices and whether each is present (MSG_ENUM_DEVICE_STATUS).\n"
     "'lensorctl doctor' says why a device is absent.", List},
    {"show", "DEVICE [--format text|json|csv]", "show a device's install flags, plug-in, modules and entry points",
     "Shows a device's install flags, its status plug-in, and for each interface its module type,\n"
     "module path and entry point.", Show},
    {"interfaces", "[--format text|json|csv]", "list the registered interfaces with their open command and offsets",
     "Lists the registered interfaces with their open command and the offsets of its block.", Interfaces},
    {"install", "FILE", "check an install file, then register its interfaces and devices",
     "Checks an install file (see docs/setup-authors.md): its syntax, and that every module and\n"
     "plug-in exists and exports its entry point, that every interface a device names is\n"
     "registered or in the file, and that every [search] finds a device. Only then registers\n"
     "the interfaces and devices. Relative paths are registered as full paths.", Install},
    {"uninstall", "FILE", "remove the devices and then the interfaces an install file describes",
     "Removes the devices (by name, or by class for a [search] section) and then the interfaces\n"
     "an install file describes.", Uninstall},
    {"remove", "DEVICE --yes", "remove one device's record, also one registered by search whose device is gone",
     "Removes the record of one registered device with its interfaces' modules. A device\n"
     "registered by name is removed through the manager; a record registered by search (which\n"
     "the manager removes only while Windows still knows its device) is deleted from the\n"
     "database. Without --yes it only says what it would remove.", Remove},
    {"watch", "[DESCRIPTION] [--count N] [--timeout SECONDS]", "print device notifications as they come",
     "Prints each device notification until Ctrl+C, N notifications or SECONDS have passed:\n"
     "about the device of that Plug and Play description, or about any device when none is given.", Watch},
    {"doctor", "[--timeout SECONDS] [--format text|json|csv]", "check every registration as the manager would use it, and say why a device is absent",
     "Checks that the manager opens the database, and every registered device: each interface\n"
     "it names is registered, each module loads and exports its entry point, its plug-in loads\n"
     "and answers. Modules and plug-ins are loaded for real, each in a child process, which is\n"
     "ended after SECONDS (10 when not given). For each device it says whether it is present,\n"
     "and for an absent one why. Each problem comes with what to do; with --format json or csv\n"
     "each also has a code for programs (docs/machine-output.md).", Doctor},
    {"certify", "module DLL ENTRY_POINT --open-command N --context-offset N [--name-offset N] | module --device NAME --interface NAME | plugin DLL | plugin --device NAME  [--open-block HEX] [--failing-block HEX] [--timeout SECONDS] [--format text|json]",
     "run a module or a status plug-in through the manager's contract, check by check",
     "Runs a camera module or a status plug-in through the manager, each check in a child process\n"
     "ended after SECONDS (10 when not given), and reports every check by name, passed or failed\n"
     "with the reason and the values seen, then one line per check for programs:\n"
     "  check NAME pass|fail|skip KEY=VALUE...\n"
     "or, with --format json, one JSON document (docs/machine-output.md).\n"
     "A DLL given as a file is registered for the run under a scratch device and interface name\n"
     "and removed after; a registered device is used as it is. --open-block gives the bytes of an\n"
     "open command's block the module accepts (the manager then writes the device name into it);\n"
     "by default its first 32-bit field holds the block's length. --failing-block gives one it\n"
     "refuses (by default all zero). Checks that call the entry point are not run (skip) once\n"
     "export or stdcall has failed, and those that need an open command once the module refused\n"
     "the block. The last check, database, names each change the others made to the database and\n"
     "puts it back. What the module writes to its standard output and error is shown with the\n"
     "check. Exit code 0 only when every check passed.\n"
     "See docs/module-authors.md and docs/plugin-authors.md.", Certify},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
    if (argc >= 2 && std::strcmp(argv[1], "--probe") == 0) return RunProbeChild(args);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) return Usage("no command given");
    std::string name = argv[1];
    // "--format F" may come before the command too, for every command.
    if (name == "--format" && args.size() < 2) return Usage("--format goes with a command: lensorctl --format json list");
    if (name == "--format") {
        name = args[1];
        args.erase(args.begin() + 1);
        args.insert(args.begin(), "--format");
    }
    if (name == "--help" || name == "-h" || name == "help") return PrintHelp(nullptr);
    for (const Command* c = kCommands; c->name; ++c) {
        if (name != c->name) continue;
        for (const std::string& arg : args)
            if (arg == "--help" || arg == "-h") return PrintHelp(c);
        return c->run(args);
    }
    return Usage("unknown command '" + name + "'");
}
