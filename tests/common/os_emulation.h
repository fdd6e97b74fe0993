// Behaviour that depends on the Windows family, tested under emulated Windows
// versions. The family is read once per process, so each version gets a
// process of its own: a test program runs a copy of itself as the child, with
// only one test case, under Wine's per-program version setting.
//
//   TEST_CASE("child: family" * doctest::skip()) {   // skipped in the parent's own run
//       CHECK(GetOsFamily() == ExpectedFor(EmulatedVersion()));
//   }
//   TEST_CASE("family under every version") {
//       for (const char* v : kEmulatedVersions) CHECK(RunEmulated(v, "child: family") == 0);
//   }
//
// Test case names given here must not hold commas (doctest's filters split
// at them).
//
// The whole suite may also run under one emulated version for the whole
// prefix (QV_WINE_VERSION). A test whose result differs by family then states
// it per family, for the family that its own process runs under:
//
//   CHECK(code == ByFamily<DWORD>{NOTIFY_DEVICE_REMOVED, NOTIFY_DEVICES_CHANGED, 0}.Running());
#pragma once

#include <windows.h>

#include <string>

// The versions under test (Wine's names).
constexpr const char* kEmulatedVersions[] = {"win95", "win98", "winme", "nt40", "win2k", "winxp"};

// Runs this program's test case `testCase` in a child that Wine shows Windows
// `version` (any name of Wine's: "win31", "win95", ... "win7"), waits for it
// at most `timeoutMs` and returns its exit code (0: the case passed). A child
// that does not end in time is ended and fails the calling test. The child's
// output goes to this program's output.
DWORD RunEmulated(const char* version, const char* testCase, DWORD timeoutMs = 60000);

// In a child: the version its parent asked for; empty in a program that was
// not started by RunEmulated.
std::string EmulatedVersion();

// The Windows families whose behaviour differs: how devices are followed,
// which broadcasts come, which errors the system reports.
enum class Family { kNt, kWindows95, kWindows98Me };

// The family of the version that this process sees (Wine's prefix-wide or
// per-program setting), read by the test itself from GetVersionExA.
Family RunningFamily();
const char* FamilyName(Family family);

// A value that differs by family, given for each; Running() is the one for
// the family this process runs under.
template <typename T>
struct ByFamily {
    T nt;
    T windows95;
    T windows98Me;

    const T& For(Family family) const {
        return family == Family::kNt ? nt : family == Family::kWindows95 ? windows95 : windows98Me;
    }
    const T& Running() const { return For(RunningFamily()); }
};

// What LoadLibrary reports for a DLL, or a DLL it needs, that is not there:
// ERROR_MOD_NOT_FOUND on the NT family, ERROR_DLL_NOT_FOUND on Windows 95,
// 98 and Me.
DWORD ModuleNotFoundError();
