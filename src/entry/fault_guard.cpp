#include "entry/fault_guard.h"

namespace {

inline GuardFrame* ChainHead() {
    GuardFrame* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

inline void SetChainHead(GuardFrame* head) {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

EXCEPTION_DISPOSITION __cdecl GuardHandler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*) {
    // Unwinding passes (ours or another handler's) are let through.
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    GuardFrame* frame = static_cast<GuardFrame*>(establisher);
    // Let every frame registered above ours unwind; the chain head is then our
    // frame, which is taken off before the jump back into RunGuarded.
    RtlUnwind(frame, nullptr, record, nullptr);
    SetChainHead(frame->next);
    __builtin_longjmp(frame->resume, 1);
}

}  // namespace

__attribute__((noinline)) DWORD RunGuarded(GuardedBody body, void* a, DWORD b, void* c, DWORD faultResult) {
    GuardFrame frame;
    frame.handler = reinterpret_cast<void*>(&GuardHandler);
    frame.faultResult = faultResult;
    frame.next = ChainHead();
    if (__builtin_setjmp(frame.resume)) return frame.faultResult;
    SetChainHead(&frame);
    DWORD result = body(frame, a, b, c);
    SetChainHead(frame.next);
    return result;
}

GuardFrame* InnermostGuard() {
    GuardFrame* head = ChainHead();
    if (head == reinterpret_cast<GuardFrame*>(-1) || head == nullptr) return nullptr;
    return head->handler == reinterpret_cast<void*>(&GuardHandler) ? head : nullptr;
}
