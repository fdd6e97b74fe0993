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
//
// The rule of every guarded body: the guard resumes past the frames it
// leaves, so no destructor of theirs runs and nothing they took is given
// back. A guarded body therefore only calls foreign code or touches the
// caller's memory; it owns nothing (no key, no lock, no heap block, no owner
// of any kind) and allocates nothing. Whatever the call needs is taken
// before the guard and released after it. The library's guarded bodies are
// these alone, one for each kind of foreign code:
//   - a module's entry point: the interface-message path's own record
//     (entry/interface_path.S), around the module's call and the open
//     command's copies into and out of the caller's block;
//   - a module's unload code (FreeLibrary): guarded::UnloadModule;
//   - a status plug-in's entry point: guarded::CallPlugIn;
//   - the caller's memory: guarded::CopyCallerMemory (manager/caller_memory.h).
// (manager/guarded_calls.h.) A module's or plug-in's DllMain at its load is
// run by the loader, which catches what it raises.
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
    // The code of the exception caught, and where it was raised, written by
    // the handler.
    DWORD exceptionCode;
    void* exceptionAddress;
};

using GuardedBody = DWORD (*)(GuardFrame& frame, void* a, DWORD b, void* c);

namespace fault_guard {

// The handler of every guard frame: takes every exception, unwinds the frames
// above its own and resumes at the frame's recovery point.
EXCEPTION_DISPOSITION __cdecl Handler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*);

// The recovery point's work once the handler has jumped back: answers the
// frame's fault result, after giving the thread's stack its guard page back
// when the exception was a stack overflow.
DWORD Recover(const GuardFrame& frame);

// What every guard does once it has resumed high on the stack after catching
// exception `code` raised at `address`: gives the stack its guard page back
// after an overflow, writes the trace's line, and answers `result`.
DWORD Caught(DWORD code, const void* address, DWORD result);

// The file of the DLL whose image holds `address`, into `path`; empty when
// none does.
void ModuleAt(const void* address, char* path, DWORD size);

// Makes the lowest read-write page of the calling thread's stack its guard
// page again when a stack overflow left the stack without one; nothing when
// it has one. Recover calls it after an overflow; so does whoever sees a DLL
// fail to load, since the loader catches what a DLL's entry function raises,
// a stack overflow included, without giving the guard page back.
void RestoreStackGuardPage();

inline GuardFrame* ChainHead() {
    GuardFrame* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

inline void SetChainHead(GuardFrame* head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

}  // namespace fault_guard

// Runs Body(frame, a, b, c) under a guard frame, with the body compiled into
// the guarding function itself. Returns what the body returned, or the frame's fault result
// if an exception escaped it. A function that sets a recovery point cannot
// be inlined, so each body gets one such function of its own.
// Thread-safe: the frame lives on the caller's stack and chain.
template <GuardedBody Body>
__attribute__((noinline)) DWORD RunGuardedBody(void* a, DWORD b, void* c, DWORD faultResult) {
    GuardFrame frame;
    frame.handler = reinterpret_cast<void*>(&fault_guard::Handler);
    frame.faultResult = faultResult;
    frame.next = fault_guard::ChainHead();
    if (__builtin_setjmp(frame.resume)) return fault_guard::Recover(frame);
    fault_guard::SetChainHead(&frame);
    const DWORD result = Body(frame, a, b, c);
    fault_guard::SetChainHead(frame.next);
    return result;
}

// The same for a body known only at run time.
DWORD RunGuarded(GuardedBody body, void* a, DWORD b, void* c, DWORD faultResult);

// The innermost guard frame of this thread, when the head of the thread's
// exception chain is one of ours; null otherwise.
GuardFrame* InnermostGuard();
