// The library's two exports and its process attach and detach hook.
#include <new>

#include "entry/dispatch.h"
#include "manager/trace_messages.h"

extern "C" DWORD WINAPI QvLensorEntryPoint(void* handle, DWORD message, void* parameter) {
    // Runtime codes ignore the handle (MSG_CLOSE_INTERFACE takes it as its argument).
    if (message - kRuntimeFirst <= kRuntimeLast - kRuntimeFirst) {
        trace::MessageCall call(message, handle, parameter);
        return call.Done(DispatchRuntime(*g_context, message, handle, parameter));
    }
    if (!handle) {
        QV_TRACE(kErrors, "message 0x%x without a handle is no runtime message: RES_NOT_SUPPORTED", message);
        return RES_NOT_SUPPORTED;
    }
    const DWORD result = ForwardInterfaceMessage(handle, message, parameter);
    if (trace::On(trace::kMessages)) trace::InterfaceMessage(handle, message, parameter, result);
    return result;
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
        g_instance = instance;
        trace::Start(instance);
        if (!g_context) g_context = new (std::nothrow) ManagerContext();
        return g_context != nullptr;
    case DLL_PROCESS_DETACH:
        delete g_context;
        g_context = nullptr;
        trace::Stop();
        return TRUE;
    default:
        return TRUE;
    }
}
