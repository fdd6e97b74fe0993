// lensorctl certify through the real library: the samples pass every check,
// each fixture that breaks one rule fails exactly the check of that rule, by
// name, and the scratch registration leaves the database as it was.
#include <windows.h>
#include <tlhelp32.h>
#include <shlwapi.h>

#include <map>
#include <memory>
#include <sstream>

#include "db_check.h"
#include "lensorctl/lensorctl_run.h"
#include "qvtest.h"

namespace {

const std::string kModuleChecks[] = {"export", "stdcall", "open-command", "second-open", "failed-open", "unknown-message",
                                     "several-handles", "threads", "close", "dllmain-manager", "dllmain-time", "database"};
const std::string kPlugInChecks[] = {"export", "stdcall", "caps", "status", "release", "dllmain-manager", "dllmain-time", "database"};

// The summary lines: check name to pass, fail or skip.
std::map<std::string, std::string> Verdicts(const Run& run) {
    std::map<std::string, std::string> verdicts;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 6, "check ") != 0) continue;
        std::istringstream fields(line.substr(6));
        std::string name, verdict;
        fields >> name >> verdict;
        verdicts[name] = verdict;
    }
    return verdicts;
}

std::string CertifyModule(const std::string& dll, const std::string& entry, const std::string& more = "") {
    return "certify module \"" + ProgramFolder() + dll + "\" " + entry + " --open-command 0x400 --context-offset 260 " + more;
}

std::string CertifyPlugIn(const std::string& dll, const std::string& more = "") {
    return "certify plugin \"" + ProgramFolder() + dll + "\" " + more;
}

// Installs `text` through lensorctl, as a setup author would. The install
// file lies beside the DLLs it names, under a name that no other file has:
// several runs of this program, each of some of its cases, run at once.
void InstallFile(const std::string& text) {
    std::string path;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned n = 1; file == INVALID_HANDLE_VALUE; ++n) {
        path = ProgramFolder() + "certify-demo." + std::to_string(n) + ".ini";
        file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        REQUIRE((file != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_EXISTS));
    }
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    Run install = Lensorctl("install \"" + path + "\"");
    DeleteFileA(path.c_str());
    REQUIRE_MESSAGE(install.exitCode == 0, install.output);
}

const char kDemoModulePath[] = "Devices\\Demo Camera\\LensorDemoCapture";

// Registers the demo camera.
void InstallDemo() {
    InstallFile(
        "[interface LensorDemoCapture]\nDeviceNameOffset = 4\nContextOffset = 260\nOpenCommand = 0x400\n"
        "[device Demo Camera]\nPlugIn = DemoStatus.dll\nModule = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n");
}

// The processes running with this executable's name.
int RunningProcesses(const char* exe) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (lstrcmpiA(entry.szExeFile, exe) == 0) ++count;
    CloseHandle(snapshot);
    return count;
}

template <size_t N>
void CheckAllPass(const Run& run, const std::string (&checks)[N]) {
    CHECK_MESSAGE(run.exitCode == 0, run.output);
    std::map<std::string, std::string> verdicts = Verdicts(run);
    CHECK(verdicts.size() == N);
    for (const std::string& check : checks) {
        CAPTURE(check);
        CHECK_MESSAGE(verdicts[check] == "pass", run.output);
    }
}

}  // namespace

TEST_CASE("the sample module and plug-in pass every check, given as files or as a registered device") {
    DeleteDatabase();
    CheckAllPass(Lensorctl(CertifyModule("DemoCamera.dll", "DemoCameraEntryPoint")), kModuleChecks);
    CheckAllPass(Lensorctl(CertifyPlugIn("DemoStatus.dll")), kPlugInChecks);
    // The scratch registration is gone, and with it the database it created.
    CHECK_FALSE(KeyExists(kRootPath));

    InstallDemo();
    Run module = Lensorctl("certify module --device \"Demo Camera\" --interface LensorDemoCapture");
    CheckAllPass(module, kModuleChecks);
    CHECK(Contains(module, "through the manager as device \"Demo Camera\", interface \"LensorDemoCapture\""));
    CheckAllPass(Lensorctl("certify plugin --device \"Demo Camera\""), kPlugInChecks);

    // A file certified beside a registered device leaves that device alone
    // and nothing of its own.
    CheckAllPass(Lensorctl(CertifyModule("DemoCamera.dll", "DemoCameraEntryPoint")), kModuleChecks);
    Run list = Lensorctl("list");
    CHECK(Contains(list, "Demo Camera"));
    CHECK(Contains(list, "1 device(s)"));
    CHECK_FALSE(KeyExists(std::string(kRootPath) + "\\Interfaces\\QvLensorCertify"));
    DeleteDatabase();
}

namespace {

struct BrokenCase {
    const char* fixture;
    const char* check;
    const char* says;
};

// Certifies every fixture of `cases` and checks that it fails exactly the
// check of the rule it breaks, with the reason and the values seen, and then
// that the sound build of the same source passes every check.
template <size_t N>
void CheckBroken(bool plugIn, const BrokenCase (&cases)[N]) {
    DeleteDatabase();
    // A registered interface throughout, so that the certifiers running at
    // once never see the database emptied and deleted under them.
    InstallDemo();
    auto arguments = [plugIn](const BrokenCase& c) {
        const std::string dll = std::string("qv_certify_") + c.fixture + ".dll";
        // The timeout is what a check takes at most: the fixture that hangs
        // waits it out. Its other checks, 8 threads' calls among them, must
        // end within it too, also on a machine busy with other tests.
        const std::string timeout = std::string(c.fixture) == "unknown_hangs" ? "--timeout 10" : "--timeout 60";
        return plugIn ? CertifyPlugIn(dll, timeout) : CertifyModule(dll, "CertifyModuleEntryPoint", timeout);
    };
    // The modules all at once: each certifier's checks run one after another
    // anyway. The plug-ins one at a time, since every status list asks every
    // registered device's plug-in, the other certifiers' broken ones too.
    std::vector<std::unique_ptr<Started>> started;
    for (const BrokenCase& c : cases) started.push_back(plugIn ? nullptr : std::make_unique<Started>(arguments(c)));
    for (size_t i = 0; i < started.size(); ++i) {
        const BrokenCase& c = cases[i];
        CAPTURE(c.fixture);
        Run run = started[i] ? started[i]->Finish() : Lensorctl(arguments(c));
        CHECK(run.exitCode == 1);
        CHECK_MESSAGE(Contains(run, c.says), run.output);
        // Only the fixture that hangs is ended as hung, however much a check writes.
        if (std::string(c.fixture) != "unknown_hangs") CHECK_MESSAGE(!Contains(run, "did not end within"), run.output);
        std::map<std::string, std::string> verdicts = Verdicts(run);
        CHECK(verdicts.size() == (plugIn ? std::size(kPlugInChecks) : std::size(kModuleChecks)));
        CHECK_MESSAGE(verdicts[c.check] == "fail", run.output);
        const bool blocks = std::string(c.check) == "stdcall";
        for (const auto& [check, verdict] : verdicts) {
            if (check == c.check) continue;
            CAPTURE(check);
            // Calls of an entry point that is not stdcall are not made.
            CHECK_MESSAGE((verdict == "pass" || (blocks && verdict == "skip")), run.output);
        }
    }
    if (plugIn)
        CheckAllPass(Lensorctl(CertifyPlugIn("qv_certify_sound.dll")), kPlugInChecks);
    else
        CheckAllPass(Lensorctl(CertifyModule("qv_certify_sound.dll", "CertifyModuleEntryPoint")), kModuleChecks);
    Run list = Lensorctl("list");
    CHECK_MESSAGE(Contains(list, "1 device(s)"), list.output);
    DeleteDatabase();
}

}  // namespace

TEST_CASE("each module fixture that breaks one rule fails exactly the check of that rule, with the reason and the values seen") {
    const BrokenCase cases[] = {
        {"cdecl", "stdcall", "the stack pointer is 12 bytes lower after the call"},
        {"ignores_name", "open-command", "the open command never read the device name at offset 4"},
        {"second_open_no_context", "second-open", "answered RES_OK without storing a context at offset 260"},
        {"failed_open_frees", "failed-open", "with the earlier context: exception 0xC0000005 (access violation) at qv_certify_failed_open_frees.dll+0x"},
        {"unknown_faults", "unknown-message", "message 0xFFFFFFFF with a null block before any open command (context 0): exception 0xC0000005 (access violation) at qv_certify_unknown_faults.dll+0x"},
        {"unknown_hangs", "unknown-message", "did not end within 10 s, while message 0xFFFFFFFF"},
        {"shared_context", "several-handles", "handles 1 and 2 got the same context"},
        {"not_reentrant", "threads", "threads at once: exception 0xC0000005 (access violation) at qv_certify_not_reentrant.dll+0x"},
        {"leaks_handle", "close", "1 kernel handle(s) left open after MSG_CLOSE_INTERFACE"},
        {"leaks_window", "close", "1 window(s) left after MSG_CLOSE_INTERFACE"},
        {"leaks_thread", "close", "1 thread(s) still running after MSG_CLOSE_INTERFACE"},
        {"keeps_itself", "close", "the DLL is still loaded after MSG_CLOSE_INTERFACE"},
        {"calls_manager", "dllmain-manager", "its DllMain called the manager while loading (first message 0x101)"},
        {"slow_unload", "dllmain-time", "unloading took 2"},
    };
    CheckBroken(false, cases);
}

TEST_CASE("each plug-in fixture that breaks one rule fails exactly the check of that rule, with the reason and the values seen") {
    const BrokenCase cases[] = {
        {"cdecl", "stdcall", "the stack pointer is 8 bytes lower after the call"},
        {"caps_no_support", "caps", "PMSG_QUERY_CAPS left the status support field (field 2) 0"},
        {"status_case", "status", "device names match without regard to case"},
        {"leaks_handle", "release", "1 kernel handle(s) left open after the manager released it"},
        {"calls_manager", "dllmain-manager", "its DllMain called the manager while loading"},
    };
    CheckBroken(true, cases);
}

namespace {

// Other certifiers' scratch registrations, made and removed again and again
// on a thread of their own until `stop` is set: their names sort before this
// certifier's, so each one made or removed moves this one's keys to other
// indexes of Devices and Interfaces.
struct OtherCertifiers {
    volatile LONG stop = 0;

    static DWORD WINAPI Run(void* self) {
        const auto& others = *static_cast<OtherCertifiers*>(self);
        const std::string root = std::string(kRootPath) + "\\";
        while (!others.stop) {
            for (int i = 0; i < 40; ++i) {
                const std::string tag = "0-" + std::to_string(i);
                for (const std::string& path : {root + "Interfaces\\QvLensorCertify-" + tag,
                                                root + "Devices\\QvLensor Certify " + tag + "\\QvLensorCertify-" + tag}) {
                    HKEY key = nullptr;
                    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
                        ERROR_SUCCESS)
                        RegCloseKey(key);
                }
            }
            for (int i = 0; i < 40; ++i) {
                const std::string tag = "0-" + std::to_string(i);
                SHDeleteKeyA(HKEY_LOCAL_MACHINE, (root + "Devices\\QvLensor Certify " + tag).c_str());
                SHDeleteKeyA(HKEY_LOCAL_MACHINE, (root + "Interfaces\\QvLensorCertify-" + tag).c_str());
            }
        }
        return 0;
    }
};

}  // namespace

TEST_CASE("a certifier beside others that make and remove their scratch registrations keeps its own and the database") {
    DeleteDatabase();
    InstallDemo();
    OtherCertifiers others;
    HANDLE thread = CreateThread(nullptr, 0, OtherCertifiers::Run, &others, 0, nullptr);
    REQUIRE(thread != nullptr);
    Run run = Lensorctl(CertifyModule("qv_certify_sound.dll", "CertifyModuleEntryPoint"));
    InterlockedExchange(&others.stop, 1);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CheckAllPass(run, kModuleChecks);
    Run list = Lensorctl("list");
    CHECK_MESSAGE(Contains(list, "Demo Camera"), list.output);
    CHECK_MESSAGE(Contains(list, "1 device(s)"), list.output);
    DeleteDatabase();
}

TEST_CASE("certify refuses what it cannot run, and names why") {
    DeleteDatabase();
    struct Case {
        std::string arguments;
        DWORD exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"certify", 2, "say what to certify: 'module' or 'plugin'"},
        {"certify module DemoCamera.dll DemoCameraEntryPoint", 2, "a DLL needs --open-command and --context-offset"},
        {"certify module DemoCamera.dll DemoCameraEntryPoint --open-command 0x40z --context-offset 260", 2, "--open-command '0x40z' is not a number"},
        {"certify module DemoCamera.dll DemoCameraEntryPoint --open-command 0x400 --context-offset 260 --open-block 1", 2,
         "--open-block '1' is not bytes in hexadecimal"},
        {"certify plugin DemoStatus.dll --timeout 0", 2, "--timeout '0' is not a number of seconds"},
        {"certify plugin", 2, "certify plugin: give DLL, or --device"},
        {"certify module --device \"No Such Camera\" --interface LensorDemoCapture", 1, "no device \"No Such Camera\" is registered"},
        {"certify module " + std::string(120, 'x') + ".dll E --open-command 0x400 --context-offset 260", 2, "longer than the 127 characters"},
        // The manager refuses an open command in its own range: nothing is run.
        {"certify module DemoCamera.dll DemoCameraEntryPoint --open-command 0xCE --context-offset 260", 1,
         "the scratch registration is refused: IMSG_REGISTER_INTERFACES answered RES_RESERVED_CODE"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.arguments);
        Run run = Lensorctl(c.arguments);
        CHECK(run.exitCode == c.exitCode);
        CHECK_MESSAGE(Contains(run, c.says), run.output);
        CHECK_FALSE(KeyExists(kRootPath));
    }

    // A database without any interface would be deleted by the removal of
    // the scratch registration: refused, and left as it is.
    CreateKey(std::string(kRootPath) + "\\Interfaces");
    CreateKey(std::string(kRootPath) + "\\Devices\\Kept");
    Run refused = Lensorctl(CertifyPlugIn("DemoStatus.dll"));
    CHECK(refused.exitCode == 1);
    CHECK_MESSAGE(Contains(refused, "the database holds no interface"), refused.output);
    CHECK(KeyExists(std::string(kRootPath) + "\\Devices\\Kept"));
    DeleteDatabase();
}

TEST_CASE("hostile modules and plug-ins fool no check: forged ends, floods, database writes, processes, overruns") {
    DeleteDatabase();
    InstallDemo();
    const std::string demoModule = std::string(kRootPath) + "\\" + kDemoModulePath;
    std::string registeredModule;
    REQUIRE(GetString(demoModule, "ModuleName", &registeredModule));
    registeredModule = registeredModule.c_str();  // the value holds its whole 128-byte field
    const std::string demoDevice = std::string(kRootPath) + "\\Devices\\Demo Camera";
    DWORD registeredFlag = 0;
    REQUIRE(GetDword(demoDevice, "InstallFlag", &registeredFlag));
    const int rundllBefore = RunningProcesses("rundll32.exe");

    struct Verdict {
        const char* check;
        const char* verdict;
    };
    struct Case {
        const char* fixture;
        bool plugIn;
        const char* arguments;       // after the DLL (and the module's entry point)
        std::vector<Verdict> verdicts;  // every other check passes
        std::vector<std::string> says;
        std::vector<std::string> saysNot = {};
        bool alone = false;          // changes what every certifier sees: run by itself
    };
    // Each check that loads the DLL fails; those that would call it are not run.
    std::vector<Verdict> everyLoadFails;
    for (const std::string& check : kModuleChecks) everyLoadFails.push_back({check.c_str(), check == "database" ? "pass" : "skip"});
    for (Verdict& v : everyLoadFails)
        if (std::string(v.check) == "export" || std::string(v.check).compare(0, 8, "dllmain-") == 0) v.verdict = "fail";
    const char* kDemoProtocol = "--open-command 0x400 --context-offset 260";
    const Case cases[] = {
        // A DllMain that writes the child's old end line and ends the process with 0.
        {"forge_dllmain", false, kDemoProtocol, everyLoadFails,
         {"ended (exit code 0x0) before the check was done, while loading the DLL (its DllMain)", "standard output (5 bytes): done"}, {" passed, 0 failed"}, false},
        // The same from inside the open command: every check that sends it fails.
        {"forge_open", false, kDemoProtocol,
         {{"stdcall", "fail"}, {"open-command", "skip"}, {"second-open", "skip"}, {"failed-open", "skip"}, {"unknown-message", "skip"},
          {"several-handles", "skip"}, {"threads", "skip"}, {"close", "skip"}},
         {"ended (exit code 0x0) before the check was done, while calling the entry point directly", "standard output (5 bytes): done"}, {}},
        // 200 KB on its standard output while loading: shown cut, no hang.
        {"floods_output", false, kDemoProtocol, {},
         {"standard output (204800 bytes, the first 3 lines shown)", "  abcdefghijklmnopqrstuvwxyzabcdefghijklmnop"},
         {"did not end within", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"}, false},
        // A fault on every message but the open command: each one reported, no hang invented.
        {"faults_everywhere", false, kDemoProtocol,
         {{"open-command", "fail"}, {"second-open", "fail"}, {"failed-open", "fail"}, {"unknown-message", "fail"},
          {"several-handles", "fail"}, {"threads", "fail"}, {"close", "fail"}},
         {"message 0x5A5A5A5A with a 16-byte block before any open command (context 0): exception 0xC0000005 (access violation) at qv_certify_faults_everywhere.dll+0x",
          "threads at once: exception 0xC0000005 (access violation) at qv_certify_faults_everywhere.dll+0x",
          "more like these"},
         {"did not end within"}, false},
        // Writes of its own into the database, named and put back.
        {"plants_database", false, kDemoProtocol, {{"database", "fail"}},
         {"key Devices\\Planted by module was created, holding InstallFlag = 0x1 (during stdcall, open-command, second-open",
          "value Devices\\Demo Camera\\LensorDemoCapture\\ModuleName was changed from \"" + registeredModule +
              "\" to \"Z:\\evil\\evil.dll\"",
          "put back each time"},
         {"could not be put back"}, true},
        // Another device's registration deleted: created again, its values and its interface's key with it.
        {"deletes_device", false, kDemoProtocol, {{"database", "fail"}},
         {"key Devices\\Demo Camera was deleted, with its values (during stdcall, open-command, second-open", "put back each time"},
         {"could not be put back", "key Devices\\Demo Camera\\LensorDemoCapture was deleted"}, true},
        // A process of its own that outlives every handle.
        {"spawns_process", false, kDemoProtocol, {{"close", "fail"}},
         {"process(es) the module started still running after MSG_CLOSE_INTERFACE: rundll32.exe (process "}, {}},
        // Each thread's own exception, by its real code.
        {"thread_faults", false, kDemoProtocol, {{"threads", "fail"}},
         {"exception 0xE0C0DE01", "exception 0xE0C0DE02", "exception 0xE0C0DE03", "exception 0xE0C0DE04", "exception 0xE0C0DE05",
          "exception 0xE0C0DE06", "exception 0xE0C0DE07", "exception 0xE0C0DE08", "thread 8 of 8 threads at once"},
         {"exception 0x0 ", "an exception the certifier did not see"}, false},
        // A protocol of its own, sent the certifier's default block: its refusal first.
        {"own_protocol", false, "--open-command 0x400 --name-offset 32 --context-offset 4",
         {{"open-command", "fail"}, {"second-open", "skip"}, {"failed-open", "skip"}, {"unknown-message", "skip"},
          {"several-handles", "skip"}, {"threads", "skip"}, {"close", "skip"}},
         {"the module refused the open command's block: it answered 0xA002",
          "give the bytes of a block your module accepts with --open-block HEX",
          "not run: the module refused the open command's block (it answered 0xA002; see open-command)"},
         {"never read the device name"}, false},
        // The same given a block it accepts.
        {"own_protocol", false, "--open-command 0x400 --name-offset 32 --context-offset 4 --open-block 4C454E530000000024010000", {}, {}},
        // A plug-in that fills 64 fields of the 52 of its caps block.
        {"caps_overrun", true, "", {{"caps", "fail"}}, {"PMSG_QUERY_CAPS writes past the 208-byte caps block (first at byte 208, at qv_certify_caps_overrun.dll+0x"},
         {"ended the process"}, true},
    };
    auto arguments = [](const Case& c) {
        const std::string dll = std::string("qv_certify_") + c.fixture + ".dll";
        const std::string more = std::string(c.arguments) + " --timeout 60";
        return c.plugIn ? CertifyPlugIn(dll, more)
                        : "certify module \"" + ProgramFolder() + dll + "\" CertifyModuleEntryPoint " + more;
    };
    // The modules that touch nothing shared at once; the others one at a time.
    std::vector<std::unique_ptr<Started>> started;
    for (const Case& c : cases) started.push_back(c.plugIn || c.alone ? nullptr : std::make_unique<Started>(arguments(c)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        CAPTURE(std::string(c.fixture) + (c.plugIn ? " as a plug-in" : " as a module") + " " + c.arguments);
        Run run = started[i] ? started[i]->Finish() : Lensorctl(arguments(c));
        std::map<std::string, std::string> verdicts = Verdicts(run);
        CHECK(verdicts.size() == (c.plugIn ? std::size(kPlugInChecks) : std::size(kModuleChecks)));
        std::map<std::string, std::string> expected;
        for (const auto& [check, verdict] : verdicts) expected[check] = "pass";
        for (const Verdict& v : c.verdicts) expected[v.check] = v.verdict;
        for (const auto& [check, verdict] : verdicts) {
            CAPTURE(check);
            CHECK_MESSAGE(verdict == expected[check], run.output);
        }
        CHECK(run.exitCode == (c.verdicts.empty() ? 0u : 1u));
        for (const std::string& text : c.says) CHECK_MESSAGE(Contains(run, text), text << "\n" << run.output);
        for (const std::string& text : c.saysNot) CHECK_MESSAGE(!Contains(run, text), text << "\n" << run.output);
    }
    // What the modules wrote is put back; the processes they started are ended.
    CHECK(DatabaseInconsistencies().empty());
    DWORD flag = 0;
    std::string plugIn;
    CHECK((GetDword(demoDevice, "InstallFlag", &flag) && flag == registeredFlag));
    CHECK(GetString(demoDevice, "PlugIn", &plugIn));
    CHECK(plugIn.find("DemoStatus.dll") != std::string::npos);
    std::string module;
    CHECK(GetString(demoModule, "ModuleName", &module));
    CHECK(std::string(module.c_str()) == registeredModule);
    CHECK_FALSE(KeyExists(std::string(kRootPath) + "\\Devices\\Planted by module"));
    CHECK(RunningProcesses("rundll32.exe") == rundllBefore);
    Run list = Lensorctl("list");
    CHECK_MESSAGE(Contains(list, "1 device(s)"), list.output);
    DeleteDatabase();
}

TEST_CASE("doctor names a plug-in that writes past its caps block as certify does") {
    DeleteDatabase();
    InstallFile("[interface LensorDemoCapture]\nDeviceNameOffset = 4\nContextOffset = 260\nOpenCommand = 0x400\n"
                "[device Overrun Camera]\nPlugIn = qv_certify_caps_overrun.dll\n"
                "Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n");
    Run doctor = Lensorctl("doctor");
    CHECK(doctor.exitCode == 1);
    CHECK_MESSAGE(Contains(doctor, "qv_certify_caps_overrun.dll writes past the 208-byte caps block (first at byte 208, at qv_certify_caps_overrun.dll+0x"),
                  doctor.output);
    DeleteDatabase();
}
