// A module whose entry points fault: an access violation, RaiseException with
// a code of its own, a C++ throw the way Microsoft's compiler raises it, and
// an access violation with every register its caller keeps overwritten.
// Nothing here is a GCC throw.
#include "camera_module.h"

namespace {

volatile LONG g_opened = 0;

void AccessViolation() { *static_cast<volatile DWORD*>(nullptr) = 1; }

void Raise() { RaiseException(0xE0C0FFEE, 0, 0, nullptr); }

// Whoever catches this fault finds EBX, ESI, EDI and EBP as the module left
// them, not as its caller had them.
void ClobberingAccessViolation() {
    asm volatile("movl $0xBAD0001B, %%ebx\n"
                 "movl $0xBAD0005E, %%esi\n"
                 "movl $0xBAD000D1, %%edi\n"
                 "movl $0xBAD000BE, %%ebp\n"
                 "movl $1, 0\n" ::: "ebx", "esi", "edi", "memory");
}

DWORD Serve(void (*fault)(), DWORD context, DWORD message, void* block) {
    if (message == kFaultNow) {
        fault();
        return 0;
    }
    if (message != kCameraOpen) return context;
    CameraOpenBlock* open = static_cast<CameraOpenBlock*>(block);
    open->context = kFaultModuleContext + static_cast<DWORD>(InterlockedIncrement(&g_opened));
    if (open->header != 0) fault();
    return 0;
}

}  // namespace

extern "C" {
__declspec(dllexport) DWORD WINAPI FaultAccessViolation(DWORD context, DWORD message, void* block) {
    return Serve(AccessViolation, context, message, block);
}
__declspec(dllexport) DWORD WINAPI FaultRaise(DWORD context, DWORD message, void* block) {
    return Serve(Raise, context, message, block);
}
__declspec(dllexport) DWORD WINAPI FaultMsvcThrow(DWORD context, DWORD message, void* block) {
    return Serve(RaiseMsvcThrow, context, message, block);
}
__declspec(dllexport) DWORD WINAPI FaultClobbering(DWORD context, DWORD message, void* block) {
    return Serve(ClobberingAccessViolation, context, message, block);
}
}
