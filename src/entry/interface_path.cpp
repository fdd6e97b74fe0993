// What the hand-written interface-message path (interface_path.S) calls out
// of line: the rest of the live-handle window, the open command's steps, the
// way out of a record with more to do, the report of a module that broke the
// calling convention, and the handler of its guard record.
#include "entry/interface_path.h"

#include <stddef.h>

#include "entry/dispatch.h"
#include "entry/manager_context.h"
#include "interfaces/interface_handle.h"
#include "interfaces/live_handles.h"
#include "manager/fault_guard.h"
#include "manager/trace.h"

static_assert(kRuntimeFirst == PATH_RUNTIME_FIRST && kRuntimeLast - kRuntimeFirst + 1 == PATH_RUNTIME_COUNT,
              "interface_path.S leaves these codes");
static_assert(kInterfaceTag == PATH_INTERFACE_TAG && RES_INVALID_HANDLE == PATH_RES_INVALID_HANDLE,
              "interface_path.S compares with the tag and answers RES_INVALID_HANDLE");
static_assert(offsetof(NT_TIB, ExceptionList) == TIB_CHAIN_HEAD && offsetof(NT_TIB, StackBase) == TIB_STACK_BASE &&
                  offsetof(NT_TIB, StackLimit) == TIB_STACK_LIMIT,
              "interface_path.S reads these fields of the thread's NT_TIB");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(live_handles::detail::Table, shift) == PATH_TABLE_SHIFT &&
                  offsetof(live_handles::detail::Table, slots) == PATH_TABLE_SLOTS,
              "interface_path.S reads the table's shift and slots");
static_assert(offsetof(InterfaceHandle, tag) == PATH_HANDLE_TAG &&
                  offsetof(InterfaceHandle, openCommand) == PATH_HANDLE_OPEN_COMMAND &&
                  offsetof(InterfaceHandle, moduleContext) == PATH_HANDLE_MODULE_CONTEXT &&
                  offsetof(InterfaceHandle, entryPoint) == PATH_HANDLE_ENTRY_POINT,
              "interface_path.S reads these fields of a handle");
#pragma GCC diagnostic pop

namespace interface_path {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Frame, next) == PATH_RECORD_NEXT && offsetof(Frame, handler) == PATH_RECORD_HANDLER &&
                  offsetof(Frame, state) == PATH_RECORD_STATE && offsetof(Frame, savedEbx) == PATH_SAVED_EBX &&
                  offsetof(Frame, savedEdi) == PATH_SAVED_EDI && offsetof(Frame, savedEsi) == PATH_SAVED_ESI &&
                  offsetof(Frame, savedEbp) == PATH_SAVED_EBP && offsetof(Frame, returnAddress) == PATH_FRAME_SIZE &&
                  offsetof(Frame, handle) == PATH_ARG_HANDLE && offsetof(Frame, message) == PATH_ARG_MESSAGE &&
                  offsetof(Frame, block) == PATH_ARG_BLOCK,
              "the frame as interface_path.S lays it out");
#pragma GCC diagnostic pop

}  // namespace interface_path

// The library's own image, as the linker lays it out.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

using interface_path::Frame;

InterfaceHandle* HandleOf(const Frame& frame) {
    return static_cast<InterfaceHandle*>(static_cast<InterfaceObject*>(frame.handle));
}

DWORD TibField(unsigned offset) {
    DWORD value;
    asm volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset));
    return value;
}

// Appends `value` in decimal to `text`.
void AddNumber(char* text, int value) {
    char digits[12];
    int count = 0;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do digits[count++] = static_cast<char>('0' + magnitude % 10); while ((magnitude /= 10) != 0);
    while (*text) ++text;
    if (value < 0) *text++ = '-';
    while (count) *text++ = digits[--count];
    *text = '\0';
}

// Appends `text` to `what`, after "; " when it already holds something.
void AddBreach(char* what, size_t size, const char* text) {
    size_t used = 0;
    while (what[used]) ++used;
    if (used && used + 2 < size) {
        what[used++] = ';';
        what[used++] = ' ';
    }
    for (size_t i = 0; text[i] && used + 1 < size; ++i) what[used++] = text[i];
    what[used] = '\0';
}

}  // namespace

extern "C" EXCEPTION_DISPOSITION __cdecl qv_path_handler(EXCEPTION_RECORD*, void*, CONTEXT*, void*);

// The path itself, for the C++ callers of a handle.
ResultCode InterfaceHandle::Dispatch(DWORD message, void* block) {
    return interface_path::qv_forward(static_cast<InterfaceObject*>(this), message, block);
}

interface_path::Frame* interface_path::OutermostMessageOf(const void* handle) {
    // The chain runs from the innermost record up the stack; a record lies
    // between this frame and the stack's base.
    const DWORD low = reinterpret_cast<DWORD>(&handle);
    const DWORD base = TibField(TIB_STACK_BASE);
    Frame* outermost = nullptr;
    for (DWORD at = TibField(TIB_CHAIN_HEAD); at >= low && at <= base - sizeof(Frame) && (at & 3) == 0;) {
        Frame* frame = reinterpret_cast<Frame*>(at);
        if (frame->handler == reinterpret_cast<void*>(&qv_path_handler) && frame->handle == handle) outermost = frame;
        const DWORD next = reinterpret_cast<DWORD>(frame->next);
        if (next <= at) break;
        at = next;
    }
    return outermost;
}

extern "C" {

// `handle` when it is live (the path found it outside its home slot), else null.
__attribute__((fastcall)) const void* qv_probe_rest(const void* handle) {
    return live_handles::Contains(handle) ? handle : nullptr;
}

// The open command's steps before the module's call, under the path's guard
// record: RES_OK to call the module, else the answer.
__attribute__((fastcall)) ResultCode qv_open_command_in(InterfaceHandle* handle, void* block) {
    return handle->PrepareOpenCommand(block);
}

// The way out of a record whose state is not 0, still under it: the open
// command's context after a success. Answers `result`.
__attribute__((fastcall)) DWORD qv_path_leaving(Frame* frame, DWORD result) {
    if ((frame->state & PATH_STATE_BITS) == PATH_STATE_OPEN_COMMAND && result == RES_OK) HandleOf(*frame)->TakeContext(frame->block);
    return result;
}

// The same, off the chain: the open command's trace line, and the release
// of a handle that was closed from inside its own message.
__attribute__((fastcall)) void qv_path_left(Frame* frame, DWORD answer) {
    InterfaceHandle* handle = HandleOf(*frame);
    if (frame->state & PATH_STATE_CLOSED_INSIDE) {
        g_context->handles().Release(handle);
        return;
    }
    if (frame->state & PATH_STATE_OPEN_COMMAND) handle->TraceOpenCommand(answer);
}

// Called once the path has its frame back after the module's entry point
// returned with the stack pointer, the chain's head, a register its caller
// keeps, or the direction flag not as the convention leaves them; all are
// the caller's again. Only the trace's line is left to write.
void qv_path_broken(const Frame* frame, DWORD moduleStack, DWORD chainHead, DWORD ebx, DWORD esi, DWORD edi,
                    DWORD ebp, DWORD flags) {
    if (!trace::On(trace::kErrors)) return;
    const DWORD record = reinterpret_cast<DWORD>(frame);
    char what[300] = "";
    char moved[64];
    if (moduleStack != record) {
        lstrcpyA(moved, "moved the stack by ");
        AddNumber(moved, static_cast<int>(record - moduleStack));
        lstrcatA(moved, " bytes: it is not stdcall");
        AddBreach(what, sizeof(what), moved);
    }
    if (chainHead != record && moduleStack == record)
        AddBreach(what, sizeof(what), "left a record of its own on the exception chain");
    char changed[40] = "changed ";
    const struct {
        DWORD left, saved;
        const char* name;
    } kept[] = {{ebx, frame->savedEbx, "EBX"}, {esi, frame->savedEsi, "ESI"}, {edi, frame->savedEdi, "EDI"},
                {ebp, frame->savedEbp, "EBP"}};
    bool anyChanged = false;
    for (const auto& reg : kept) {
        if (reg.left == reg.saved) continue;
        if (anyChanged) lstrcatA(changed, ", ");
        lstrcatA(changed, reg.name);
        anyChanged = true;
    }
    if (anyChanged) AddBreach(what, sizeof(what), changed);
    if (flags & PATH_DIRECTION_FLAG) AddBreach(what, sizeof(what), "returned with the direction flag set");
    const InterfaceHandle* handle = HandleOf(*frame);
    char module[MAX_PATH];
    fault_guard::ModuleAt(reinterpret_cast<const void*>(handle->entryPoint), module, sizeof(module));
    QV_TRACE(kErrors, "the entry point of module \"%s\" (handle %p, message 0x%x) %s; its caller gets its own back",
             module, frame->handle, frame->message, what);
}

__attribute__((noreturn)) void qv_path_resume(void* record, DWORD result, DWORD exceptionCode, void* address);

// Called by qv_path_resume, high on the stack again, once the record is off
// the chain: the stack's guard page and the trace's line (fault_guard::Caught).
__attribute__((fastcall)) DWORD qv_path_caught(DWORD exceptionCode, void* address, DWORD result) {
    return fault_guard::Caught(exceptionCode, address, result);
}

// The handler of the path's guard record. Where the fault happened tells what
// it answers: at an instruction of this library it is the path's own (the
// tag of a handle freed under it, the open command's rewriting of the
// caller's block: RES_INVALID_HANDLE); anywhere else it is the module's, in
// its own code or in what it called (RES_MODULE_EXCEPTION). Nothing that the
// path runs between the module's calls leaves the library (the open command
// copies with its own loops, not the C runtime's).
EXCEPTION_DISPOSITION __cdecl qv_path_handler(EXCEPTION_RECORD* record, void* establisher, CONTEXT* context, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    const BYTE* const image = reinterpret_cast<const BYTE*>(&__ImageBase);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + __ImageBase.e_lfanew);
    const DWORD intoImage = context->Eip - reinterpret_cast<DWORD>(image);
    const DWORD result = intoImage < nt->OptionalHeader.SizeOfImage ? RES_INVALID_HANDLE : RES_MODULE_EXCEPTION;
    // As fault_guard::Handler: the frames above are unwound, except after a
    // stack overflow, which leaves too little stack for an unwinding pass.
    if (record->ExceptionCode != EXCEPTION_STACK_OVERFLOW) RtlUnwind(establisher, nullptr, record, nullptr);
    qv_path_resume(establisher, result, record->ExceptionCode, record->ExceptionAddress);
}

}  // extern "C"
