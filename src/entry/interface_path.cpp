// What the hand-written interface-message path (interface_path.S) calls out
// of line: the rest of the live-handle window, the open command, and the
// handler of its guard record.
#include <stddef.h>

#include "entry/dispatch.h"
#include "entry/fault_guard.h"
#include "entry/live_handles.h"
#include "interfaces/interface_handle.h"

static_assert(kRuntimeFirst == 0x101 && kRuntimeLast - kRuntimeFirst + 1 == 13, "interface_path.S leaves these codes");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(live_handles::detail::Table, shift) == 0 && offsetof(live_handles::detail::Table, slots) == 4,
              "interface_path.S reads the table's shift and slots");
static_assert(offsetof(InterfaceHandle, tag) == 4 && offsetof(InterfaceHandle, openCommand) == 16 &&
                  offsetof(InterfaceHandle, moduleContext) == 28 && offsetof(InterfaceHandle, entryPoint) == 288,
              "interface_path.S reads these fields of a handle");
#pragma GCC diagnostic pop

// The library's own image, as the linker lays it out.
extern "C" IMAGE_DOS_HEADER __ImageBase;

extern "C" {

// `handle` when it is live (the path found it outside its home slot), else null.
__attribute__((fastcall)) const void* qv_probe_rest(const void* handle) {
    return live_handles::Contains(handle) ? handle : nullptr;
}

// The open command of a live handle, under the path's guard record.
__attribute__((fastcall)) ResultCode qv_open_command(InterfaceHandle* handle, void* block) {
    return handle->ForwardOpenCommand(block);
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
