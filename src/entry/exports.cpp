// The library's two exports and its process attach and detach hook.
#include <new>

#include "entry/dispatch.h"
#include "manager/trace_messages.h"

namespace {

// Kept out of the entry point, so that the interface-message path has no
// frame of theirs to set up.
__attribute__((noinline)) DWORD RuntimeMessage(void* handle, DWORD message, void* parameter) {
    trace::MessageCall call(message, handle, parameter);
    return call.Done(DispatchRuntime(*g_context, message, handle, parameter));
}

__attribute__((noinline)) DWORD NoRuntimeMessage(DWORD message) {
    QV_TRACE(kErrors, "message 0x%x without a handle is no runtime message: RES_NOT_SUPPORTED", message);
    return RES_NOT_SUPPORTED;
}

}  // namespace

extern "C" DWORD WINAPI QvLensorEntryPoint(void* handle, DWORD message, void* parameter) {
    // Runtime codes ignore the handle (MSG_CLOSE_INTERFACE takes it as its argument).
    if (message - kRuntimeFirst <= kRuntimeLast - kRuntimeFirst) return RuntimeMessage(handle, message, parameter);
    if (!handle) return NoRuntimeMessage(message);
    return ForwardInterfaceMessage(handle, message, parameter);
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
        live_handles::Startup();
        if (!g_context) g_context = new (std::nothrow) ManagerContext();
        return g_context != nullptr;
    case DLL_PROCESS_DETACH:
        delete g_context;
        g_context = nullptr;
        live_handles::Shutdown();
        trace::Stop();
        return TRUE;
    default:
        return TRUE;
    }
}
