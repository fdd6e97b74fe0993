// GetOsFamily under every emulated Windows version, one child process each
// (the family is read once per process).
#include "status/os_family.h"

#include "os_emulation.h"
#include "qvtest.h"

namespace {

struct FamilyCase {
    const char* version;
    DWORD major, minor, platform;  // what GetVersionExA reports under it
    DWORD family;
};
// The version numbers alone do not decide: 4.0 is OS_WIN95 on platform 1 but OS_NT4 on platform 2.
const FamilyCase kCases[] = {
    {"win31", 3, 10, 0, OS_OTHER},
    {"win95", 4, 0, 1, OS_WIN95},
    {"win98", 4, 10, 1, OS_WIN98},
    {"winme", 4, 90, 1, OS_WINME},
    {"nt351", 3, 51, 2, OS_OTHER},
    {"nt40", 4, 0, 2, OS_NT4},
    {"win2k", 5, 0, 2, OS_WIN2000},
    {"winxp", 5, 1, 2, OS_WINXP_OR_LATER},
    {"win2003", 5, 2, 2, OS_WINXP_OR_LATER},
    {"vista", 6, 0, 2, OS_WINXP_OR_LATER},
    {"win7", 6, 1, 2, OS_WINXP_OR_LATER},
};

const FamilyCase* CaseFor(const std::string& version) {
    for (const auto& c : kCases)
        if (version == c.version) return &c;
    return nullptr;
}

}  // namespace

// Skipped in a plain run, because it needs an emulated version; the case below starts it by name.
TEST_CASE("child: GetOsFamily" * doctest::skip()) {
    const FamilyCase* c = CaseFor(EmulatedVersion());
    REQUIRE_MESSAGE(c != nullptr, "no case for version '" << EmulatedVersion().c_str() << "'");
    OSVERSIONINFOA info = {};
    // GetVersionExA fails unless the structure's size is filled in first.
    info.dwOSVersionInfoSize = sizeof(info);
    REQUIRE(GetVersionExA(&info));
    // The emulation is checked before the family, so a wrong family below cannot come from a
    // wrongly reported version.
    REQUIRE(info.dwMajorVersion == c->major);
    REQUIRE(info.dwMinorVersion == c->minor);
    REQUIRE(info.dwPlatformId == c->platform);
    CHECK(GetOsFamily() == c->family);
    CHECK(GetOsFamily() == c->family);  // the cached answer
}

TEST_CASE("GetOsFamily classifies each Windows version") {
    // CHECK, not REQUIRE, so one failing version does not hide the others.
    for (const auto& c : kCases) CHECK(RunEmulated(c.version, "child: GetOsFamily") == 0);
}
