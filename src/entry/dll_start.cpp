// The library's entry point, in the place of the C runtime's DLL start-up.
// The library takes from the runtime neither atexit, thread-local data nor
// the runtime's own start-up work, so its start is the constructors of its
// globals and then DllMain. Without the runtime's start file the library has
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

}  // namespace

extern "C" __attribute__((used)) BOOL WINAPI DllStart(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_ATTACH) return DllMain(instance, reason, reserved);
    RunConstructors();
    if (DllMain(instance, reason, reserved)) return TRUE;
    // A start that failed gives back what it took, as the runtime's start-up
    // did: not every loader detaches a library whose attach failed.
    DllMain(instance, DLL_PROCESS_DETACH, reserved);
    return FALSE;
}
