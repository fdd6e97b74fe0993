// The library's two exports and its process attach and detach hook.
#include <new>

#include "entry/dispatch.h"
#include "manager/on_demand_imports.h"
#include "manager/trace_messages.h"

// QvLensorEntryPoint itself is interface_path.S: it forwards the interface
// messages and leaves the rest here, with its own arguments: the runtime
// codes (0x101..0x10D), which ignore the handle (MSG_CLOSE_INTERFACE takes it
// as its argument), and any other code without a handle.
extern "C" DWORD WINAPI RuntimeMessage(void* handle, DWORD message, void* parameter) {
    trace::MessageCall call(message, handle, parameter);
    return call.Done(DispatchRuntime(*g_context, message, handle, parameter));
}

extern "C" DWORD WINAPI NoRuntimeMessage(void*, DWORD message, void*) {
    QV_TRACE(kErrors, "message 0x%x without a handle is no runtime message: RES_NOT_SUPPORTED", message);
    return RES_NOT_SUPPORTED;
}

extern "C" DWORD WINAPI QvLensorInstallEntryPoint(DWORD message, void* parameter) {
    if (message - kInstallFirst <= kInstallLast - kInstallFirst) {
        trace::MessageCall call(message, nullptr, parameter);
        return call.Done(DispatchInstall(*g_context, message, parameter));
    }
    QV_TRACE(kErrors, "message 0x%x is no install message: RES_NOT_SUPPORTED", message);
    return RES_NOT_SUPPORTED;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        trace::Start(instance);
        if (!g_context) g_context = new (std::nothrow) ManagerContext(instance);
        return g_context != nullptr;
    case DLL_PROCESS_DETACH:
        delete g_context;
        g_context = nullptr;
        on_demand::Release();
        trace::Stop();
        return TRUE;
    default:
        return TRUE;
    }
}
