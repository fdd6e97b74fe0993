// QvLensorEntryPoint, written by hand so that the path of every camera
// operation is one call level, with the guard record pushed by the export
// itself. InterfaceHandle::Dispatch enters it at .Llive (qv_forward, below);
// the interface tests run one table of cases through both.
//
// Runtime codes leave at once for RuntimeMessage (exports.cpp). Any other
// code: push the frame (the caller's EBP, ESI, EDI and EBX, then a guard
// record on FS:[0]); a null handle leaves for NoRuntimeMessage; a handle that
// is not live (its home slot compared here, the rest of its window in
// qv_probe_rest) is never read, and one not tagged never called: both answer
// RES_INVALID_HANDLE. The open command's block is rewritten first
// (qv_open_command_in); the module is called with its context. However it
// returns, its caller gets back its stack, EBX, ESI, EDI, EBP, chain and a
// clear direction flag: popped from the frame while the trace is off,
// compared first while it is on, so that qv_path_broken names what broke.
// Then the state word's bits: the open command's context is taken, a handle
// closed inside its own message released. A fault once the record is pushed
// reaches qv_path_handler (interface_path.cpp): RES_INVALID_HANDLE at this
// library's instructions, RES_MODULE_EXCEPTION anywhere else; it resumes at
// qv_path_resume.
//
// What it reads, named in interface_path.h and live_handle_hash.h, each
// pinned by a static_assert in interface_path.cpp against offsetof or the C++
// constant:
//   InterfaceHandle: tag, openCommand, moduleContext, entryPoint
//     (PATH_HANDLE_*), from the address the application holds (the handle's
//     one base, InterfaceObject, has no fields and sits at offset 0);
//   live_handles::detail::Table: shift, slots (PATH_TABLE_*); the hash is
//     LIVE_HASH_*, the same definition live_handles.h uses;
//   interface_path::Frame: the record (next, handler, state), the saved
//     registers, the arguments (PATH_RECORD_*, PATH_SAVED_*, PATH_ARG_*); the
//     state word's bits are PATH_STATE_* on both sides;
//   NT_TIB: the chain's head, the stack's base and limit (TIB_*);
//   kRuntimeFirst..kRuntimeLast, kInterfaceTag, RES_INVALID_HANDLE
//     (PATH_RUNTIME_*, PATH_INTERFACE_TAG, PATH_RES_INVALID_HANDLE).
// live_handles::detail::g_table and trace::g_level (0: the trace is off) it
// takes by their mangled names, which the link resolves or refuses.
//
// The order of the instructions is measured (bench_interface_forwarding):
// the record is pushed before the handle is read, and the handle is read
// again from the stack rather than kept in a register that the module might
// not give back.

#include "entry/interface_path.h"
#include "interfaces/live_handle_hash.h"

    .intel_syntax noprefix

// With the stack pointer at the record: on to .Lbroken_here unless EBX,
// ESI, EDI and EBP are as the caller had them.
.macro KEPT_OR_BROKEN
    cmp     ebx, [esp + PATH_SAVED_EBX]
    jne     .Lbroken_here
    cmp     esi, [esp + PATH_SAVED_ESI]
    jne     .Lbroken_here
    cmp     edi, [esp + PATH_SAVED_EDI]
    jne     .Lbroken_here
    cmp     ebp, [esp + PATH_SAVED_EBP]
    jne     .Lbroken_here
.endm

    .text
    .globl "_QvLensorEntryPoint@12"
    .p2align 4
"_QvLensorEntryPoint@12":
    mov     eax, [esp + 8]                      // the message
    sub     eax, PATH_RUNTIME_FIRST
    cmp     eax, PATH_RUNTIME_COUNT - 1
    jbe     "_RuntimeMessage@12"                // same arguments, same return

    push    ebp
    push    esi
    push    edi
    push    ebx
    push    esp                                 // the state: where EBX is saved, no bits
    push    OFFSET _qv_path_handler
    push    DWORD PTR fs:[TIB_CHAIN_HEAD]
    mov     fs:[TIB_CHAIN_HEAD], esp

    mov     eax, [esp + PATH_ARG_HANDLE]
    test    eax, eax
    jz      .Lnot_supported
    mov     edx, [__ZN12live_handles6detail7g_tableE]
    shr     eax, LIVE_HASH_ALIGN_SHIFT
    imul    eax, eax, LIVE_HASH_MULTIPLIER
    mov     ecx, [edx + PATH_TABLE_SHIFT]
    mov     edx, [edx + PATH_TABLE_SLOTS]
    shr     eax, cl
    mov     ecx, [esp + PATH_ARG_HANDLE]
    cmp     ecx, [edx + eax * 4]
    jne     .Lprobe_rest
.Llive:                                         // ECX: a live handle
    cmp     DWORD PTR [ecx + PATH_HANDLE_TAG], PATH_INTERFACE_TAG
    jne     .Linvalid
    mov     eax, [esp + PATH_ARG_MESSAGE]
    cmp     eax, [ecx + PATH_HANDLE_OPEN_COMMAND]
    je      .Lopen_command
.Lcall:
    push    DWORD PTR [esp + PATH_ARG_BLOCK]
    push    eax
    push    DWORD PTR [ecx + PATH_HANDLE_MODULE_CONTEXT]
    call    DWORD PTR [ecx + PATH_HANDLE_ENTRY_POINT] // stdcall: it pops its arguments
    lea     ecx, [esp + PATH_SAVED_EBX]
    cmp     ecx, [esp + PATH_RECORD_STATE]
    jne     .Lstack_or_state
    cmp     DWORD PTR [__ZN5trace7g_levelE], 0
    jne     .Lwatched
    cld                                         // the trace off: nothing to name, all given back
    mov     edx, [esp + PATH_RECORD_NEXT]
    mov     fs:[TIB_CHAIN_HEAD], edx
    add     esp, PATH_SAVED_EBX
    pop     ebx
    pop     edi
    pop     esi
    pop     ebp
    ret     12
.Ldone:
    mov     edx, [esp + PATH_RECORD_NEXT]
    mov     fs:[TIB_CHAIN_HEAD], edx
    add     esp, PATH_FRAME_SIZE                // EBX, EDI, ESI and EBP are the caller's
    ret     12

.Lopen_command:
    mov     edx, [esp + PATH_ARG_BLOCK]
    call    "@qv_open_command_in@8"             // fastcall: handle in ECX, block in EDX; 0 to go on
    test    eax, eax
    jnz     .Ldone
    or      DWORD PTR [esp + PATH_RECORD_STATE], PATH_STATE_OPEN_COMMAND
    mov     ecx, [esp + PATH_ARG_HANDLE]
    mov     eax, [esp + PATH_ARG_MESSAGE]
    jmp     .Lcall

.Lprobe_rest:
    call    "@qv_probe_rest@4"                  // fastcall: the handle in ECX; the handle if live, else 0
    mov     ecx, eax
    test    eax, eax
    jnz     .Llive
.Linvalid:
    mov     eax, PATH_RES_INVALID_HANDLE
    jmp     .Ldone

.Lnot_supported:
    mov     edx, [esp + PATH_RECORD_NEXT]
    mov     fs:[TIB_CHAIN_HEAD], edx
    add     esp, PATH_FRAME_SIZE
    jmp     "_NoRuntimeMessage@12"              // the export's arguments, as it was called

// The state word is not where EBX is saved: the state has bits, or the stack
// pointer is not the record's.
.Lstack_or_state:
    mov     edx, [esp + PATH_RECORD_STATE]
    and     edx, -4
    cmp     ecx, edx
    jne     .Lbroken
    KEPT_OR_BROKEN
    pushfd
    pop     edx
    test    edx, PATH_DIRECTION_FLAG
    jnz     .Lbroken_here
    jmp     .Lstate

// The trace is on: the registers are compared with the frame and the
// direction flag looked at before it is cleared, so that the trace can name
// what the module broke.
.Lwatched:                                      // the trace on: what the module broke is named
    KEPT_OR_BROKEN
    pushfd
    pop     edx
    test    edx, PATH_DIRECTION_FLAG
    jnz     .Lbroken_here
    jmp     .Ldone

// The module returned breaking the convention. EAX: its result; ESP, EBX,
// ESI, EDI, EBP, the flags and the chain's head as it left them. At
// .Lbroken_here the stack pointer is known to be the record's; at .Lbroken it
// is not, and nothing may be pushed before it is the library's again (a
// `ret 16` leaves it inside the record). The record is then the first of the
// path's on the chain: at its head, or below a record the module left
// there; a chain that holds none leaves nothing to return to.
.Lbroken_here:
    mov     ecx, fs:[TIB_CHAIN_HEAD]
    mov     edx, esp
    jmp     .Lfound
.Lbroken:
    mov     ecx, fs:[TIB_CHAIN_HEAD]
    mov     edx, ecx
.Lfind:
    cmp     edx, fs:[TIB_STACK_BASE]
    jae     .Llost
    cmp     edx, fs:[TIB_STACK_LIMIT]
    jb      .Llost
    test    edx, 3
    jnz     .Llost
    cmp     DWORD PTR [edx + PATH_RECORD_HANDLER], OFFSET _qv_path_handler
    je      .Lfound
    mov     edx, [edx + PATH_RECORD_NEXT]
    jmp     .Lfind
.Lfound:
    xchg    esp, edx                            // the library's frame; EDX: the module's stack pointer
    mov     fs:[TIB_CHAIN_HEAD], esp
    push    eax
    pushfd
    push    ebp
    push    edi
    push    esi
    push    ebx
    push    ecx
    push    edx
    lea     eax, [esp + 32]
    push    eax
    cld
    call    _qv_path_broken                     // cdecl: the trace's line
    add     esp, 32
    pop     eax
    mov     ebx, [esp + PATH_SAVED_EBX]
    mov     edi, [esp + PATH_SAVED_EDI]
    mov     esi, [esp + PATH_SAVED_ESI]
    mov     ebp, [esp + PATH_SAVED_EBP]
    test    DWORD PTR [esp + PATH_RECORD_STATE], PATH_STATE_BITS
    jnz     .Lstate
    jmp     .Ldone
.Llost:
    ud2

// The way out of a record whose state has bits. Under the record, the open
// command's context is taken from the caller's block (a fault there answers
// RES_INVALID_HANDLE); off the chain, the library's own work: the open
// command's trace line, and the release of a handle closed inside.
.Lstate:
    mov     ecx, esp
    mov     edx, eax
    call    "@qv_path_leaving@8"                // fastcall: the record, the result; the answer
.Lleft:
    mov     edx, [esp + PATH_RECORD_NEXT]
    mov     fs:[TIB_CHAIN_HEAD], edx
    push    eax
    lea     ecx, [esp + 4]
    mov     edx, eax
    call    "@qv_path_left@8"                   // fastcall: the record, the answer
    pop     eax
    add     esp, PATH_FRAME_SIZE
    ret     12

// qv_forward(handle, message, block), stdcall: a live handle's message, from
// the library's own C++ (InterfaceHandle::Dispatch), on the same path.
    .globl "_qv_forward@12"
    .p2align 4
"_qv_forward@12":
    push    ebp
    push    esi
    push    edi
    push    ebx
    push    esp
    push    OFFSET _qv_path_handler
    push    DWORD PTR fs:[TIB_CHAIN_HEAD]
    mov     fs:[TIB_CHAIN_HEAD], esp
    mov     ecx, [esp + PATH_ARG_HANDLE]
    jmp     .Llive

// qv_path_resume(record, result, exception code, exception address), cdecl,
// never returns: called by qv_path_handler once the frames above the record
// are unwound. Takes the stack back to the record and pops it; then, high on
// the stack again, qv_path_caught gives the stack its guard page back after
// an overflow and writes the trace's line; last, the caller gets its
// registers back and `result`, after the release of a handle closed inside.
    .globl _qv_path_resume
    .p2align 4
_qv_path_resume:
    mov     eax, [esp + 8]
    mov     ecx, [esp + 12]
    mov     edx, [esp + 16]
    mov     esp, [esp + 4]
    cld
    mov     ebx, [esp + PATH_RECORD_NEXT]       // EBX is restored below
    mov     fs:[TIB_CHAIN_HEAD], ebx
    push    eax
    call    "@qv_path_caught@12"                // fastcall: code in ECX, address in EDX, result on the stack
    mov     ebx, [esp + PATH_SAVED_EBX]
    mov     edi, [esp + PATH_SAVED_EDI]
    mov     esi, [esp + PATH_SAVED_ESI]
    mov     ebp, [esp + PATH_SAVED_EBP]
    and     DWORD PTR [esp + PATH_RECORD_STATE], PATH_STATE_CLOSED_INSIDE // no context after a fault
    jnz     .Lleft
    add     esp, PATH_FRAME_SIZE
    ret     12
