// QvLensorEntryPoint, written by hand: the interface-message path is the path
// of every camera operation, and the compiler could not give it one call
// level with the guard record pushed by the export itself.
//
// Runtime codes (0x101..0x10D) leave at once for RuntimeMessage (exports.cpp),
// which has the export's own arguments. Every other code is an interface
// message:
//
//   1. save the caller's EBX, EDI, ESI and EBP (a fault leaves them as the
//      module had them, and resuming must give the caller its own), and push
//      the guard record (next, handler) on this thread's FS:[0] chain, the
//      chain's old head kept in EBX across the module's call;
//   2. a null handle leaves for NoRuntimeMessage (RES_NOT_SUPPORTED);
//   3. the live-handle test: the handle's home slot is compared here, the
//      rest of its window out of line (qv_probe_rest): a handle that is not
//      live is never read;
//   4. the tag test;
//   5. the open command goes to qv_open_command (its block is rewritten);
//      any other message calls the module's entry point directly with the
//      module's context: what InterfaceHandle::Dispatch does, without the
//      virtual call (a live handle is always an InterfaceHandle);
//   6. pop the record and return the result.
//
// A fault or exception anywhere from step 2 on reaches qv_path_handler
// (interface_path.cpp), which answers RES_INVALID_HANDLE when the faulting
// instruction is this library's own and RES_MODULE_EXCEPTION otherwise, and
// resumes at qv_path_resume with the stack pointer at the record. Nothing is
// stored before and after the module's call to tell the two apart.
//
// The offsets below are checked by static_asserts in interface_path.cpp.
// The order of the instructions is measured (bench_interface_forwarding),
// and moved the figure by up to a nanosecond here: the record is pushed
// before the handle is read, the chain head is restored from EBX rather than
// reloaded from the record, and the handle is read again from the stack
// rather than kept in ESI (which would have to be restored on the way out).

    .intel_syntax noprefix

    .set RES_INVALID_HANDLE,      0x5001
    .set kRuntimeFirst,           0x101
    .set kRuntimeCount,           13
    .set kInterfaceTag,           0x00544E49
    .set kGolden,                 0x9E3779B1   // live_handles::detail::HomeSlot
    // live_handles::detail::Table
    .set TABLE_SHIFT,             0
    .set TABLE_SLOTS,             4
    // InterfaceHandle
    .set HANDLE_TAG,              4
    .set HANDLE_OPEN_COMMAND,     16
    .set HANDLE_MODULE_CONTEXT,   28
    .set HANDLE_ENTRY_POINT,      288
    // The stack from step 1 on: record, saved registers, return address, arguments.
    .set RECORD_NEXT,             0
    .set SAVED_EBX,               8
    .set SAVED_EDI,               12
    .set SAVED_ESI,               16
    .set SAVED_EBP,               20
    .set ARG_HANDLE,              28
    .set ARG_MESSAGE,             32
    .set ARG_BLOCK,               36

    .text
    .globl "_QvLensorEntryPoint@12"
    .p2align 4
"_QvLensorEntryPoint@12":
    mov     eax, [esp + 8]                      // the message
    sub     eax, kRuntimeFirst
    cmp     eax, kRuntimeCount - 1
    jbe     "_RuntimeMessage@12"                // same arguments, same return

    push    ebp
    push    esi
    push    edi
    push    ebx
    mov     ebx, fs:[0]
    push    OFFSET _qv_path_handler
    push    ebx
    mov     fs:[0], esp

    mov     eax, [esp + ARG_HANDLE]
    test    eax, eax
    jz      .Lnot_supported
    mov     edx, [__ZN12live_handles6detail7g_tableE]
    shr     eax, 3
    imul    eax, eax, kGolden
    mov     ecx, [edx + TABLE_SHIFT]
    mov     edx, [edx + TABLE_SLOTS]
    shr     eax, cl
    mov     ecx, [esp + ARG_HANDLE]
    cmp     ecx, [edx + eax * 4]
    jne     .Lprobe_rest
.Llive:
    cmp     DWORD PTR [ecx + HANDLE_TAG], kInterfaceTag
    jne     .Linvalid
    mov     eax, [esp + ARG_MESSAGE]
    cmp     eax, [ecx + HANDLE_OPEN_COMMAND]
    je      .Lopen_command
    push    DWORD PTR [esp + ARG_BLOCK]
    push    eax
    push    DWORD PTR [ecx + HANDLE_MODULE_CONTEXT]
    call    DWORD PTR [ecx + HANDLE_ENTRY_POINT] // stdcall: it pops its arguments
.Ldone:
    mov     fs:[0], ebx
    mov     ebx, [esp + SAVED_EBX]
    add     esp, ARG_HANDLE - 4                 // EDI, ESI and EBP: the module kept them
    ret     12

.Lopen_command:
    mov     edx, [esp + ARG_BLOCK]
    call    "@qv_open_command@8"                // fastcall: handle in ECX, block in EDX
    jmp     .Ldone

.Lprobe_rest:
    call    "@qv_probe_rest@4"                  // fastcall: the handle in ECX; the handle if live, else 0
    mov     ecx, eax
    test    eax, eax
    jnz     .Llive
.Linvalid:
    mov     eax, RES_INVALID_HANDLE
    jmp     .Ldone

.Lnot_supported:
    mov     fs:[0], ebx
    mov     ebx, [esp + SAVED_EBX]
    add     esp, ARG_HANDLE - 4
    jmp     "_NoRuntimeMessage@12"              // the export's arguments, as it was called

// qv_path_resume(record, result, exception code, exception address), cdecl,
// never returns: called by qv_path_handler once the frames above the record
// are unwound. Takes the stack back to the record and pops it; then, high on
// the stack again, qv_path_caught gives the stack its guard page back after
// an overflow and writes the trace's line; last, the caller gets its
// registers back and `result`.
    .globl _qv_path_resume
    .p2align 4
_qv_path_resume:
    mov     eax, [esp + 8]
    mov     ecx, [esp + 12]
    mov     edx, [esp + 16]
    mov     esp, [esp + 4]
    mov     ebx, [esp + RECORD_NEXT]            // EBX is restored below
    mov     fs:[0], ebx
    push    eax
    call    "@qv_path_caught@12"                // fastcall: code in ECX, address in EDX, result on the stack
    mov     ebx, [esp + SAVED_EBX]
    mov     edi, [esp + SAVED_EDI]
    mov     esi, [esp + SAVED_ESI]
    mov     ebp, [esp + SAVED_EBP]
    add     esp, ARG_HANDLE - 4
    ret     12
