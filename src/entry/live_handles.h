// The live-handle registry: the addresses of the interface handles that are
// open in this process. The interface-message path asks it first, so that a
// handle that was closed (its memory freed, perhaps reused, perhaps still
// holding the tag) is recognised without reading that memory or calling its
// module, and memory that merely looks like a handle is never called through.
//
// A fixed open-addressing table of pointers: no allocation, no lock. Add and
// Remove use interlocked compare-exchange; Contains only reads.
#pragma once

namespace live_handles {

// Records `handle` as live. False when the table is full.
// Thread-safe (interlocked); must not be called twice for the same address.
bool Add(const void* handle);

// Takes `handle` out of the table. False when it was not live; of two threads
// that remove the same handle, exactly one succeeds.
bool Remove(const void* handle);

// Whether `handle` is live. Thread-safe, lock-free, allocation-free.
bool Contains(const void* handle);

}  // namespace live_handles
