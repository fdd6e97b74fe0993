// The fault guard: frame-based x86 structured exception handling for the
// places where the manager runs on a caller's handle or in foreign code.
//
// GCC has no __try/__except. RunGuarded pushes a registration record on the
// thread's FS:[0] chain whose handler accepts every exception (processor
// faults, RaiseException with any code, a C++ throw of a module built with
// Microsoft's compiler), unwinds the frames registered above it and resumes at
// the guard's recovery point, which answers the frame's fault result. FS:[0]
// is restored on every path.
//
// A C++ throw compiled by our GCC unwinds with DWARF-2 tables and never
// becomes a structured exception: nothing that runs under a guard may let one
// escape (the library is built without exceptions).
#pragma once

#include <windows.h>

struct GuardFrame {
    // The registration record as the system walks it: next record, handler.
    GuardFrame* next;
    void* handler;
    // Where the handler resumes: frame pointer, recovery label, stack pointer.
    void* resume[5];
    // What RunGuarded answers when an exception is caught. The guarded body
    // may change it as it goes, so that one frame tells apart the phases of
    // its work (a fault in the module's call from a fault in the handle test).
    volatile DWORD faultResult;
};

using GuardedBody = DWORD (*)(GuardFrame& frame, void* a, DWORD b, void* c);

// Runs body(frame, a, b, c) under a guard frame. Returns what the body
// returned, or the frame's fault result if an exception escaped it.
// Thread-safe: the frame lives on the caller's stack and chain.
DWORD RunGuarded(GuardedBody body, void* a, DWORD b, void* c, DWORD faultResult);

// The innermost guard frame of this thread, when the head of the thread's
// exception chain is one of ours; null otherwise.
GuardFrame* InnermostGuard();
