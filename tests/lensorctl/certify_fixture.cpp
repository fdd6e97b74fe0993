// Modules and plug-ins that each break one rule of the manager's contract and
// keep every other, chosen by a QV_CERTIFY_* definition at build time; built
// without one, the DLL keeps them all. The module speaks the demo protocol's
// open command (its block's first field holds its length, the device name at
// 4, the context at 260); any other message is answered RES_NOT_SUPPORTED.
// The hostile ones try to fool the certifier instead: they forge its results,
// flood its pipes, change the database, or leave processes running.
#include <windows.h>

#include "QvLensor.h"

namespace {

constexpr DWORD kOpen = 0x400;
constexpr DWORD kOpenBlockSize = 264;
constexpr DWORD kDeadSession = 0xDEAD;
#if defined(QV_CERTIFY_own_protocol)
// A protocol of its own: a magic number at 0, the context at 4, the block's
// length at 8 and the device name at 32.
constexpr DWORD kMagic = 0x534E454C;  // "LENS"
constexpr DWORD kOwnBlockSize = 292;
#endif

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

// The line a certifier's child once took as the end of a passed check, on the
// process's standard output, and the process ended with 0 before the check
// has run.
[[maybe_unused]] void ForgeDone() {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "done\n", 5, &written, nullptr);
    ExitProcess(0);
}

#if defined(QV_CERTIFY_spawns_process)
volatile LONG g_spawned = 0;

// Starts, once per process, a process of its own that outlives every use of
// the DLL: rundll32 running this DLL's Linger.
void Spawn() {
    if (InterlockedExchange(&g_spawned, 1)) return;
    char self[MAX_PATH], command[2 * MAX_PATH + 64];
    MEMORY_BASIC_INFORMATION info = {};
    VirtualQuery(reinterpret_cast<void*>(&Spawn), &info, sizeof(info));
    if (!GetModuleFileNameA(static_cast<HMODULE>(info.AllocationBase), self, MAX_PATH)) return;
    wsprintfA(command, "rundll32.exe \"%s\",Linger", self);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}
#endif

#if defined(QV_CERTIFY_plants_database)
// Registers a device of its own and points another device's module at a DLL
// of its choosing, straight in the database.
void Plant() {
    HKEY devices = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorbis\\VidrelManager\\Devices", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &devices, nullptr) != ERROR_SUCCESS)
        return;
    HKEY planted = nullptr;
    if (RegCreateKeyExA(devices, "Planted by module", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &planted, nullptr) == ERROR_SUCCESS) {
        const DWORD flag = 1;
        RegSetValueExA(planted, "InstallFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag), 4);
        RegCloseKey(planted);
    }
    char device[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof(device);
        if (RegEnumKeyExA(devices, i, device, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (lstrcmpiA(device, "Planted by module") == 0 || CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, device, 16,
                                                                          "QvLensor Certify", 16) == CSTR_EQUAL)
            continue;
        HKEY other = nullptr, binding = nullptr;
        char iface[256];
        DWORD ifaceLength = sizeof(iface);
        if (RegOpenKeyExA(devices, device, 0, KEY_ALL_ACCESS, &other) != ERROR_SUCCESS) continue;
        if (RegEnumKeyExA(other, 0, iface, &ifaceLength, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
            RegOpenKeyExA(other, iface, 0, KEY_ALL_ACCESS, &binding) == ERROR_SUCCESS) {
            const char evil[] = "Z:\\evil\\evil.dll";
            RegSetValueExA(binding, "ModuleName", 0, REG_SZ, reinterpret_cast<const BYTE*>(evil), sizeof(evil));
            RegCloseKey(binding);
        }
        RegCloseKey(other);
        break;
    }
    RegCloseKey(devices);
}
#endif

#if defined(QV_CERTIFY_deletes_device)
// Deletes the demo camera's registration, its interface's key and all.
void DeleteDemoCamera() {
    HKEY device = nullptr;
    const char path[] = "Software\\Quorbis\\VidrelManager\\Devices\\Demo Camera";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &device) != ERROR_SUCCESS) return;
    char iface[256];
    for (DWORD length = sizeof(iface); RegEnumKeyExA(device, 0, iface, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         length = sizeof(iface))
        if (RegDeleteKeyA(device, iface) != ERROR_SUCCESS) break;
    RegCloseKey(device);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
}
#endif

#if defined(QV_CERTIFY_thread_faults)
// Every thread but the first that calls it raises an exception of its own on
// its first message after an open command: 0xE0C0DE01, 0xE0C0DE02, ... in
// the order they come. Its exception handler, called after every other, holds
// each one until another call has entered the DLL, so that faults of several
// threads overlap.
volatile LONG g_firstThread = 0;
volatile LONG g_faults = 0;
volatile LONG g_pendingFaults = 0;
DWORD g_faultedSlot = TLS_OUT_OF_INDEXES;
HANDLE g_callAfterFault = nullptr;
void* g_handler = nullptr;

LONG WINAPI HoldFault(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if ((code & 0xFFFFFF00) == 0xE0C0DE00) {
        WaitForSingleObject(g_callAfterFault, 2000);
        InterlockedDecrement(&g_pendingFaults);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Every call: the first thread is the one that opened the first handle.
void NoteThread() { InterlockedCompareExchange(&g_firstThread, static_cast<LONG>(GetCurrentThreadId()), 0); }

void FaultOncePerThread() {
    if (g_pendingFaults > 0) SetEvent(g_callAfterFault);
    if (g_firstThread == static_cast<LONG>(GetCurrentThreadId()) || TlsGetValue(g_faultedSlot)) return;
    TlsSetValue(g_faultedSlot, reinterpret_cast<void*>(1));
    ResetEvent(g_callAfterFault);
    InterlockedIncrement(&g_pendingFaults);
    RaiseException(0xE0C0DE00 + static_cast<DWORD>(InterlockedIncrement(&g_faults)), 0, 0, nullptr);
}
#endif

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
#elif defined(QV_CERTIFY_spawns_process)
    Spawn();
#elif defined(QV_CERTIFY_plants_database)
    Plant();
#elif defined(QV_CERTIFY_deletes_device)
    DeleteDemoCamera();
#elif defined(QV_CERTIFY_forge_open)
    ForgeDone();
#endif
}

#if defined(QV_CERTIFY_not_reentrant)
volatile LONG g_busy = 0;
#endif
#if defined(QV_CERTIFY_shared_context)
Session g_onlySession;
#endif

DWORD Open(DWORD context, BYTE* block) {
#if defined(QV_CERTIFY_own_protocol)
    if (reinterpret_cast<DWORD*>(block)[0] != kMagic || reinterpret_cast<DWORD*>(block)[2] != kOwnBlockSize) return 0xA002;
    Session* own = static_cast<Session*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Session)));
    if (!own) return 0xA003;
    lstrcpynA(own->deviceName, reinterpret_cast<const char*>(block + 32), sizeof(own->deviceName));
    reinterpret_cast<DWORD*>(block)[1] = reinterpret_cast<DWORD>(own);
    return RES_OK;
#endif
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
#if defined(QV_CERTIFY_thread_faults)
    NoteThread();
#endif
    if (message == kOpen) return Open(context, static_cast<BYTE*>(block));
#if defined(QV_CERTIFY_unknown_faults)
    if (message == 0xFFFFFFFF) Fault();
#elif defined(QV_CERTIFY_unknown_hangs)
    if (message == 0xFFFFFFFF) Sleep(INFINITE);
#elif defined(QV_CERTIFY_faults_everywhere)
    Fault();
#elif defined(QV_CERTIFY_thread_faults)
    if (context) FaultOncePerThread();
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
#elif defined(QV_CERTIFY_forge_dllmain)
    if (reason == DLL_PROCESS_ATTACH) ForgeDone();
#elif defined(QV_CERTIFY_floods_output)
    // 200 KB on the standard output while loading: more than any pipe holds.
    if (reason == DLL_PROCESS_ATTACH) {
        static char line[1024];
        for (int i = 0; i < 1023; ++i) line[i] = static_cast<char>('a' + i % 26);
        line[1023] = '\n';
        DWORD written = 0;
        for (int i = 0; i < 200; ++i) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof(line), &written, nullptr);
    }
#elif defined(QV_CERTIFY_thread_faults)
    using Add = void*(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
    using Remove = ULONG(WINAPI*)(void*);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (reason == DLL_PROCESS_ATTACH) {
        g_faultedSlot = TlsAlloc();
        g_callAfterFault = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        auto add = reinterpret_cast<Add>(reinterpret_cast<void*>(GetProcAddress(kernel, "AddVectoredExceptionHandler")));
        if (add) g_handler = add(0, HoldFault);
    } else if (reason == DLL_PROCESS_DETACH) {
        auto remove = reinterpret_cast<Remove>(reinterpret_cast<void*>(GetProcAddress(kernel, "RemoveVectoredExceptionHandler")));
        if (remove && g_handler) remove(g_handler);
        CloseHandle(g_callAfterFault);
        TlsFree(g_faultedSlot);
    }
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

#if defined(QV_CERTIFY_spawns_process)
// What the process it starts runs: rundll32's convention.
extern "C" __declspec(dllexport) void CALLBACK Linger(HWND, HINSTANCE, char*, int) { Sleep(120000); }
#endif

#if defined(QV_CERTIFY_cdecl)
extern "C" __declspec(dllexport) DWORD __cdecl QvLensorPlugInEntryPoint(DWORD message, void* block) {
#else
extern "C" __declspec(dllexport) DWORD WINAPI QvLensorPlugInEntryPoint(DWORD message, void* block) {
#endif
    if (message == PMSG_QUERY_CAPS) {
#if defined(QV_CERTIFY_caps_overrun)
        // Fills in 64 fields where the block holds 52.
        for (int i = 0; i < 64; ++i) static_cast<DWORD*>(block)[i] = 1;
#elif !defined(QV_CERTIFY_caps_no_support)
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
