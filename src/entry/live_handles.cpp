#include "entry/live_handles.h"

#include <stdint.h>

namespace live_handles {
namespace {

// Open handles of one process; a full table refuses new handles.
constexpr uint32_t kSlots = 16384;
constexpr uint32_t kMask = kSlots - 1;

// An emptied slot: lookups probe past it, insertions reuse it.
const void* const kRemoved = reinterpret_cast<const void*>(1);

const void* volatile g_slots[kSlots];

inline uint32_t HomeSlot(const void* handle) {
    uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
    return ((value >> 3) * 2654435761u) >> 18;  // the top 14 bits: kSlots = 2^14
}

inline bool Exchange(uint32_t slot, const void* expected, const void* desired) {
    return __sync_bool_compare_and_swap(const_cast<const void**>(&g_slots[slot]), expected, desired);
}

}  // namespace

bool Add(const void* handle) {
    if (!handle || handle == kRemoved) return false;
    uint32_t slot = HomeSlot(handle);
    for (uint32_t probe = 0; probe < kSlots; ++probe, slot = (slot + 1) & kMask) {
        const void* current = g_slots[slot];
        if ((current == nullptr || current == kRemoved) && Exchange(slot, current, handle)) return true;
    }
    return false;
}

bool Remove(const void* handle) {
    if (!handle || handle == kRemoved) return false;
    uint32_t slot = HomeSlot(handle);
    for (uint32_t probe = 0; probe < kSlots; ++probe, slot = (slot + 1) & kMask) {
        const void* current = g_slots[slot];
        if (current == handle) return Exchange(slot, handle, kRemoved);
        if (current == nullptr) return false;
    }
    return false;
}

bool Contains(const void* handle) {
    uint32_t slot = HomeSlot(handle);
    for (uint32_t probe = 0; probe < kSlots; ++probe, slot = (slot + 1) & kMask) {
        const void* current = g_slots[slot];
        if (current == handle) return handle != nullptr && handle != kRemoved;
        if (current == nullptr) return false;
    }
    return false;
}

}  // namespace live_handles
