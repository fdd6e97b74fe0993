// A DLL that faults in its detach at process exit: what the loader would
// swallow unseen, to show that the unload test's children report it.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) *static_cast<volatile DWORD*>(nullptr) = 1;
    return TRUE;
}
