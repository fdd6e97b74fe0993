// A DLL that loads but exports no module entry point under the name the
// tests register ("CameraEntry").
#include <windows.h>

extern "C" __declspec(dllexport) DWORD WINAPI SomethingElse(DWORD, DWORD, void*) { return 0; }
