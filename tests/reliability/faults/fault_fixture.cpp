// The fault fixtures: an interface module (QV_FAULT_MODULE), a status
// plug-in (QV_FAULT_PLUGIN) and a DLL that is both and faults in its DllMain
// (QV_FAULT_DLLMAIN), each raising the fault it is told to. Nothing
// here is a GCC throw: every fault is a processor fault or RaiseException.
#include <windows.h>
#include <stdlib.h>

#include "QvLensor.h"
#include "fault_kinds.h"

namespace {

volatile DWORD g_zero = 0;
DWORD* volatile g_unmapped = reinterpret_cast<DWORD*>(0x10);

// Deep enough to pass any stack, and never a loop: each frame keeps a word
// alive across the call. The frames are small, as in most runaway recursion,
// so the overflow meets the guard page at the top of its page. (A frame of
// hundreds of bytes may meet it near the page's bottom, which leaves Wine's
// exception dispatcher too little stack: the process ends before any
// handler runs, whatever the handler does.)
DWORD Recurse(DWORD depth) {
    volatile DWORD frame = depth;
    if (depth == 0xFFFFFFFFu) return 0;
    return Recurse(depth + 1) + frame;
}

void Fault(DWORD kind) {
    switch (kind) {
    case kAccessViolation: *g_unmapped = 1; break;
    case kDivideByZero: g_zero = 100 / g_zero; break;
    case kStackOverflow: g_zero = Recurse(0); break;
    case kRaiseContinuable: RaiseException(0xE0FA0017, 0, 0, nullptr); break;
    case kRaiseNoncontinuable: {
        const ULONG_PTR arguments[2] = {1, 2};
        RaiseException(0xC0FA0018, EXCEPTION_NONCONTINUABLE, 2, arguments);
        break;
    }
    case kMsvcThrow: RaiseMsvcThrow(); break;
    default: break;
    }
}

}  // namespace

#if defined(QV_FAULT_MODULE) || defined(QV_FAULT_DLLMAIN)

namespace {

// What a context names: one state per successful open command, reused in turn.
struct State {
    DWORD serial;
    DWORD* calls;  // follows the state on every ping
};
constexpr DWORD kStates = 16;
State g_states[kStates];
volatile LONG g_serial = 0;
DWORD g_calls = 0;

DWORD Open(FaultOpenBlock* block) {
    Fault(block->header);
    if (block->header == kGarbageContext) {
        block->context = 0xBAD0C0DE;
        return 0;
    }
    const DWORD serial = static_cast<DWORD>(InterlockedIncrement(&g_serial));
    State& state = g_states[serial % kStates];
    state.serial = serial;
    state.calls = &g_calls;
    block->context = reinterpret_cast<DWORD>(&state);
    return 0;
}

DWORD Ping(DWORD context, FaultPing* ping) {
    if (context == 0) return kPingNoContext;
    State* state = reinterpret_cast<State*>(context);
    ping->calls = ++*state->calls;
    ping->serial = state->serial;
    return kPingAnswer;
}

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI FaultEntry(DWORD context, DWORD message, void* block) {
    if (message == kFaultOpen) return Open(static_cast<FaultOpenBlock*>(block));
    if (message == kFaultPing) return Ping(context, static_cast<FaultPing*>(block));
    if (message == kFaultScribble) {
        reinterpret_cast<State*>(context)->calls = reinterpret_cast<DWORD*>(0xBAD0BEEF);
        return 0;
    }
    if (message > kFaultMessageBase && message < kFaultMessageBase + kFaultKindCount) {
        Fault(message - kFaultMessageBase);
        return 0;
    }
    return 1;
}

#endif

#if defined(QV_FAULT_PLUGIN) || defined(QV_FAULT_DLLMAIN)

namespace {

void FaultIfAsked(DWORD message) {
    char text[32];
    const DWORD length = GetEnvironmentVariableA(kPlugInFaultVariable, text, sizeof(text));
    if (length == 0 || length >= sizeof(text)) return;
    char* rest = nullptr;
    const DWORD kind = strtoul(text, &rest, 10);
    if (strtoul(rest, nullptr, 10) == message) Fault(kind);
}

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI QvLensorPlugInEntryPoint(DWORD message, void* block) {
    FaultIfAsked(message);
    if (message == PMSG_QUERY_CAPS) {
        static_cast<PlugInCapsBlock*>(block)->fields[PLUGIN_STATUS_SUPPORT_FIELD] = 1;
        return 0;
    }
    if (message == PMSG_QUERY_STATUS) {
        static_cast<DeviceStatusRecord*>(block)->status = kPlugInStatus;
        return 0;
    }
    return 1;
}

#endif

#if defined(QV_FAULT_DLLMAIN)
// The fault chosen by kDllMainFaultVariable, raised while the loader attaches
// the DLL, before the manager can call it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    char text[16];
    const DWORD length = GetEnvironmentVariableA(kDllMainFaultVariable, text, sizeof(text));
    if (length != 0 && length < sizeof(text)) Fault(strtoul(text, nullptr, 10));
    return TRUE;
}
#endif

#if !defined(QV_FAULT_MODULE) && !defined(QV_FAULT_PLUGIN) && !defined(QV_FAULT_DLLMAIN)
#error "which fixture?"
#endif
