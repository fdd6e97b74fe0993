// A module that faults in its DLL_PROCESS_DETACH: the release of its last
// reference runs foreign code that faults. Its entry point answers RES_OK.
#include <windows.h>

extern "C" __declspec(dllexport) DWORD WINAPI CameraEntry(DWORD, DWORD, void*) { return 0; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) *static_cast<volatile DWORD*>(nullptr) = 1;
    return TRUE;
}
