// The library's two exports and its process attach and detach hook.
#include <new>

#include "entry/dispatch.h"
#include "entry/live_handles.h"

// QvLensorEntryPoint itself is interface_path.S: it forwards the interface
// messages and leaves the runtime codes (0x101..0x10D) here, with its own
// arguments. Runtime codes ignore the handle (MSG_CLOSE_INTERFACE takes it
// as its argument).
extern "C" DWORD WINAPI RuntimeMessage(void* handle, DWORD message, void* parameter) {
    return DispatchRuntime(*g_context, message, handle, parameter);
}

extern "C" DWORD WINAPI QvLensorInstallEntryPoint(DWORD message, void* parameter) {
    if (message - kInstallFirst <= kInstallLast - kInstallFirst)
        return DispatchInstall(*g_context, message, parameter);
    return RES_NOT_SUPPORTED;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        g_instance = instance;
        live_handles::Startup();
        if (!g_context) g_context = new (std::nothrow) ManagerContext();
        return g_context != nullptr;
    case DLL_PROCESS_DETACH:
        delete g_context;
        g_context = nullptr;
        live_handles::Shutdown();
        return TRUE;
    default:
        return TRUE;
    }
}
