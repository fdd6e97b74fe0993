// The Cameras Control Panel applet: CPlApplet for control.exe and the shell,
// and CamerasRunDll for `rundll32 Cameras.cpl,CamerasRunDll`.
#include <windows.h>
#include <commctrl.h>
#include <cpl.h>

#include "cameras_cpl/cameras_ids.h"
#include "cameras_cpl/cameras_window.h"

namespace {

// Set when the DLL is loaded and used by both entry points, as the icon and strings are resources
// of this module and not of the host program.
HINSTANCE g_instance = nullptr;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
        // DllMain does nothing for threads, so their attach and detach calls are switched off.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" LONG APIENTRY CPlApplet(HWND owner, UINT message, LPARAM lParam1, LPARAM lParam2) {
    switch (message) {
    case CPL_INIT:
        InitCommonControls();
        // Zero here would make the Control Panel give up on the applet.
        return TRUE;
    case CPL_GETCOUNT:
        return 1;
    case CPL_INQUIRE: {
        auto* info = reinterpret_cast<CPLINFO*>(lParam2);
        // Only resource identifiers are handed back; the caller loads the icon and strings itself.
        info->idIcon = IDI_CAMERA;
        info->idName = IDS_APPLET_NAME;
        info->idInfo = IDS_APPLET_INFO;
        info->lData = 0;
        return 0;
    }
    case CPL_NEWINQUIRE: {
        auto* info = reinterpret_cast<NEWCPLINFOA*>(lParam2);
        // Clears the fields not set below, so it must come before dwSize is filled in.
        ZeroMemory(info, sizeof(*info));
        info->dwSize = sizeof(*info);
        info->hIcon = LoadIconA(g_instance, MAKEINTRESOURCEA(IDI_CAMERA));
        // The buffers hold char, so sizeof is also the length in characters that LoadStringA
        // expects.
        LoadStringA(g_instance, IDS_APPLET_NAME, info->szName, sizeof(info->szName));
        LoadStringA(g_instance, IDS_APPLET_INFO, info->szInfo, sizeof(info->szInfo));
        return 0;
    }
    case CPL_DBLCLK:
        RunCamerasWindow(g_instance, owner);
        return 0;
    case CPL_STOP:
    case CPL_EXIT:
        return 0;
    default:
        (void)lParam1;
        return 0;
    }
}

extern "C" void CALLBACK CamerasRunDll(HWND owner, HINSTANCE, LPSTR, int) {
    // rundll32 sends no CPL_INIT, so the common controls have to be initialised on this path too.
    InitCommonControls();
    RunCamerasWindow(g_instance, owner);
}
