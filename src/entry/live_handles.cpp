#include "entry/live_handles.h"

#include <stdint.h>

namespace live_handles {
using namespace detail;

const void* volatile detail::g_slots[kSlots];

namespace {

inline bool Exchange(unsigned slot, const void* expected, const void* desired) {
    return __sync_bool_compare_and_swap(const_cast<const void**>(&g_slots[slot]), expected, desired);
}

const void* const kRemoved = Removed();

}  // namespace

bool Add(const void* handle) {
    if (!handle || handle == kRemoved) return false;
    unsigned slot = HomeSlot(handle);
    for (unsigned probe = 0; probe < kSlots; ++probe, slot = (slot + 1) & kMask) {
        const void* current = g_slots[slot];
        if ((current == nullptr || current == kRemoved) && Exchange(slot, current, handle)) return true;
    }
    return false;
}

bool Remove(const void* handle) {
    if (!handle || handle == kRemoved) return false;
    unsigned slot = HomeSlot(handle);
    for (unsigned probe = 0; probe < kSlots; ++probe, slot = (slot + 1) & kMask) {
        const void* current = g_slots[slot];
        if (current == handle) return Exchange(slot, handle, kRemoved);
        if (current == nullptr) return false;
    }
    return false;
}


}  // namespace live_handles
