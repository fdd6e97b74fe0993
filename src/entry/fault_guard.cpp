#include "entry/fault_guard.h"

#include <utility>

namespace fault_guard {

EXCEPTION_DISPOSITION __cdecl Handler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*) {
    // Unwinding passes (ours or another handler's) are let through.
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    GuardFrame* frame = static_cast<GuardFrame*>(establisher);
    // Let every frame registered above ours unwind; the chain head is then our
    // frame, which is taken off before the jump back to its recovery point.
    RtlUnwind(frame, nullptr, record, nullptr);
    SetChainHead(frame->next);
    __builtin_longjmp(frame->resume, 1);
}

}  // namespace fault_guard

namespace {

DWORD CallBody(GuardFrame& frame, void* a, DWORD b, void* c) {
    const auto* call = static_cast<const std::pair<GuardedBody, void*>*>(a);
    return call->first(frame, call->second, b, c);
}

}  // namespace

DWORD RunGuarded(GuardedBody body, void* a, DWORD b, void* c, DWORD faultResult) {
    const std::pair<GuardedBody, void*> call(body, a);
    return RunGuardedBody<CallBody>(const_cast<std::pair<GuardedBody, void*>*>(&call), b, c, faultResult);
}

GuardFrame* InnermostGuard() {
    GuardFrame* head = fault_guard::ChainHead();
    if (head == reinterpret_cast<GuardFrame*>(-1) || head == nullptr) return nullptr;
    return head->handler == reinterpret_cast<void*>(&fault_guard::Handler) ? head : nullptr;
}
