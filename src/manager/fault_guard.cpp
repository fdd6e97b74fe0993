#include "manager/fault_guard.h"

#include <utility>

#include "manager/trace.h"

namespace fault_guard {

EXCEPTION_DISPOSITION __cdecl Handler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*) {
    // Unwinding passes (ours or another handler's) are let through.
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    GuardFrame* frame = static_cast<GuardFrame*>(establisher);
    frame->exceptionCode = record->ExceptionCode;
    frame->exceptionAddress = record->ExceptionAddress;
    // Let every frame registered above ours unwind; the chain head is then our
    // frame, which is taken off before the jump back to its recovery point.
    // A stack overflow leaves the handlers only what remains of the stack's
    // last page, too little for an unwinding pass on Wine: the frames above
    // ours are then dropped without one.
    if (record->ExceptionCode != EXCEPTION_STACK_OVERFLOW) RtlUnwind(frame, nullptr, record, nullptr);
    SetChainHead(frame->next);
    __builtin_longjmp(frame->resume, 1);
}

constexpr DWORD kPageSize = 4096;

// The system catches a stack overflow at the thread's guard page and lets the
// handlers run in the pages below it, which it commits without a guard; a
// second overflow on the thread would then find no guard page and end the
// process. Once the guard has resumed high up the stack again, the lowest
// read-write page of the stack becomes the guard page again, as the system had
// it, and the thread's stack limit is put above it, as the system keeps it.
// Where the stack has its guard page, or no such page is found (or PAGE_GUARD
// is not supported), nothing changes.
void RestoreStackGuardPage() {
    MEMORY_BASIC_INFORMATION region = {};
    BYTE* const here = reinterpret_cast<BYTE*>(&region);
    if (!VirtualQuery(here, &region, sizeof(region))) return;
    for (BYTE* page = static_cast<BYTE*>(region.AllocationBase); page < here; page += region.RegionSize) {
        if (!VirtualQuery(page, &region, sizeof(region))) return;
        if (region.State != MEM_COMMIT) continue;
        if (region.Protect & PAGE_GUARD) return;  // the stack has its guard page
        if (region.Protect != PAGE_READWRITE) continue;
        // Room for the frames of this call above the new guard page.
        if (page + 2 * kPageSize > here) return;
        DWORD old;
        if (!VirtualProtect(page, kPageSize, PAGE_READWRITE | PAGE_GUARD, &old)) return;
        BYTE* const limit = page + kPageSize;
        asm volatile("movl %0, %%fs:8" : : "r"(limit) : "memory");  // NT_TIB.StackLimit
        return;
    }
}

void ModuleAt(const void* address, char* path, DWORD size) {
    path[0] = '\0';
    MEMORY_BASIC_INFORMATION region = {};
    if (VirtualQuery(address, &region, sizeof(region)) && region.AllocationBase)
        GetModuleFileNameA(static_cast<HMODULE>(region.AllocationBase), path, size);
}

DWORD Caught(DWORD code, const void* address, DWORD result) {
    if (code == EXCEPTION_STACK_OVERFLOW) RestoreStackGuardPage();
    if (trace::On(trace::kErrors)) {
        const DWORD savedError = GetLastError();
        char module[MAX_PATH];
        ModuleAt(address, module, sizeof(module));
        QV_TRACE(kErrors, "exception 0x%08X at %p in \"%s\" caught: the call answers %R", code, address, module, result);
        SetLastError(savedError);
    }
    return result;
}

DWORD Recover(const GuardFrame& frame) { return Caught(frame.exceptionCode, frame.exceptionAddress, frame.faultResult); }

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
