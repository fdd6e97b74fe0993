// The live-handle registry: the addresses of the interface handles that are
// open in this process. The interface-message path asks it first, so that a
// handle that was closed (its memory freed, perhaps reused, perhaps still
// holding the tag) is recognised without reading that memory or calling its
// module, and memory that merely looks like a handle is never called through.
//
// A hash table of pointers. A handle lives in one of the kWindow slots that
// follow its home slot, and a lookup compares all of them: an empty slot ends
// no search, so a removal just empties its slot, no slot is ever a tombstone,
// and a lookup costs at most kWindow comparisons whatever the table's fill and
// history. A handle whose window is full, or a table more than half full,
// makes the table grow: a table of twice the size is filled from the current
// one and published with one interlocked exchange.
//
// Why a lookup may race Add and Remove without a lock:
// - Within a table, the only writes are an empty slot taking a handle and a
//   handle's slot becoming empty; a handle never moves. A lookup of a handle
//   that stays live throughout it finds it, whatever happens to the other
//   slots of its window.
// - A table is complete before it is published, and never written once it is
//   replaced. The replaced tables are kept (chained to their successor) until
//   the library is unloaded, so a lookup that still reads one reads valid
//   memory and the handles that were live when it started; each is at most
//   half the next, so together they are smaller than the current one.
// - A lookup that starts after Add or Remove returned reads the table that
//   holds the change: changes are made to the current table, and a table that
//   replaces it is filled from it under the same lock.
// The empty registry is a static table of no capacity, so a process that opens
// no interface allocates nothing.
#pragma once

#include <windows.h>

#include "interfaces/live_handle_hash.h"

namespace live_handles {

// Frees every table; at process detach, when nothing may look up any more.
void Shutdown();

// Records `handle` as live. False for a null handle, or when no larger table
// can be had. Takes the writers' lock; must not be called twice for the same
// address.
bool Add(const void* handle);

// Takes `handle` out of the registry. False when it was not live; of two
// threads that remove the same handle, exactly one succeeds. Takes the
// writers' lock.
bool Remove(const void* handle);

// How many handles Add has recorded in this process, wrapping at 2^32: the
// clock of the handle memory, which keeps a closed handle's address from the
// next openings. Counted under the writers' lock; read without it (a reader
// may see a count a little behind, never ahead).
DWORD Additions();

namespace detail {

constexpr unsigned kWindow = 16;

struct Table {
    unsigned shift;                  // 32 - log2(capacity): the home slot is the hash's top bits
    const void* volatile* slots;     // capacity + kWindow - 1
    // Written and read by the writers only.
    unsigned capacity;
    unsigned count;
    Table* replaced;                 // the table this one replaced, kept for lookups still in it
};

extern Table* volatile g_table;

inline unsigned HomeSlot(const void* handle, unsigned shift) {
    return live_hash::HomeSlot(static_cast<unsigned>(reinterpret_cast<unsigned long>(handle)), shift);
}

}  // namespace detail

// Whether `handle` is live. Thread-safe, lock-free, allocation-free; inline,
// since every interface message asks it.
inline bool Contains(const void* handle) {
    const detail::Table* table = detail::g_table;
    const void* const volatile* window = table->slots + detail::HomeSlot(handle, table->shift);
    for (unsigned i = 0; i < detail::kWindow; ++i)
        if (window[i] == handle) return handle != nullptr;
    return false;
}

}  // namespace live_handles
