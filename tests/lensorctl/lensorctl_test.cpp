// lensorctl through the real library: its commands, its output by name, and
// its exit codes on bad arguments, bad files and broken registrations.
#include <fstream>
#include <optional>

#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>

#include "lensorctl/lensorctl_run.h"
#include "os_emulation.h"
#include "pnp_ground.h"
#include "qvtest.h"

namespace {

// Writes an install file beside the test program and gives its path.
std::string WriteFile(const std::string& name, const std::string& text) {
    // The folder and name are joined as they stand, so ProgramFolder() must end in a separator,
    // and a folder inside `name` must exist already because ofstream creates none. Binary mode
    // keeps LF, CR-LF, NUL and Ctrl-Z bytes exactly as a case spells them, which the tests on line
    // endings and control bytes rely on. An existing file of that name is replaced.
    std::string path = ProgramFolder() + name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned and lensorctl opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Keeps a path with spaces as one argument on the child's command line. Nothing inside the path is
// escaped.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// A complete install file: a comment line, one interface, and one device with a plug-in and a
// module. The device name takes 256 bytes from offset 4, so the context at 260 (4 + 256) is the
// first place after it that does not overlap. The file names are bare; install resolves them
// against the folder of the install file.
const char kDemoFile[] =
    "; the demo camera\n"
    "[interface LensorDemoCapture]\n"
    "DeviceNameOffset = 4\n"
    "ContextOffset = 260\n"
    "OpenCommand = 0x400\n"
    "\n"
    "[device Demo Camera]\n"
    "PlugIn = DemoStatus.dll\n"
    "Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";

}  // namespace

// Runs one command line per row and compares the exit code and a piece of the message. The rows
// show how the codes divide: 2 for a command line that is wrong in itself, 3 for an install file
// that cannot be opened or understood, 1 for a well-formed request that the database cannot meet.
TEST_CASE("bad arguments and unreadable files get a message and their exit code") {
    // The last row needs a database without "No Such Camera"; records left by another test must
    // not decide its answer.
    DeleteDatabase();
    struct Case {
        std::string arguments;
        DWORD exitCode;
        const char* says;
    };
    // The bad number stands on the second line so that the expected text "broken.ini:2:" also
    // proves the line count.
    const std::string broken = WriteFile("broken.ini", "[interface X]\nOpenCommand = twelve\n");
    const std::string unknown = WriteFile("unknown.ini", "[gadget X]\n");
    const Case cases[] = {
        {"", 2, "no command given"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"install", 2, "install takes one file"},
        {"show", 2, "show takes one device name"},
        {"list extra", 2, "list takes no arguments"},
        {"install Z:\\no\\such\\file.ini", 3, "cannot open"},
        {"install \"" + broken + "\"", 3, "broken.ini:2: 'twelve' is not a number"},
        {"install \"" + unknown + "\"", 3, "unknown section [gadget X]"},
        {"show \"No Such Camera\"", 1, "no device \"No Such Camera\" is registered"},
    };
    // CAPTURE names the arguments of the row that fails, and the loop uses CHECK, not REQUIRE, so
    // one failing row does not hide the others.
    for (const Case& c : cases) {
        CAPTURE(c.arguments);
        Run run = Lensorctl(c.arguments);
        CHECK(run.exitCode == c.exitCode);
        CHECK_MESSAGE(Contains(run, c.says), run.output);
    }
}

TEST_CASE("--help for the tool and for every command") {
    Run all = Lensorctl("--help");
    CHECK(all.exitCode == 0);
    // A command must be named in the general help and must also answer --help itself with exit
    // code 0 and a usage line that begins with its own name.
    for (const char* command : {"list", "show", "interfaces", "install", "uninstall", "watch", "doctor"}) {
        CAPTURE(command);
        CHECK(Contains(all, command));
        Run one = Lensorctl(std::string(command) + " --help");
        CHECK(one.exitCode == 0);
        CHECK(Contains(one, std::string("usage: lensorctl ") + command));
    }
    CHECK(Contains(all, "Exit codes"));
}

// Follows one device through its whole life. The steps depend on each other: the inspecting
// commands read what install wrote, doctor is asked once while the records are intact and once
// after two of them are damaged, and uninstall gets the same file that install was given.
TEST_CASE("install, inspect, check and uninstall the demo camera") {
    DeleteDatabase();
    const std::string file = WriteFile("demo-camera.ini", kDemoFile);

    // The two texts checked below are the messages sent to the manager: one that registers the
    // file's single interface, then one for the device.
    Run install = Lensorctl("install \"" + file + "\"");
    CHECK_MESSAGE(install.exitCode == 0, install.output);
    CHECK(Contains(install, "IMSG_REGISTER_INTERFACES (1)"));
    CHECK(Contains(install, "IMSG_REGISTER_DEVICE \"Demo Camera\""));

    Run interfaces = Lensorctl("interfaces");
    CHECK(interfaces.exitCode == 0);
    CHECK(Contains(interfaces, "LensorDemoCapture"));
    CHECK(Contains(interfaces, "0x400"));

    Run show = Lensorctl("show \"Demo Camera\"");
    CHECK(show.exitCode == 0);
    // The install file says just "DemoCamera.dll"; finding the folder in front of it shows that
    // the full path was stored.
    CHECK_MESSAGE(Contains(show, ProgramFolder() + "DemoCamera.dll"), show.output);
    CHECK(Contains(show, "DemoCameraEntryPoint"));
    CHECK(Contains(show, "by-name"));

    Run list = Lensorctl("list");
    CHECK(list.exitCode == 0);
    CHECK_MESSAGE(Contains(list, "Demo Camera"), list.output);

    Run doctor = Lensorctl("doctor");
    CHECK_MESSAGE(doctor.exitCode == 0, doctor.output);
    CHECK(Contains(doctor, "0 problem(s)"));

    // A module path that does not load, and an interface that is gone.
    const std::string binding = std::string(kRootPath) + "\\Devices\\Demo Camera\\LensorDemoCapture";
    // Overwrites the full path that install stored with a bare name. The length 12 is the 11
    // characters of "Missing.dll" and the terminating NUL. This one change gives two of the
    // messages checked below: the module does not load, and its path is not a full path.
    SetStringBytes(binding, "ModuleName", "Missing.dll", 12);
    // A binding is a subkey of the device named after its interface. No interface called Vanished
    // was registered, so this key refers to nothing.
    CreateKey(std::string(kRootPath) + "\\Devices\\Demo Camera\\Vanished");
    SetDword(std::string(kRootPath) + "\\Devices\\Demo Camera\\Vanished", "ModuleType", 0x100);
    Run broken = Lensorctl("doctor");
    CHECK(broken.exitCode == 1);
    // A name that no folder holds leaves ERROR_MOD_NOT_FOUND, as LoadLibraryA does for a missing file.
    CHECK_MESSAGE(Contains(broken, "module Missing.dll does not load: error 126: "), broken.output);
    CHECK(Contains(broken, "module path Missing.dll is not a full path"));
    CHECK(Contains(broken, "interface Vanished is not registered"));
    // The install file knows nothing of this key, so it is taken away by hand before uninstall;
    // the check on the root key below then concerns what install itself created.
    DeleteKeyTree(std::string(kRootPath) + "\\Devices\\Demo Camera\\Vanished");

    Run uninstall = Lensorctl("uninstall \"" + file + "\"");
    CHECK_MESSAGE(uninstall.exitCode == 0, uninstall.output);
    // With its last device and interface gone, the database must disappear as a whole and not stay
    // behind as an empty root key.
    CHECK_FALSE(KeyExists(kRootPath));
}

TEST_CASE("a failure of the manager is printed by name with its meaning and exits 1") {
    DeleteDatabase();
    // A record registered by search, which the manager does not remove by name.
    CreateKey(std::string(kRootPath) + "\\Interfaces");
    // Built by hand in the registry, since an install from a [device] section would register the
    // device by name. The Interfaces key above belongs to the setup too: without it the manager
    // answers RES_REGISTRY_ERROR on opening, and the test would see that in place of
    // RES_NOT_REMOVABLE.
    CreateKey(std::string(kRootPath) + "\\Devices\\Orphan");
    SetDword(std::string(kRootPath) + "\\Devices\\Orphan", "InstallFlag", 0);
    const std::string file = WriteFile("orphan.ini", "[device Orphan]\nModule = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n");
    Run uninstall = Lensorctl("uninstall \"" + file + "\"");
    CHECK(uninstall.exitCode == 1);
    CHECK_MESSAGE(Contains(uninstall, "RES_NOT_REMOVABLE (the device is not registered, or not registered by name, so it cannot be removed by name)"), uninstall.output);
    DeleteDatabase();
}

// The test plays the part of Windows: it starts watch, waits for the manager's window, sends it a
// device arrival, and then reads the output for the start, the change and the stop.
TEST_CASE("watch prints each notification and stops cleanly") {
    DeleteDatabase();
    // The child runs as soon as this object is constructed, and the test goes on beside it;
    // Lensorctl() would block here until watch ended. The one notification sent below completes
    // --count 1, and --timeout 20 ends the child if that message is never seen.
    Started watch("watch --count 1 --timeout 20");
    // The manager's hidden window appears once the notification runs; Windows
    // would broadcast to it, the test does.
    HWND hidden = nullptr;
    // Looks up to 200 times with 50 ms between, so about 10 s in all, which is within the 20 s
    // that watch stays up. The Sleep stands in the loop's step and so runs after each look, also
    // after the one that finds the window.
    for (int i = 0; i < 200 && !hidden; ++i, Sleep(50))
        hidden = FindWindowA("LensorDevNotification", "Device Notification Window");
    // Ends the test here when no window came, since without one there is nothing to send the
    // message to.
    REQUIRE(hidden != nullptr);
    // A device arriving, as every Windows family broadcasts it; with no
    // device watched its devnode is not looked at.
    DEV_BROADCAST_DEVNODE arrival = {};
    // A receiver of WM_DEVICECHANGE reads the size and the device type first to learn which
    // structure it was given, so both must be set before sending.
    arrival.dbcd_size = sizeof(arrival);
    arrival.dbcd_devicetype = DBT_DEVTYP_DEVNODE;
    arrival.dbcd_devnode = 1;
    // SendMessageA returns only after the window has handled the message, which keeps `arrival`, a
    // local variable, valid for as long as it is being read. A posted message would not give that.
    SendMessageA(hidden, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&arrival));
    // Waits for the child to end by itself. Finish allows 120 s, well beyond the watch's own 20 s,
    // so a timeout of watch would show up as missing text in the checks below and not as a killed
    // child.
    Run run = watch.Finish();
    CHECK_MESSAGE(run.exitCode == 0, run.output);
    CHECK(Contains(run, "MSG_START_NOTIFICATION"));
    CHECK(Contains(run, "NOTIFY_DEVICES_CHANGED"));
    CHECK(Contains(run, "MSG_STOP_NOTIFICATION"));

    // A description the notification record cannot hold is refused before anything starts.
    Run tooLong = Lensorctl("watch " + std::string(336, 'x'));
    // 336 characters is one more than the limit, the smallest length that must be refused. Exit
    // code 2 marks it as a bad argument, not as a failure of the manager.
    CHECK(tooLong.exitCode == 2);
    CHECK(Contains(tooLong, "at most 335 characters"));
}

namespace {

// {7C3E9A52-1D4B-4F86-B0E2-5A8D3C6F1E07}
constexpr GUID kClass = {0x7c3e9a52, 0x1d4b, 0x4f86, {0xb0, 0xe2, 0x5a, 0x8d, 0x3c, 0x6f, 0x1e, 0x07}};
// The same GUID as kClass, spelled as an install file spells it. The emulated devices are created
// with kClass and the [search] sections use this text, so the two must be changed together or no
// search finds its device.
constexpr char kClassText[] = "{7C3E9A52-1D4B-4F86-B0E2-5A8D3C6F1E07}";

const std::string kInterface =
    "[interface LensorDemoCapture]\n"
    "ContextOffset = 260\n"
    "OpenCommand = 0x400\n";
// One line with its newline, so it can be appended to any section that ends in a newline, and more
// text can follow it. It binds to the interface that kInterface declares.
const std::string kModule = "Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";

std::string DevicesPath(const std::string& name) { return std::string(kRootPath) + "\\Devices\\" + name; }

// What doctor printed about one device: its name's line and the indented
// lines under it.
std::string DoctorSection(const Run& run, const std::string& device) {
    // The newline on both sides makes the name match as a whole line, not as part of a message
    // that quotes it. A name on the very first line of the output would not match, as no newline
    // stands before it.
    size_t start = run.output.find("\n" + device + "\n");
    if (start == std::string::npos) return std::string();
    // Skips the leading newline, the name and the newline after it. For the output "x\nCam\n
    // ok\n1 problem(s)\n" and the device Cam, start is 1 and end becomes 6, the first character of
    // "  ok".
    size_t end = start + device.size() + 2;
    // Moves `end` forward a line at a time while lines begin with two spaces. In the example it
    // goes from 6 to 11, where "1 " stops it. A last line without a newline sets `end` to the size
    // of the output, which the loop condition checks before comparing.
    while (end < run.output.size() && run.output.compare(end, 2, "  ") == 0) {
        size_t next = run.output.find('\n', end);
        end = next == std::string::npos ? run.output.size() : next + 1;
    }
    // Leaves out the newline found before the name. In the example this is substr(2, 9), "Cam\n
    // ok\n". A device that is not in the output gave an empty string above, so a check that some
    // text is absent proves nothing unless another check shows the section exists.
    return run.output.substr(start + 1, end - start - 1);
}

// Reads one text field of a file's version resource. A missing file, resource or field each gives
// an empty string, so a caller that compares two files must first check that the text is not
// empty.
std::string FileVersionOf(const std::string& path, const char* field) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) return std::string();
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return std::string();
    void* value = nullptr;
    UINT length = 0;
    // The language and code page are part of the path, so a resource that stores its strings under
    // another pair is not found and the result is empty.
    std::string query = std::string("\\StringFileInfo\\040904E4\\") + field;
    if (!VerQueryValueA(data.data(), query.c_str(), &value, &length) || !value) return std::string();
    // `value` points into `data`, which is gone once the function returns; building the
    // std::string copies the text out in time.
    return static_cast<const char*>(value);
}

}  // namespace

// One mistake per row, and install must stop with exit code 3, name the file and line, and leave
// the registry untouched. Where two lines conflict, as with a repeated key, device or module, the
// message names the later line and points back to the first.
TEST_CASE("an install file that says something the manager would not store as written is refused, with its line") {
    struct Case {
        const char* label;
        std::string text;
        const char* says;
    };
    const std::string device = "[device Cam]\n";
    // The last rows check the rule on offsets: the 4 context bytes must not touch the 256 name
    // bytes. With the name at 8, the context may start at 264 (8 + 256) or later, or at 4 (8 - 4)
    // or earlier. The borders are tried from the inside: with the name at 4, its last byte is 259,
    // so a context at 259 is refused; with the name at 16, a context at 13 covers 13 to 16 and
    // shares one byte.
    const Case cases[] = {
        {"a Ctrl-Z inside the file", kInterface + "\x1A" + device + kModule, "cam.ini:4: a Ctrl-Z byte (0x1A)"},
        {"a NUL byte", kInterface + device + "Plug" + std::string(1, '\0') + "In = DemoStatus.dll\n" + kModule, "cam.ini:5: a NUL byte (0x00)"},
        {"a minus sign", "[interface I]\nContextOffset = -5\nOpenCommand = 0x400\n", "cam.ini:2: '-5' is not a number"},
        {"a plus sign", "[interface I]\nContextOffset = +5\nOpenCommand = 0x400\n", "cam.ini:2: '+5' is not a number"},
        {"0x without digits", "[interface I]\nContextOffset = 0x\nOpenCommand = 0x400\n", "cam.ini:2: '0x' is not a number"},
        {"a letter in a decimal number", "[interface I]\nContextOffset = 12a\nOpenCommand = 0x400\n", "cam.ini:2: '12a' is not a number"},
        {"hexadecimal past 32 bits", "[interface I]\nContextOffset = 4\nOpenCommand = 0x100000000\n", "cam.ini:3: '0x100000000' does not fit in 32 bits"},
        {"decimal past 32 bits", "[interface I]\nContextOffset = 4294967296\nOpenCommand = 0x400\n", "cam.ini:2: '4294967296' does not fit in 32 bits"},
        {"a reserved open command", "[interface I]\nContextOffset = 4\nOpenCommand = 0xCE\n", "cam.ini:3: open command '0xCE' lies in the reserved range"},
        {"an interface without its open command", "[interface I]\nContextOffset = 4\n", "cam.ini:1: [interface I] needs OpenCommand and ContextOffset"},
        {"an empty PlugIn", kInterface + device + "PlugIn =\n" + kModule, "cam.ini:5: PlugIn names no file"},
        {"a PlugIn of spaces", kInterface + device + "PlugIn =    \n" + kModule, "cam.ini:5: PlugIn names no file"},
        {"a key given twice", kInterface + device + "PlugIn = DemoStatus.dll\nPlugIn = DemoStatus.dll\n", "cam.ini:6: 'plugin' is given twice in this section (first on line 5)"},
        {"a device given twice", kInterface + device + kModule + "[device CAM]\n", "cam.ini:6: [device CAM] is given twice (first on line 4)"},
        {"a backslash in a device name", kInterface + "[device Cam\\LensorDemoCapture]\n", "cam.ini:4: the device name \"Cam\\LensorDemoCapture\" holds a backslash"},
        {"a drive-relative path", kInterface + device + "Module = LensorDemoCapture, C:DemoCamera.dll, DemoCameraEntryPoint\n", "cam.ini:5: 'C:DemoCamera.dll' is relative to the current folder of drive C:"},
        {"a ClassGuid that is not a GUID", "[search]\nClassGuid = {not-a-guid}\nHardwareId = QV\\CAM\n", "cam.ini:2: ClassGuid '{not-a-guid}' is not a GUID"},
        {"a ClassGuid without its braces", "[search]\nClassGuid = 7C3E9A52-1D4B-4F86-B0E2-5A8D3C6F1E07\nHardwareId = QV\\CAM\n", "cam.ini:2: ClassGuid '7C3E9A52-1D4B-4F86-B0E2-5A8D3C6F1E07' is not a GUID"},
        {"a [search] without HardwareId", std::string("[search]\nClassGuid = ") + kClassText + "\n", "cam.ini:1: a [search] section needs ClassGuid and HardwareId"},
        {"a PlugIn in a [search]", std::string("[search]\nPlugIn = DemoStatus.dll\n"), "cam.ini:2: 'plugin' belongs to a [device NAME] section"},
        {"a second Module line for one interface", kInterface + device + kModule +
             "Module = LensorDemoCapture, DemoStatus.dll, DemoCameraEntryPoint\n",
         "cam.ini:6: a second Module line for interface \"LensorDemoCapture\" (the first is on line 5): a device has one module per interface"},
        {"a second Module line for one interface, in other letter case", kInterface + "[search]\nClassGuid = " +
             std::string(kClassText) + "\nHardwareId = QV\\CAM\n" + kModule + "Module = lensordemocapture, DemoCamera.dll, DemoCameraEntryPoint\n",
         "cam.ini:8: a second Module line for interface \"lensordemocapture\" (the first is on line 7)"},
        {"a context inside the device name", "[interface I]\nDeviceNameOffset = 8\nContextOffset = 100\nOpenCommand = 0x400\n",
         "cam.ini:1: [interface I]: the context (4 bytes at offset 100) overlaps the device name (256 bytes at offset 8): "
         "put the context at 264 or later, or at 4 or earlier"},
        {"a context at the name's last bytes", "[interface I]\nDeviceNameOffset = 4\nContextOffset = 259\nOpenCommand = 0x400\n",
         "cam.ini:1: [interface I]: the context (4 bytes at offset 259) overlaps"},
        {"a context just before the name", "[interface I]\nDeviceNameOffset = 16\nContextOffset = 13\nOpenCommand = 0x400\n",
         "cam.ini:1: [interface I]: the context (4 bytes at offset 13) overlaps"},
        {"equal offsets", "[interface I]\nDeviceNameOffset = 16\nContextOffset = 16\nOpenCommand = 0x400\n",
         "cam.ini:1: [interface I]: the context (4 bytes at offset 16) overlaps the device name (256 bytes at offset 16): "
         "put the context at 272 or later, or at 12 or earlier"},
        {"the default name offset and a small context", "[interface I]\nContextOffset = 2\nOpenCommand = 0x400\n",
         "cam.ini:1: [interface I]: the context (4 bytes at offset 2) overlaps the device name (256 bytes at offset 4): "
         "put the context at 260 or later, or at 0 or earlier"},
    };
    // The same file name serves all rows, since the expected messages begin with "cam.ini:".
    // Deleting the database before each run makes the final check speak of this row alone: a
    // refused file must not even create the root key.
    for (const Case& c : cases) {
        CAPTURE(c.label);
        DeleteDatabase();
        Run run = Lensorctl("install " + Quoted(WriteFile("cam.ini", c.text)));
        CHECK(run.exitCode == 3);
        CHECK_MESSAGE(Contains(run, c.says), run.output);
        CHECK_FALSE(KeyExists(kRootPath));
    }
}

// The counterpart of the refusals above: spellings that must be accepted, with the value that must
// arrive in the registry.
TEST_CASE("numbers are decimal or 0x-hexadecimal, a leading 0 is not octal, and a final Ctrl-Z or CR-LF lines are text") {
    struct Case {
        const char* label;
        std::string text;
        DWORD contextOffset;
    };
    // "0260" must give 260; read as octal it would be 176, and "08" would not be a number at all.
    // The rows with 8 and 12 move the name to 16 so that the context ends before it, and 0 fits
    // just before the default name offset of 4, covering bytes 0 to 3. 0xFFFFFFFF and 4294967295
    // are the largest value that fits in 32 bits; one more is refused in the test above.
    const Case cases[] = {
        {"0260", "[interface I]\nContextOffset = 0260\nOpenCommand = 0x400\n", 260},
        {"08", "[interface I]\nDeviceNameOffset = 16\nContextOffset = 08\nOpenCommand = 0x400\n", 8},
        {"0x104", "[interface I]\nContextOffset = 0x104\nOpenCommand = 0x400\n", 260},
        {"0, just before the default name offset", "[interface I]\nContextOffset = 0\nOpenCommand = 0x400\n", 0},
        {"0XFFFFFFFF", "[interface I]\nContextOffset = 0XFFFFFFFF\nOpenCommand = 0x400\n", 0xFFFFFFFF},
        {"4294967295", "[interface I]\nContextOffset = 4294967295\nOpenCommand = 0x400\n", 0xFFFFFFFF},
        {"a final Ctrl-Z", "[interface I]\nDeviceNameOffset = 16\nContextOffset = 12\nOpenCommand = 0x400\n\x1A", 12},
        {"CR-LF lines", "[interface I]\r\nDeviceNameOffset = 16\r\nContextOffset = 12\r\nOpenCommand = 0x400\r\n", 12},
    };
    for (const Case& c : cases) {
        CAPTURE(c.label);
        DeleteDatabase();
        Run run = Lensorctl("install " + Quoted(WriteFile("numbers.ini", c.text)));
        CHECK_MESSAGE(run.exitCode == 0, run.output);
        DWORD stored = 0;
        // ContextOffset is stored as R2OValue and OpenCommand as MOCValue. The result of GetDword
        // is checked as well because one row expects 0, the value `stored` starts with: without
        // that check a missing value would look like a correct one.
        CHECK(GetDword(std::string(kRootPath) + "\\Interfaces\\I", "R2OValue", &stored));
        CHECK(stored == c.contextOffset);
        DWORD openCommand = 0;
        CHECK(GetDword(std::string(kRootPath) + "\\Interfaces\\I", "MOCValue", &openCommand));
        CHECK(openCommand == 0x400);
    }
    DeleteDatabase();
}

// The files here are well formed; what they refer to is wrong. Install has to find that out from
// the disk, the registry and the Plug and Play devices before its first write, and must count the
// problems it found.
TEST_CASE("what an install file means is checked before anything is written") {
    // Declared outside the loop so that the emulated device exists for all rows; the last one
    // searches for it.
    PnpGround ground;
    PnpDeviceDraft badName;
    badName.name = "QVCTLBADNAME";
    badName.setupClass = kClass;
    badName.hardwareIds = {{"QV\\CTLBADNAME"}};
    badName.description = "Bad Name Camera";
    badName.configFlags = 0;
    // A search names the record after the driver description, and the record is a registry key
    // under Devices. A backslash there would separate two keys, so "Bad\Name" cannot name a single
    // record.
    badName.driverDesc = "Bad\\Name";
    ground.Add(badName);
    // The install files are written to this folder, so it is the one that relative module and
    // plug-in names are resolved against and that appears in the messages.
    const std::string folder = ProgramFolder();
    struct Case {
        const char* label;
        std::string text;
        std::string says;
    };
    // Two rows use files that exist but do not suit: check.ini names itself as the module, a file
    // that is certain to be there and is not a DLL, and DemoCamera.dll is given as a plug-in
    // although it lacks the plug-in entry point.
    const Case cases[] = {
        {"a module that does not exist", kInterface + "[device Cam]\nModule = LensorDemoCapture, NoSuchModule.dll, DemoCameraEntryPoint\n",
         "check.ini:5: module " + folder + "NoSuchModule.dll cannot be used: error 2: "},
        {"an entry point the module does not export", kInterface + "[device Cam]\nModule = LensorDemoCapture, DemoCamera.dll, NoSuchEntryPoint\n",
         "check.ini:5: module " + folder + "DemoCamera.dll does not export NoSuchEntryPoint (it exports DemoCameraEntryPoint"},
        {"a module that is not a DLL", kInterface + "[device Cam]\nModule = LensorDemoCapture, check.ini, DemoCameraEntryPoint\n",
         "check.ini:5: module " + folder + "check.ini cannot be used: it is not a Windows program or DLL"},
        {"a plug-in that does not exist", kInterface + "[device Cam]\nPlugIn = NoSuchPlugIn.dll\n" + kModule,
         "check.ini:5: plug-in " + folder + "NoSuchPlugIn.dll cannot be used: error 2: "},
        {"a plug-in without the plug-in entry point", kInterface + "[device Cam]\nPlugIn = DemoCamera.dll\n" + kModule,
         "check.ini:5: plug-in " + folder + "DemoCamera.dll does not export QvLensorPlugInEntryPoint"},
        {"an interface neither registered nor in the file", "[device Cam]\nModule = NoSuchInterface, DemoCamera.dll, DemoCameraEntryPoint\n",
         "check.ini:2: device \"Cam\" names interface \"NoSuchInterface\", which is neither registered nor in this file"},
        {"a [search] that matches no device", kInterface + "[search]\nClassGuid = " + kClassText + "\nHardwareId = QV\\NOBODY\n" + kModule,
         "check.ini:4: [search] matches no Plug and Play device: no device of class " + std::string(kClassText) +
             " with the hardware identifier QV\\NOBODY"},
        {"a [search] that finds a DriverDesc no record can be named", kInterface + "[search]\nClassGuid = " + kClassText +
             "\nHardwareId = QV\\CTLBADNAME\n" + kModule,
         "check.ini:4: [search] finds a device whose DriverDesc \"Bad\\Name\" cannot name a record"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.label);
        DeleteDatabase();
        Run run = Lensorctl("install " + Quoted(WriteFile("check.ini", c.text)));
        CHECK(run.exitCode == 3);
        CHECK_MESSAGE(Contains(run, c.says), run.output);
        // The count of 1 shows that the fault was reported once and that nothing else in the file
        // was objected to.
        CHECK(Contains(run, "nothing was registered (1 problem(s))"));
        CHECK_FALSE(KeyExists(kRootPath));
    }

    // Every problem is named, not only the first.
    Run both = Lensorctl("install " + Quoted(WriteFile("check.ini", kInterface + "[device Cam]\nPlugIn = NoSuchPlugIn.dll\n"
                                                                                 "Module = LensorDemoCapture, NoSuchModule.dll, X\n")));
    CHECK(both.exitCode == 3);
    CHECK(Contains(both, "check.ini:5: plug-in"));
    CHECK(Contains(both, "check.ini:6: module"));
    CHECK(Contains(both, "nothing was registered (2 problem(s))"));

    // An interface that is registered already need not be in the file.
    DeleteDatabase();
    // Registers the interface alone. The next install relies on it, so a failure here ends the
    // test.
    REQUIRE(Lensorctl("install " + Quoted(WriteFile("check.ini", kInterface))).exitCode == 0);
    Run later = Lensorctl("install " + Quoted(WriteFile("check.ini", "[device Cam]\n" + kModule)));
    CHECK_MESSAGE(later.exitCode == 0, later.output);
    CHECK(KeyExists(DevicesPath("Cam") + "\\LensorDemoCapture"));
    DeleteDatabase();
}

// The base is the folder of the install file and not the current folder, so the file is placed one
// level down and its paths climb back up with "..".
TEST_CASE("relative module and plug-in paths are registered as full paths against the install file's folder") {
    DeleteDatabase();
    const std::string folder = ProgramFolder();
    // Must come before WriteFile, which cannot create the folder. The result is not checked, as
    // the call also fails when an earlier run left the folder behind.
    CreateDirectoryA((folder + "lensorctl-files").c_str(), nullptr);
    // One path uses backslashes and the other a forward slash; both must come out as the same kind
    // of full path, with the ".." resolved.
    const std::string file = WriteFile("lensorctl-files\\cam.ini", kInterface + "[device Cam]\nPlugIn = ..\\DemoStatus.dll\n"
                                                                                "Module = LensorDemoCapture, ../DemoCamera.dll, DemoCameraEntryPoint\n");
    Run run = Lensorctl("install " + Quoted(file));
    CHECK_MESSAGE(run.exitCode == 0, run.output);
    std::string module, plugIn;
    CHECK(GetString(DevicesPath("Cam") + "\\LensorDemoCapture", "ModuleName", &module));
    CHECK(module.c_str() == folder + "DemoCamera.dll");  // the whole 128-byte field is stored
    CHECK(GetString(DevicesPath("Cam"), "PlugIn", &plugIn));
    // Comparing through c_str() stops at the first NUL, so whatever fills the stored field after
    // the path does not count.
    CHECK(plugIn.c_str() == folder + "DemoStatus.dll");
    DeleteDatabase();
}

// Uninstall refuses records registered by search, so `remove` is the way to drop one. The test
// registers a camera by search, lets the device vanish, and then removes the record first without
// and then with --yes.
TEST_CASE("a record registered by search whose device is gone is removed with remove DEVICE --yes") {
    DeleteDatabase();
    const std::string file = WriteFile("search.ini", kInterface + "[search]\nClassGuid = " + kClassText +
                                                         "\nHardwareId = QV\\CTLCAM\n" + kModule);
    {
        // The emulated device lives as long as this object, so the closing brace of the block is
        // what makes it disappear while its record stays.
        PnpGround ground;
        PnpDeviceDraft camera;
        camera.name = "QVCTLCAM";
        camera.setupClass = kClass;
        camera.hardwareIds = {{"QV\\CTLCAM"}};
        camera.description = "USB Video Device";
        camera.configFlags = 0;
        // Differs from `description` on purpose: the record is named "Ctl Camera" after this text,
        // while the manager looks for a device by its description, "USB Video Device". Doctor
        // therefore calls the record absent even while the device is there.
        camera.driverDesc = "Ctl Camera";
        camera.status = DN_DRIVER_LOADED;
        ground.Add(camera);
        Run install = Lensorctl("install " + Quoted(file));
        CHECK_MESSAGE(install.exitCode == 0, install.output);
        CHECK(Contains(install, "registered as \"Ctl Camera\""));
        REQUIRE(KeyExists(DevicesPath("Ctl Camera")));

        // Named from its driver description, found by its device description.
        Run doctor = Lensorctl("doctor");
        std::string section = DoctorSection(doctor, "Ctl Camera");
        // The section is wrapped in a Run just so that Contains can search it; the 0 is a filler
        // for the exit code and is not looked at.
        CHECK_MESSAGE(Contains(Run{0, section}, "absent   no Plug and Play device has the description \"Ctl Camera\"; "
                                               "ROOT\\QVCTLCAM\\0000 has it as its driver description, but its device "
                                               "description is \"USB Video Device\""),
                      doctor.output);
    }
    // The Plug and Play device is gone; its record is not.
    Run refused = Lensorctl("remove \"Ctl Camera\"");
    // Without --yes the command shows what it would remove, changes nothing and answers 2, so a
    // script cannot take the refusal for a removal.
    CHECK(refused.exitCode == 2);
    CHECK_MESSAGE(Contains(refused, "Device \"Ctl Camera\", registered by search, with 1 interface(s): LensorDemoCapture"), refused.output);
    CHECK(Contains(refused, "nothing removed: add --yes"));
    CHECK(KeyExists(DevicesPath("Ctl Camera")));

    Run removed = Lensorctl("remove \"Ctl Camera\" --yes");
    CHECK_MESSAGE(removed.exitCode == 0, removed.output);
    CHECK_FALSE(KeyExists(DevicesPath("Ctl Camera")));
    // The record is gone by now, so the same command finds nothing and answers 1.
    CHECK(Lensorctl("remove \"Ctl Camera\" --yes").exitCode == 1);

    // A device registered by name is removed through the manager; a name
    // with a backslash names no record.
    REQUIRE(Lensorctl("install " + Quoted(WriteFile("demo-camera.ini", kDemoFile))).exitCode == 0);
    // Joined to the Devices path, this name would lead to the binding key inside the Demo Camera
    // record. It must be treated as an unknown device, and the binding must survive.
    Run subkey = Lensorctl("remove \"Demo Camera\\LensorDemoCapture\" --yes");
    CHECK(subkey.exitCode == 1);
    CHECK(KeyExists(DevicesPath("Demo Camera") + "\\LensorDemoCapture"));
    Run byName = Lensorctl("remove \"Demo Camera\" --yes");
    CHECK_MESSAGE(byName.exitCode == 0, byName.output);
    // For a device registered by name, the output must show the unregister message to the manager.
    CHECK(Contains(byName, "IMSG_UNREGISTER_DEVICE \"Demo Camera\""));
    CHECK_FALSE(KeyExists(DevicesPath("Demo Camera")));
    DeleteDatabase();
}

// Checks that install and doctor agree: where install warns, doctor must report exactly one
// problem, and where install is silent, doctor must find none.
TEST_CASE("a record named after a driver description that is not the device description is warned of at install and a problem for doctor") {
    DeleteDatabase();
    PnpGround ground;
    struct Device {
        const char* id;
        const char* description;
        const char* driverDesc;
    };
    // In the first and third devices the two descriptions differ, in the second they are equal.
    // The id appears both in the hardware identifier, as QV\QVCTLSPECTRO, and in the instance
    // name, as ROOT\QVCTLSPECTRO\0000.
    const Device devices[] = {
        {"QVCTLSPECTRO", "Spectro Field Imager", "Spectro Field Imager Driver"},
        {"QVCTLAGREES", "Agreeing Imager", "Agreeing Imager"},
        {"QVCTLBYNAME", "Plain Imager", "Plain Imager Driver"},
    };
    for (const Device& d : devices) {
        PnpDeviceDraft draft;
        draft.name = d.id;
        draft.setupClass = kClass;
        draft.hardwareIds = {{std::string("QV\\") + d.id}};
        draft.description = d.description;
        draft.configFlags = 0;
        draft.driverDesc = std::string(d.driverDesc);
        draft.status = DN_DRIVER_LOADED;
        ground.Add(draft);
    }
    // Shared by the warning of install and the "to do" line of doctor, which must give the same
    // advice word for word.
    const std::string waysOut = "Give the driver and the device one description in the INF, or register the device by name under "
                                "its device description, or give it a status plug-in.";
    struct Case {
        const char* label;
        std::string section;
        std::string record;
        std::string warning;  // empty: none
    };
    // The advice at the end of a warning depends on the section: a [search] is to be replaced by a
    // [device] section, a [device] is to be renamed or given a PlugIn line. With a plug-in there
    // is no warning even under the driver description, because the status then comes from the
    // plug-in and not from a search by description.
    const Case cases[] = {
        {"by search, descriptions differ", std::string("[search]\nClassGuid = ") + kClassText + "\nHardwareId = QV\\QVCTLSPECTRO\n",
         "Spectro Field Imager Driver",
         "  registered as \"Spectro Field Imager Driver\"\n"
         "  warning: \"Spectro Field Imager Driver\" will be listed as absent: its device description is \"Spectro Field Imager\" "
         "(ROOT\\QVCTLSPECTRO\\0000), the record is named \"Spectro Field Imager Driver\" after its driver description, and the "
         "manager finds a device by its device description. " + waysOut +
         " In this file: a [device Spectro Field Imager] section with the same Module lines in place of the [search] section.\n"},
        {"by search, descriptions agree", std::string("[search]\nClassGuid = ") + kClassText + "\nHardwareId = QV\\QVCTLAGREES\n",
         "Agreeing Imager", ""},
        {"by name under the driver description", "[device Plain Imager Driver]\n", "Plain Imager Driver",
         "  warning: \"Plain Imager Driver\" will be listed as absent: its device description is \"Plain Imager\" "
         "(ROOT\\QVCTLBYNAME\\0000), the record is named \"Plain Imager Driver\" after its driver description, and the manager "
         "finds a device by its device description. " + waysOut + " In this file: name the section [device Plain Imager], or give it a PlugIn line.\n"},
        {"by name under the driver description, with a plug-in", "[device Plain Imager Driver]\nPlugIn = DemoStatus.dll\n",
         "Plain Imager Driver", ""},
        {"by name under the device description", "[device Plain Imager]\n", "Plain Imager", ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.label);
        DeleteDatabase();
        // The section text goes between the interface and the Module line, so that the Module line
        // belongs to it.
        Run install = Lensorctl("install " + Quoted(WriteFile("trap.ini", kInterface + c.section + kModule)));
        // A warning does not make the install fail: the record is written and the exit code is 0
        // in all rows.
        CHECK_MESSAGE(install.exitCode == 0, install.output);
        CHECK(KeyExists(DevicesPath(c.record)));
        Run doctor = Lensorctl("doctor");
        std::string section = DoctorSection(doctor, c.record);
        if (c.warning.empty()) {
            CHECK_MESSAGE(!Contains(install, "warning"), install.output);
            CHECK_MESSAGE(doctor.exitCode == 0, doctor.output);
        } else {
            CHECK_MESSAGE(Contains(install, c.warning), install.output);
            CHECK_MESSAGE(doctor.exitCode == 1, doctor.output);
            CHECK_MESSAGE(Contains(Run{0, section}, "PROBLEM  the record is named after the driver description of "), doctor.output);
            CHECK(Contains(Run{0, section}, "to do    " + waysOut));
            // The newline in front keeps a count such as "11 problem(s)" from matching.
            CHECK(Contains(doctor, "\n1 problem(s)"));
        }
    }
    DeleteDatabase();
}

TEST_CASE("doctor loads each module and plug-in for real in a child process and goes on after a fault or a hang") {
    DeleteDatabase();
    // Files that were there at install and were deleted since.
    const std::string folder = ProgramFolder();
    // Install refuses files that do not exist, so these must be present while it runs and are
    // deleted afterwards. Copies are used because the originals serve other devices here; FALSE
    // lets the copy replace a leftover from an earlier run.
    REQUIRE(CopyFileA((folder + "DemoCamera.dll").c_str(), (folder + "qv_gone_module.dll").c_str(), FALSE));
    REQUIRE(CopyFileA((folder + "DemoStatus.dll").c_str(), (folder + "qv_gone_plugin.dll").c_str(), FALSE));
    // Seven devices, one with nothing wrong. The devices whose plug-in is at fault also get
    // kModule, a module that works, so a problem reported for them comes from the plug-in alone.
    const std::string file = WriteFile("faults.ini", kInterface +
        "[device Gone Module]\nModule = LensorDemoCapture, qv_gone_module.dll, DemoCameraEntryPoint\n"
        "[device Gone PlugIn]\nPlugIn = qv_gone_plugin.dll\n" + kModule +
        "[device Needs Absent]\nModule = LensorDemoCapture, qv_doctor_needs_absent.dll, DoctorModuleEntryPoint\n"
        "[device Failing Init]\nModule = LensorDemoCapture, qv_doctor_failing_init.dll, DoctorModuleEntryPoint\n"
        "[device Faulting Caps]\nPlugIn = qv_doctor_faulting_caps.dll\n" + kModule +
        "[device Hanging Caps]\nPlugIn = qv_doctor_hanging_caps.dll\n" + kModule +
        "[device Sound Camera]\nPlugIn = DemoStatus.dll\n" + kModule);
    Run install = Lensorctl("install " + Quoted(file));
    REQUIRE_MESSAGE(install.exitCode == 0, install.output);
    // Deleted between install and doctor, so the records point to files that were valid when they
    // were registered.
    REQUIRE(DeleteFileA((folder + "qv_gone_module.dll").c_str()));
    REQUIRE(DeleteFileA((folder + "qv_gone_plugin.dll").c_str()));

    // The hanging plug-in waits the timeout out; every other probe ends
    // within it, also on a machine busy with other tests.
    Run doctor = Lensorctl("doctor --timeout 10");
    CHECK(doctor.exitCode == 1);
    // One problem for each of the six faulty devices. The count also shows that doctor went on
    // after the access violation and the hang, and that it found nothing wrong with Sound Camera.
    CHECK_MESSAGE(Contains(doctor, "6 problem(s)"), doctor.output);
    struct Case {
        const char* device;
        std::string says;
    };
    // The expected words follow from how each DLL is built: error 1114 comes from a DllMain that
    // returns FALSE on attach, exception 0xC0000005 from a write to an unmapped address, and the
    // hang from a sleep without end. The 10 s in the hang message is the --timeout value given
    // above.
    const Case cases[] = {
        {"Gone Module", "module " + folder + "qv_gone_module.dll does not load: the file " + folder + "qv_gone_module.dll does not exist\n"},
        {"Gone Module", "to do    Reinstall the camera's software: its module file is gone."},
        {"Gone PlugIn", "plug-in " + folder + "qv_gone_plugin.dll does not load: the file " + folder + "qv_gone_plugin.dll does not exist\n"},
        {"Needs Absent", "qv_doctor_needs_absent.dll does not load: it needs QvAbsentDependency.dll, which cannot be found (error " +
                             std::to_string(ModuleNotFoundError()) + ": "},
        {"Needs Absent", "to do    Reinstall the camera's software, which should bring QvAbsentDependency.dll with it"},
        {"Failing Init", "qv_doctor_failing_init.dll does not load: error 1114: "},
        {"Faulting Caps", "qv_doctor_faulting_caps.dll faults while answering PMSG_QUERY_CAPS: exception 0xC0000005 (access violation)"},
        {"Faulting Caps", "unknown  the status could not be read"},
        {"Hanging Caps", "qv_doctor_hanging_caps.dll hangs: answering PMSG_QUERY_CAPS did not end within 10 s"},
        {"Sound Camera", "ok       LensorDemoCapture: "},
        {"Sound Camera", "ok       plug-in "},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.device));
        // Searching the device's own section keeps a message printed for one device from
        // satisfying the check of another.
        CHECK_MESSAGE(Contains(Run{0, DoctorSection(doctor, c.device)}, c.says), doctor.output);
    }
    // A file that is gone is not reported in the words of a missing dependency.
    CHECK_FALSE(Contains(Run{0, DoctorSection(doctor, "Gone Module")}, "error "));
    DeleteDatabase();
}

// Sets up one emulated device per cause of absence, registers a record for each by name, and
// checks the reason doctor gives. Absence alone is not a problem: a camera may simply be
// unplugged.
TEST_CASE("doctor says why each absent device is absent") {
    DeleteDatabase();
    PnpGround ground;
    struct Device {
        const char* id;
        const char* description;
        std::optional<DWORD> configFlags;
        std::optional<DWORD> status;
        std::optional<std::string> driverDesc;
    };
    // Ctl Unloaded lacks DN_DRIVER_LOADED, and Ctl Unreadable has no status at all. Ctl Failed has
    // its driver loaded, but its configuration flag 0x40 (CONFIGFLAG_FAILEDINSTALL) makes the
    // search pass over it. The last device carries the name "Ctl Driver Named" only as its driver
    // description.
    const Device devices[] = {
        {"QVCTLHERE", "Ctl Here", 0u, DWORD(DN_DRIVER_LOADED | DN_STARTED), std::nullopt},
        {"QVCTLUNLOADED", "Ctl Unloaded", 0u, DWORD(DN_HAS_PROBLEM), std::nullopt},
        {"QVCTLUNREADABLE", "Ctl Unreadable", 0u, std::nullopt, std::nullopt},
        {"QVCTLFAILED", "Ctl Failed", 0x40u, DWORD(DN_DRIVER_LOADED), std::nullopt},
        {"QVCTLGENERIC", "Generic Camera", 0u, DWORD(DN_DRIVER_LOADED), std::string("Ctl Driver Named")},
    };
    for (const Device& d : devices) {
        PnpDeviceDraft draft;
        draft.name = d.id;
        draft.setupClass = kClass;
        draft.hardwareIds = {{std::string("QV\\") + d.id}};
        draft.description = d.description;
        draft.configFlags = d.configFlags;
        draft.status = d.status;
        draft.driverDesc = d.driverDesc;
        ground.Add(draft);
    }
    // Demo Camera has a plug-in, so its status comes from the plug-in's answer and not from any of
    // the devices above.
    std::string text = kInterface + "[device Demo Camera]\nPlugIn = DemoStatus.dll\n" + kModule;
    // "Ctl Nowhere" matches none of the emulated devices. "Generic Camera" is left out of the
    // records, so its device can be met only through its driver description.
    for (const char* name : {"Ctl Here", "Ctl Unloaded", "Ctl Unreadable", "Ctl Failed", "Ctl Nowhere", "Ctl Driver Named"})
        text += std::string("[device ") + name + "]\n" + kModule;
    // Without these records every check below would fail for the same reason, so the test ends
    // here if the install does.
    REQUIRE(Lensorctl("install " + Quoted(WriteFile("absent.ini", text))).exitCode == 0);

    // Only the record named after a driver description is a problem: it is
    // listed as absent for as long as the device keeps its descriptions.
    Run doctor = Lensorctl("doctor");
    CHECK_MESSAGE(doctor.exitCode == 1, doctor.output);
    CHECK(Contains(doctor, "\n1 problem(s)"));
    struct Case {
        const char* device;
        const char* says;
    };
    const Case cases[] = {
        {"Ctl Here", "present  a Plug and Play device with that description has its driver loaded"},
        {"Ctl Unloaded", "absent   found as ROOT\\QVCTLUNLOADED\\0000, but its driver is not loaded: status 0x400 (DN_HAS_PROBLEM)"},
        {"Ctl Unreadable", "absent   found as ROOT\\QVCTLUNREADABLE\\0000, but its status could not be read"},
        {"Ctl Failed", "absent   no Plug and Play device has the description \"Ctl Failed\"; ROOT\\QVCTLFAILED\\0000 has it, "
                       "but is passed over: its installation failed (CONFIGFLAG_FAILEDINSTALL)"},
        {"Ctl Nowhere", "absent   no Plug and Play device has the description \"Ctl Nowhere\"\n"},
        {"Ctl Driver Named", "absent   no Plug and Play device has the description \"Ctl Driver Named\"; ROOT\\QVCTLGENERIC\\0000 "
                             "has it as its driver description, but its device description is \"Generic Camera\""},
        {"Ctl Driver Named", "PROBLEM  the record is named after the driver description of ROOT\\QVCTLGENERIC\\0000, whose device "
                             "description is \"Generic Camera\": the manager finds a device by its device description, so "
                             "\"Ctl Driver Named\" is listed as absent for ever\n"
                             "  to do    Give the driver and the device one description in the INF, or register the device by "
                             "name under its device description, or give it a status plug-in."},
        {"Demo Camera", "absent   its plug-in answered the value 0"},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.device));
        CHECK_MESSAGE(Contains(Run{0, DoctorSection(doctor, c.device)}, c.says), doctor.output);
    }
    // list agrees on who is present.
    Run list = Lensorctl("list");
    // The spaces between name and status are part of the text checked, so a change in the width of
    // the name column fails here.
    CHECK(Contains(list, "Ctl Here                                 present"));
    CHECK(Contains(list, "Ctl Unloaded                             absent"));
    DeleteDatabase();
}

// Both commands must report a damaged database in the same words and exit with 1, so that list
// does not pass it off as one with no devices.
TEST_CASE("a database the manager cannot open is a problem for doctor and list alike") {
    struct Case {
        const char* label;
        bool devicesKey, devicesValue, interfacesKey;
        const char* says;
    };
    // The second row puts a registry value where a key belongs. Values and keys have separate
    // names in the registry, so "Devices" can exist as a value while the key is missing, and the
    // message must tell the two apart.
    const Case cases[] = {
        {"no Devices key", false, false, true, "the database has no Devices key: MSG_OPEN answers RES_REGISTRY_ERROR"},
        {"Devices as a value", false, true, true, "the database has no Devices key (a value of that name stands where the key belongs)"},
        {"no Interfaces key", true, false, false, "the database has no Interfaces key: MSG_OPEN answers RES_REGISTRY_ERROR"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.label);
        DeleteDatabase();
        // Makes the root key exist in all three rows, so the commands meet a database that is
        // incomplete and not the "No database" case checked at the end.
        CreateKey(std::string(kRootPath) + "\\Info");
        if (c.devicesKey) CreateKey(std::string(kRootPath) + "\\Devices");
        if (c.devicesValue) SetDword(kRootPath, "Devices", 1);
        if (c.interfacesKey) CreateKey(std::string(kRootPath) + "\\Interfaces");
        Run doctor = Lensorctl("doctor");
        CHECK(doctor.exitCode == 1);
        CHECK_MESSAGE(Contains(doctor, std::string("PROBLEM  ") + c.says), doctor.output);
        // The list command is asked just in the rows where Devices is missing, the key that holds
        // what it lists; the missing Interfaces key is checked through doctor alone.
        if (!c.devicesKey) {
            Run list = Lensorctl("list");
            CHECK(list.exitCode == 1);
            CHECK_MESSAGE(Contains(list, c.says), list.output);
        }
    }
    // No database at all: the same words and exit code from both.
    DeleteDatabase();
    Run doctor = Lensorctl("doctor");
    Run list = Lensorctl("list");
    CHECK(doctor.exitCode == 1);
    CHECK(list.exitCode == 1);
    CHECK(Contains(doctor, "No database (HKLM\\Software\\Quorbis\\VidrelManager): nothing is registered"));
    // Compares the first lines without their newline. The rest of the output may differ between
    // the two commands.
    CHECK(list.output.substr(0, list.output.find('\n')) == doctor.output.substr(0, doctor.output.find('\n')));
}

// Numbers must be refused before the command starts its work, with exit code 2 and the offending
// text quoted.
TEST_CASE("watch and doctor refuse numbers that are not numbers of their range") {
    DeleteDatabase();
    struct Case {
        const char* arguments;
        const char* says;
    };
    // "-5" must not wrap around to a huge unsigned number, "5s" must not be read as 5, and
    // 99999999999 is above 4294967295, the largest 32-bit value. Zero is refused for both --count
    // and doctor's --timeout. An option at the end of the line with nothing after it has a message
    // of its own.
    const Case cases[] = {
        {"watch --timeout -5", "watch: --timeout '-5' is not a number of seconds"},
        {"watch --timeout 5s", "watch: --timeout '5s' is not a number of seconds"},
        {"watch --timeout 99999999999", "watch: --timeout '99999999999' is not a number of seconds"},
        {"watch --count x", "watch: --count 'x' is not a number of notifications"},
        {"watch --count 0", "watch: --count '0' is not a number of notifications"},
        {"watch --count", "watch: --count needs a number"},
        {"doctor --timeout 0", "doctor: --timeout '0' is not a number of seconds"},
        {"doctor --timeout", "doctor: --timeout needs a number"},
        {"remove", "remove takes one device name"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.arguments);
        Run run = Lensorctl(c.arguments);
        CHECK(run.exitCode == 2);
        CHECK_MESSAGE(Contains(run, c.says), run.output);
    }
}

TEST_CASE("--help gives one line per command saying what it does") {
    Run all = Lensorctl("--help");
    for (const char* command : {"list", "show", "interfaces", "install", "uninstall", "remove", "watch", "doctor"}) {
        CAPTURE(command);
        // The newline, the two spaces of indent and the space after the name pin the match to the
        // start of a command's line. "install" is therefore not found inside "uninstall", nor
        // "list" inside a sentence.
        size_t line = all.output.find(std::string("\n  ") + command + " ");
        REQUIRE(line != std::string::npos);
        // Adding 3 skips the newline and the indent; the search for the end starts at line + 1 so
        // that it does not find the same newline again. For "\n  list    Lists devices\n" found at
        // 0, `text` is "list    Lists devices".
        std::string text = all.output.substr(line + 3, all.output.find('\n', line + 1) - line - 3);
        // Starts looking just behind the command name and drops the padding: in the example the
        // search begins at 4 and stops at 8, leaving "Lists devices". What is left must be longer
        // than 20 characters, so that a bare word does not pass as a description.
        text = text.substr(text.find_first_not_of(' ', std::string(command).size()));
        CHECK_MESSAGE(text.size() > 20, text);
    }
}

TEST_CASE("lensorctl.exe carries the version resource of the library's version") {
    const std::string tool = ProgramFolder() + "lensorctl.exe";
    const std::string library = ProgramFolder() + "QvLensor.dll";
    CHECK(FileVersionOf(tool, "OriginalFilename") == "lensorctl.exe");
    // Guards the comparison below: if neither file had a version resource, both texts would be
    // empty and would count as equal.
    CHECK_FALSE(FileVersionOf(tool, "FileVersion").empty());
    CHECK(FileVersionOf(tool, "FileVersion") == FileVersionOf(library, "FileVersion"));
    CHECK(FileVersionOf(tool, "ProductVersion") == FileVersionOf(library, "ProductVersion"));
}
