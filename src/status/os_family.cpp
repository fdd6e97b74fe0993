// The Windows family the library runs on, read once per process.
#include "status/os_family.h"

namespace {

// Both 0 when the library is loaded; once valid, the family never changes.
volatile DWORD g_family = OS_OTHER;
volatile LONG g_familyValid = 0;

DWORD Classify(DWORD major, DWORD minor, DWORD platform) {
    if (major == 4) {
        if (platform == VER_PLATFORM_WIN32_WINDOWS) {
            if (minor < 10) return OS_WIN95;
            if (minor < 90) return OS_WIN98;
            return OS_WINME;
        }
        if (platform == VER_PLATFORM_WIN32_NT) return OS_NT4;
        return OS_OTHER;
    }
    if (major == 5 && minor == 0) return platform == VER_PLATFORM_WIN32_NT ? OS_WIN2000 : OS_OTHER;
    if (major >= 5) return platform == VER_PLATFORM_WIN32_NT ? OS_WINXP_OR_LATER : OS_OTHER;
    return OS_OTHER;
}

}  // namespace

DWORD GetOsFamily() {
    if (g_familyValid) return g_family;
    static_assert(sizeof(OSVERSIONINFOA) == 148, "the version record of every Windows");
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    // A failed read is not cached: the next call reads again.
    if (!GetVersionExA(&info)) return OS_OTHER;
    DWORD family = Classify(info.dwMajorVersion, info.dwMinorVersion, info.dwPlatformId);
    g_family = family;
    g_familyValid = 1;
    return family;
}
