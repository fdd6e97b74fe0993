// Modules and plug-ins that each break one rule of the manager's contract and
// keep every other, chosen by a QV_CERTIFY_* definition at build time; built
// without one, the DLL keeps them all. The module speaks the demo protocol's
// open command (its block's first field holds its length, the device name at
// 4, the context at 260); any other message is answered RES_NOT_SUPPORTED.
#include <windows.h>

#include "QvLensor.h"

namespace {

constexpr DWORD kOpen = 0x400;
constexpr DWORD kOpenBlockSize = 264;
constexpr DWORD kDeadSession = 0xDEAD;

struct Session {
    char deviceName[QV_DEVICE_NAME_LEN];
    DWORD state;
};

// An address the compiler cannot see through: a real access violation.
[[maybe_unused]] void Fault() {
    static volatile DWORD* volatile unmapped = reinterpret_cast<DWORD*>(0x10);
    *unmapped = 1;
}

#if defined(QV_CERTIFY_leaks_thread)
DWORD WINAPI Linger(void*) {
    Sleep(INFINITE);
    return 0;
}
#endif

// Takes one more reference to this DLL, which nothing gives back.
[[maybe_unused]] void KeepSelf() {
    char path[MAX_PATH];
    HMODULE self = nullptr;
    MEMORY_BASIC_INFORMATION info = {};
    VirtualQuery(reinterpret_cast<void*>(&KeepSelf), &info, sizeof(info));
    self = static_cast<HMODULE>(info.AllocationBase);
    if (GetModuleFileNameA(self, path, MAX_PATH)) LoadLibraryA(path);
}

// What the DLL leaves behind each time it is used, if anything.
void Leave() {
#if defined(QV_CERTIFY_leaks_handle)
    CreateEventA(nullptr, TRUE, FALSE, nullptr);
#elif defined(QV_CERTIFY_leaks_window)
    CreateWindowExA(0, "STATIC", "left behind", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
#elif defined(QV_CERTIFY_leaks_thread)
    KeepSelf();  // so that the thread outlives MSG_CLOSE_INTERFACE without crashing
    CloseHandle(CreateThread(nullptr, 0, Linger, nullptr, 0, nullptr));
#elif defined(QV_CERTIFY_keeps_itself)
    KeepSelf();
#endif
}

#if defined(QV_CERTIFY_not_reentrant)
volatile LONG g_busy = 0;
#endif
#if defined(QV_CERTIFY_shared_context)
Session g_onlySession;
#endif

DWORD Open(DWORD context, BYTE* block) {
    if (*reinterpret_cast<DWORD*>(block) != kOpenBlockSize) {
#if defined(QV_CERTIFY_failed_open_frees)
        // Gives up the session it was opened with, though the manager keeps it.
        if (context) reinterpret_cast<Session*>(context)->state = kDeadSession;
#endif
        return 0x7002;
    }
#if defined(QV_CERTIFY_second_open_no_context)
    if (context) return RES_OK;  // claims success, leaves the context field as it was
#endif
#if defined(QV_CERTIFY_shared_context)
    Session* session = &g_onlySession;
#else
    Session* session = static_cast<Session*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Session)));
    if (!session) return 0x7002;
#endif
#if !defined(QV_CERTIFY_ignores_name)
    lstrcpynA(session->deviceName, reinterpret_cast<const char*>(block + 4), sizeof(session->deviceName));
#endif
    *reinterpret_cast<DWORD*>(block + 260) = reinterpret_cast<DWORD>(session);
    (void)context;
    return RES_OK;
}

DWORD Answer(DWORD context, DWORD message, void* block) {
    if (message == kOpen) return Open(context, static_cast<BYTE*>(block));
#if defined(QV_CERTIFY_unknown_faults)
    if (message == 0xFFFFFFFF) Fault();
#elif defined(QV_CERTIFY_unknown_hangs)
    if (message == 0xFFFFFFFF) Sleep(INFINITE);
#endif
    if (context && reinterpret_cast<Session*>(context)->state == kDeadSession) Fault();
    return RES_NOT_SUPPORTED;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
#if defined(QV_CERTIFY_calls_manager)
    if (reason == DLL_PROCESS_ATTACH) {
        using Entry = DWORD(WINAPI*)(void*, DWORD, void*);
        HMODULE manager = GetModuleHandleA("QvLensor.dll");
        auto entry = manager ? reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(manager, "QvLensorEntryPoint"))) : nullptr;
        DWORD version = 0;
        if (entry) entry(nullptr, MSG_GET_VERSION, &version);
    }
#elif defined(QV_CERTIFY_slow_unload)
    if (reason == DLL_PROCESS_DETACH) Sleep(2200);
#else
    (void)reason;
#endif
    return TRUE;
}

#if defined(QV_CERTIFY_cdecl)
extern "C" __declspec(dllexport) DWORD __cdecl CertifyModuleEntryPoint(DWORD context, DWORD message, void* block) {
#else
extern "C" __declspec(dllexport) DWORD WINAPI CertifyModuleEntryPoint(DWORD context, DWORD message, void* block) {
#endif
#if defined(QV_CERTIFY_not_reentrant)
    // State of its own, used as if no second call could come while one runs.
    if (InterlockedExchange(&g_busy, 1)) Fault();
    Sleep(1);
    DWORD result = Answer(context, message, block);
    g_busy = 0;
    if (message == kOpen) Leave();
    return result;
#else
    DWORD result = Answer(context, message, block);
    if (message == kOpen) Leave();
    return result;
#endif
}

#if defined(QV_CERTIFY_cdecl)
extern "C" __declspec(dllexport) DWORD __cdecl QvLensorPlugInEntryPoint(DWORD message, void* block) {
#else
extern "C" __declspec(dllexport) DWORD WINAPI QvLensorPlugInEntryPoint(DWORD message, void* block) {
#endif
    if (message == PMSG_QUERY_CAPS) {
#if !defined(QV_CERTIFY_caps_no_support)
        static_cast<PlugInCapsBlock*>(block)->fields[PLUGIN_STATUS_SUPPORT_FIELD] = 1;
#endif
        return 0;
    }
    if (message == PMSG_QUERY_STATUS) {
        auto* record = static_cast<DeviceStatusRecord*>(block);
#if defined(QV_CERTIFY_status_case)
        // Knows its device by one spelling only.
        record->status = record->deviceName[0] >= 'A' && record->deviceName[0] <= 'Z' ? 1 : 0;
#else
        record->status = 1;
#endif
        Leave();
        return 0;
    }
    return 1;
}
