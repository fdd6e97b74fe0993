// lensorctl through the real library: its commands, its output by name, and
// its exit codes on bad arguments, bad files and broken registrations.
#include <fstream>

#include <windows.h>
#include <dbt.h>

#include "qvtest.h"

namespace {

struct Run {
    DWORD exitCode;
    std::string output;
};

// lensorctl started with `arguments`, its stdout and stderr into a pipe.
class Started {
public:
    explicit Started(const std::string& arguments) {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        REQUIRE(CreatePipe(&readEnd_, &writeEnd, &inherit, 0));
        SetHandleInformation(readEnd_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::string command = "\"" + ProgramFolder() + "lensorctl.exe\" " + arguments;
        REQUIRE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_));
        CloseHandle(writeEnd);
    }
    ~Started() {
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
        CloseHandle(readEnd_);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    // Everything it wrote, and its exit code, once it has ended.
    Run Finish() {
        Run run{0, std::string()};
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(readEnd_, buffer, sizeof(buffer), &read, nullptr) && read > 0) run.output.append(buffer, read);
        REQUIRE(WaitForSingleObject(process_.hProcess, 60000) == WAIT_OBJECT_0);
        GetExitCodeProcess(process_.hProcess, &run.exitCode);
        return run;
    }

private:
    HANDLE readEnd_ = nullptr;
    PROCESS_INFORMATION process_ = {};
};

// Runs lensorctl with `arguments` to its end.
Run Lensorctl(const std::string& arguments) { return Started(arguments).Finish(); }

bool Contains(const Run& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

// Writes an install file beside the test program and gives its path.
std::string WriteFile(const char* name, const std::string& text) {
    std::string path = ProgramFolder() + name;
    std::ofstream(path) << text;
    return path;
}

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

TEST_CASE("bad arguments and unreadable files get a message and their exit code") {
    DeleteDatabase();
    struct Case {
        std::string arguments;
        DWORD exitCode;
        const char* says;
    };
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
    for (const char* command : {"list", "show", "interfaces", "install", "uninstall", "watch", "doctor"}) {
        CAPTURE(command);
        CHECK(Contains(all, command));
        Run one = Lensorctl(std::string(command) + " --help");
        CHECK(one.exitCode == 0);
        CHECK(Contains(one, std::string("usage: lensorctl ") + command));
    }
    CHECK(Contains(all, "Exit codes"));
}

TEST_CASE("install, inspect, check and uninstall the demo camera") {
    DeleteDatabase();
    const std::string file = WriteFile("demo-camera.ini", kDemoFile);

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
    SetStringBytes(binding, "ModuleName", "Missing.dll", 12);
    CreateKey(std::string(kRootPath) + "\\Devices\\Demo Camera\\Vanished");
    SetDword(std::string(kRootPath) + "\\Devices\\Demo Camera\\Vanished", "ModuleType", 0x100);
    Run broken = Lensorctl("doctor");
    CHECK(broken.exitCode == 1);
    CHECK_MESSAGE(Contains(broken, "module Missing.dll does not load"), broken.output);
    CHECK(Contains(broken, "interface Vanished is not registered"));
    DeleteKeyTree(std::string(kRootPath) + "\\Devices\\Demo Camera\\Vanished");

    Run uninstall = Lensorctl("uninstall \"" + file + "\"");
    CHECK_MESSAGE(uninstall.exitCode == 0, uninstall.output);
    CHECK_FALSE(KeyExists(kRootPath));
}

TEST_CASE("a failure of the manager is printed by name with its meaning and exits 1") {
    DeleteDatabase();
    // The device names an interface that is not registered.
    const std::string file = WriteFile("orphan.ini", "[device Orphan]\nModule = NoSuchInterface, DemoCamera.dll, DemoCameraEntryPoint\n");
    Run install = Lensorctl("install \"" + file + "\"");
    CHECK(install.exitCode == 1);
    CHECK_MESSAGE(Contains(install, "RES_INSTALL_FAILED (a registration cannot be completed)"), install.output);
    DeleteDatabase();
}

TEST_CASE("watch prints each notification and stops cleanly") {
    DeleteDatabase();
    Started watch("watch --count 1 --timeout 20");
    // The manager's hidden window appears once the notification runs; Windows
    // would broadcast to it, the test does.
    HWND hidden = nullptr;
    for (int i = 0; i < 200 && !hidden; ++i, Sleep(50))
        hidden = FindWindowA("LensorDevNotification", "Device Notification Window");
    REQUIRE(hidden != nullptr);
    // A device arriving, as every Windows family broadcasts it; with no
    // device watched its devnode is not looked at.
    DEV_BROADCAST_DEVNODE arrival = {};
    arrival.dbcd_size = sizeof(arrival);
    arrival.dbcd_devicetype = DBT_DEVTYP_DEVNODE;
    arrival.dbcd_devnode = 1;
    SendMessageA(hidden, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&arrival));
    Run run = watch.Finish();
    CHECK_MESSAGE(run.exitCode == 0, run.output);
    CHECK(Contains(run, "MSG_START_NOTIFICATION"));
    CHECK(Contains(run, "NOTIFY_DEVICES_CHANGED"));
    CHECK(Contains(run, "MSG_STOP_NOTIFICATION"));

    // A description the notification record cannot hold is refused before anything starts.
    Run tooLong = Lensorctl("watch " + std::string(336, 'x'));
    CHECK(tooLong.exitCode == 2);
    CHECK(Contains(tooLong, "at most 335 characters"));
}
