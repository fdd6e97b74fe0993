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

namespace detail {

// Open handles of one process; a full table refuses new handles.
constexpr unsigned kSlots = 16384;
constexpr unsigned kMask = kSlots - 1;
// An emptied slot: lookups probe past it, insertions reuse it.
inline const void* Removed() { return reinterpret_cast<const void*>(1); }

extern const void* volatile g_slots[kSlots];

inline unsigned HomeSlot(const void* handle) {
    const unsigned value = static_cast<unsigned>(reinterpret_cast<unsigned long>(handle));
    return ((value >> 3) * 2654435761u) >> 18;  // the top 14 bits: kSlots = 2^14
}

}  // namespace detail

// Whether `handle` is live. Thread-safe, lock-free, allocation-free; inline,
// since every interface message asks it.
inline bool Contains(const void* handle) {
    unsigned slot = detail::HomeSlot(handle);
    for (unsigned probe = 0; probe < detail::kSlots; ++probe, slot = (slot + 1) & detail::kMask) {
        const void* current = detail::g_slots[slot];
        if (current == handle) return handle != nullptr && handle != detail::Removed();
        if (current == nullptr) return false;
    }
    return false;
}

}  // namespace live_handles
