#include "os_emulation.h"

#include "child_process.h"
#include "qvtest.h"

namespace {

constexpr char kVersionVariable[] = "QV_EMULATED_VERSION";
constexpr char kAppDefaults[] = "Software\\Wine\\AppDefaults\\";

// A copy of this program under its own name, so that the version setting
// never reaches this program itself; removed with its setting. The name is
// one no other copy has: several runs of one program (each of some of its
// cases, in a Wine prefix of its own) may emulate one version at once.
class EmulatedCopy {
public:
    explicit EmulatedCopy(const char* version) {
        std::string self = ProgramPath();
        std::string stem = self.substr(0, self.size() - 4);  // without ".exe"
        for (unsigned n = 1;; ++n) {
            path_ = stem + "." + version + "." + std::to_string(n) + ".exe";
            if (CopyFileA(self.c_str(), path_.c_str(), TRUE)) break;
            const DWORD error = GetLastError();
            REQUIRE_MESSAGE((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS),
                            "cannot copy to " << path_.c_str() << ": " << error);
        }
        name_ = path_.substr(path_.find_last_of('\\') + 1);
        HKEY key = nullptr;
        REQUIRE(RegCreateKeyExA(HKEY_CURRENT_USER, (kAppDefaults + name_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr) == ERROR_SUCCESS);
        LONG set = RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                                  static_cast<DWORD>(lstrlenA(version) + 1));
        RegCloseKey(key);
        REQUIRE(set == ERROR_SUCCESS);
    }
    ~EmulatedCopy() {
        RegDeleteKeyA(HKEY_CURRENT_USER, (kAppDefaults + name_).c_str());
        DeleteFileA(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string name_;
};

}  // namespace

DWORD RunEmulated(const char* version, const char* testCase, DWORD timeoutMs) {
    CAPTURE(version);
    CAPTURE(testCase);
    // Must outlive the child, since its destructor deletes the file and the setting that the child
    // runs with.
    EmulatedCopy copy(version);
    ChildOptions options;
    options.environment = {{kVersionVariable, version}};
    const ChildRun run = RunChild(TestCaseCommand(testCase, copy.path()), timeoutMs, options);
    // FAIL_CHECK records the failure without leaving the function, so the exit code is still
    // returned.
    if (!run.ended) FAIL_CHECK("the child did not end within " << timeoutMs << " ms");
    return run.exitCode;
}

std::string EmulatedVersion() {
    char value[32];
    DWORD length = GetEnvironmentVariableA(kVersionVariable, value, sizeof(value));
    if (length == 0 || length >= sizeof(value)) return std::string();
    return std::string(value, length);
}

Family RunningFamily() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    REQUIRE(GetVersionExA(&version));
    if (version.dwPlatformId != VER_PLATFORM_WIN32_WINDOWS) return Family::kNt;
    // Windows 95 reports minor version 0, Windows 98 reports 10 and Me reports 90, so 10 is the
    // dividing line.
    return version.dwMinorVersion < 10 ? Family::kWindows95 : Family::kWindows98Me;
}

const char* FamilyName(Family family) {
    return ByFamily<const char*>{"the NT family", "Windows 95", "Windows 98 and Me"}.For(family);
}

DWORD ModuleNotFoundError() { return ByFamily<DWORD>{ERROR_MOD_NOT_FOUND, ERROR_DLL_NOT_FOUND, ERROR_DLL_NOT_FOUND}.Running(); }
