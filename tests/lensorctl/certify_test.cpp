// lensorctl certify through the real library: the samples pass every check,
// each fixture that breaks one rule fails exactly the check of that rule, by
// name, and the scratch registration leaves the database as it was.
#include <map>
#include <memory>
#include <sstream>

#include "lensorctl/lensorctl_run.h"
#include "qvtest.h"

namespace {

const std::string kModuleChecks[] = {"export", "stdcall", "open-command", "second-open", "failed-open", "unknown-message",
                                     "several-handles", "threads", "close", "dllmain-manager", "dllmain-time"};
const std::string kPlugInChecks[] = {"export", "stdcall", "caps", "status", "release", "dllmain-manager", "dllmain-time"};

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

// Registers the demo camera through lensorctl, as a setup author would. The
// install file lies beside the DLLs it names, under a name that no other file
// has: several runs of this program, each of some of its cases, run at once.
void InstallDemo() {
    std::string path;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned n = 1; file == INVALID_HANDLE_VALUE; ++n) {
        path = ProgramFolder() + "certify-demo." + std::to_string(n) + ".ini";
        file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        REQUIRE((file != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_EXISTS));
    }
    const char text[] =
        "[interface LensorDemoCapture]\nDeviceNameOffset = 4\nContextOffset = 260\nOpenCommand = 0x400\n"
        "[device Demo Camera]\nPlugIn = DemoStatus.dll\nModule = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";
    DWORD written = 0;
    WriteFile(file, text, sizeof(text) - 1, &written, nullptr);
    CloseHandle(file);
    Run install = Lensorctl("install \"" + path + "\"");
    DeleteFileA(path.c_str());
    REQUIRE_MESSAGE(install.exitCode == 0, install.output);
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
        // The timeout is what a check takes at most: the fixture that hangs waits it out.
        const std::string timeout = std::string(c.fixture) == "unknown_hangs" ? "--timeout 3" : "--timeout 60";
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
        {"unknown_hangs", "unknown-message", "did not end within 3 s, while message 0xFFFFFFFF"},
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
