#include "manager/caller_memory.h"

#include <stdint.h>

#include "manager/guarded_calls.h"

namespace caller_memory {

namespace {

constexpr DWORD kPageSize = 4096;

// Whether the range lies within the 32-bit address space, not at 0.
bool Addressable(const void* at, unsigned long long size) {
    const unsigned long long start = reinterpret_cast<uintptr_t>(at);
    return start != 0 && start + size <= 0x100000000ull;
}

}  // namespace

// The probes leave the thread's last error as they found it: the Windows
// error of a failed load or registry read is the caller's to read after the
// message has handed back its block.
bool Readable(const void* at, unsigned long long size) {
    if (size == 0) return true;
    const DWORD error = GetLastError();
    const bool readable = Addressable(at, size) && !IsBadReadPtr(at, static_cast<UINT_PTR>(size));
    SetLastError(error);
    return readable;
}

bool Writable(void* at, unsigned long long size) {
    if (size == 0) return true;
    const DWORD error = GetLastError();
    const bool writable = Addressable(at, size) && !IsBadWritePtr(at, static_cast<UINT_PTR>(size));
    SetLastError(error);
    return writable;
}

bool CopyFrom(void* to, const void* from, DWORD size) { return Readable(from, size) && guarded::CopyCallerMemory(to, from, size); }

bool CopyTo(void* to, const void* from, DWORD size) { return Writable(to, size) && guarded::CopyCallerMemory(to, from, size); }

bool CopyTextFrom(char* to, const char* from, DWORD size) {
    // Page by page: a text that ends before the end of accessible memory is
    // read without touching the page after it.
    DWORD copied = 0;
    while (copied < size) {
        const DWORD intoPage = static_cast<DWORD>(reinterpret_cast<uintptr_t>(from + copied) & (kPageSize - 1));
        DWORD chunk = kPageSize - intoPage;
        if (chunk > size - copied) chunk = size - copied;
        if (!CopyFrom(to + copied, from + copied, chunk)) return false;
        for (const DWORD end = copied + chunk; copied < end; ++copied)
            if (to[copied] == '\0') return true;
    }
    return true;
}

}  // namespace caller_memory
