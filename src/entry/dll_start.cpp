// The library's entry point, in the place of the C runtime's DLL start-up.
// The library takes from the runtime neither thread-local data nor the
// runtime's own start-up work, so its start is the constructors of its
// globals and then DllMain, and its end DllMain and then the destructors of
// its globals (which the compiler hands to atexit: the library keeps that
// table itself, for its own unloading). Without the runtime's start file the library has
// no TLS directory, which the loader would serve at every load, and writes
// none of the runtime's variables (their pages stay shared with the file).
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

// The linker's list of the constructors of globals: a -1 word, the
// constructors, and a 0 word.
extern "C" void (*__CTOR_LIST__[])();

namespace {

// In the order GCC's own start-up runs them: the last of the list first.
void RunConstructors() {
    unsigned count = 1;
    while (__CTOR_LIST__[count]) ++count;
    while (--count > 0) __CTOR_LIST__[count]();
}

// The destructors of the library's globals, registered by their
// constructors during the attach (under the loader's lock: one thread). The
// link reads this line and fails when the library could register more.
constexpr unsigned kMostDestructors = 16;
void (*g_destructors[kMostDestructors])();
unsigned g_destructorCount = 0;
bool g_destructorLost = false;  // one that did not fit: the attach fails

// The last constructed first, as the runtime does.
void RunDestructors() {
    while (g_destructorCount > 0) g_destructors[--g_destructorCount]();
}

}  // namespace

// Taken by the compiler's code for the globals with destructors. A library
// that outgrew the table fails its attach; the link fails first, since it
// counts the calls of this function in the image
// (cmake/check_destructors.cmake), which is why none may be inlined.
extern "C" __attribute__((used, noipa)) int atexit(void (*destructor)()) {
    if (g_destructorCount == kMostDestructors) {
        g_destructorLost = true;
        return -1;
    }
    g_destructors[g_destructorCount++] = destructor;
    return 0;
}

extern "C" __attribute__((used)) BOOL WINAPI DllStart(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        const BOOL detached = DllMain(instance, reason, reserved);
        RunDestructors();
        return detached;
    }
    if (reason != DLL_PROCESS_ATTACH) return DllMain(instance, reason, reserved);
    RunConstructors();
    if (g_destructorLost) {
        RunDestructors();
        return FALSE;
    }
    if (DllMain(instance, reason, reserved)) return TRUE;
    // A start that failed gives back what it took, as the runtime's start-up
    // did: not every loader detaches a library whose attach failed.
    DllMain(instance, DLL_PROCESS_DETACH, reserved);
    RunDestructors();
    return FALSE;
}
