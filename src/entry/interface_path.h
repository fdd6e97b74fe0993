// The frame of the hand-written interface-message path (interface_path.S) and
// the offsets it reads, one definition for the assembly and the C++ that
// works with it (interface_path.cpp, the closing of a handle).
#pragma once

// The live-handle table (live_handles::detail::Table); its hash is
// interfaces/live_handle_hash.h's.
#define PATH_TABLE_SHIFT 0
#define PATH_TABLE_SLOTS 4

// InterfaceHandle.
#define PATH_HANDLE_TAG 4
#define PATH_HANDLE_OPEN_COMMAND 16
#define PATH_HANDLE_MODULE_CONTEXT 28
#define PATH_HANDLE_ENTRY_POINT 288

// The path's frame on the stack, from its lowest address: its guard record
// (next, handler, state), the caller's EBX, EDI, ESI and EBP, the return
// address, the export's three arguments.
#define PATH_RECORD_NEXT 0
#define PATH_RECORD_HANDLER 4
#define PATH_RECORD_STATE 8
#define PATH_SAVED_EBX 12
#define PATH_SAVED_EDI 16
#define PATH_SAVED_ESI 20
#define PATH_SAVED_EBP 24
#define PATH_FRAME_SIZE 28
#define PATH_ARG_HANDLE 32
#define PATH_ARG_MESSAGE 36
#define PATH_ARG_BLOCK 40

// The record's state word: the address of the saved EBX (so that one
// comparison after the module's call tells both that the stack pointer is
// the record's and that the state has no bits), and in its two low bits what
// the way out has to do besides returning.
#define PATH_STATE_OPEN_COMMAND 1   // the module's context is taken from the block after a success
#define PATH_STATE_CLOSED_INSIDE 2  // the handle was closed inside: the way out releases it
#define PATH_STATE_BITS 3

// NT_TIB: the head of the thread's exception chain and the bounds of its stack.
#define TIB_CHAIN_HEAD 0
#define TIB_STACK_BASE 4
#define TIB_STACK_LIMIT 8

#define PATH_DIRECTION_FLAG 0x400

// The codes and the tag the path compares with: the runtime codes (it leaves
// them for RuntimeMessage), the tag of an open handle, and its answer for a
// handle that is not one.
#define PATH_RUNTIME_FIRST 0x101
#define PATH_RUNTIME_COUNT 13
#define PATH_INTERFACE_TAG 0x00544E49
#define PATH_RES_INVALID_HANDLE 0x5001

#ifndef __ASSEMBLER__

#include <windows.h>

namespace interface_path {

// The path's frame as the C++ side reads it.
struct Frame {
    Frame* next;
    void* handler;
    volatile DWORD state;
    DWORD savedEbx;
    DWORD savedEdi;
    DWORD savedEsi;
    DWORD savedEbp;
    void* returnAddress;
    void* handle;
    DWORD message;
    void* block;
};

// The frame of the outermost message of `handle` that the calling thread is
// inside, found on the thread's exception chain; null when it is inside none.
// Reads only the thread's own stack; no lock.
Frame* OutermostMessageOf(const void* handle);

// Forwards `message` to a live handle's module as the export does, under the
// path's own guard record, with every return's restores (the C++ callers'
// way to the module: InterfaceHandle::Dispatch).
extern "C" DWORD WINAPI qv_forward(void* handle, DWORD message, void* block);

}  // namespace interface_path

#endif  // __ASSEMBLER__
