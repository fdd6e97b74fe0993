// The caller's memory as the runtime and install messages reach it: their
// parameter blocks. A block is probed before the message takes anything (a
// key, a key use, the lock, a heap block), and afterwards touched only
// through the guarded copies here. A block that another thread frees or
// protects while the message runs then faults inside a copy, which answers
// false, and the operation returns RES_INVALID_PARAMETER through its owners
// like any other failure: no fault escapes to the host, and nothing the
// operation took stays held. (The fault guard unwinds without running the
// destructors of the frames it leaves, so nothing may be held inside one.)
//
// Thread-safe: no state; each copy's guard frame lives on the caller's stack.
#pragma once

#include <windows.h>

namespace caller_memory {

// Whether `size` bytes at `at` can be read (written). A null address, and a
// range whose end passes 4 GiB, cannot; an empty range can.
bool Readable(const void* at, unsigned long long size);
bool Writable(void* at, unsigned long long size);

// Probes and copies `size` bytes from (to) the caller's memory. False when
// that memory cannot be read (written), also when it faults during the copy.
bool CopyFrom(void* to, const void* from, DWORD size);
bool CopyTo(void* to, const void* from, DWORD size);

// Copies the caller's text at `from` up to and with its NUL, reading no
// further than `size` bytes and no further than the NUL; a text without a NUL
// in its `size` bytes is copied whole. False when the memory cannot be read
// before the NUL or the end. `to` has room for `size` bytes.
bool CopyTextFrom(char* to, const char* from, DWORD size);

}  // namespace caller_memory
