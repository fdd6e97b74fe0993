#include "interfaces/live_handles.h"

#include <windows.h>

#include "manager/owners.h"

namespace live_handles {
using namespace detail;

namespace {

// The first table that is allocated, and the largest there may be (its size
// in bytes must stay far inside 32 bits).
constexpr unsigned kFirstCapacity = 1u << LIVE_HASH_FIRST_BITS;
constexpr unsigned kMaxCapacity = 1u << 28;
// A table that would have more slots than this for each handle is not made:
// handles whose windows stay full however the table grows (they never have,
// with heap addresses) are refused instead.
constexpr unsigned kMaxSlotsPerHandle = 64;

// The registry before its first handle: two home slots with empty windows,
// and no capacity, so that the first Add makes a real table.
constexpr unsigned kEmptyBits = 1;
const void* volatile g_noSlots[(1u << kEmptyBits) + kWindow - 1];
Table g_empty = {live_hash::ShiftFor(kEmptyBits), g_noSlots, 0, 0, nullptr};

// Serialises Add and Remove, and with them every write to a table. Made
// before the library's DllMain runs and deleted after its detach.
CriticalSection g_writers;

// Handles recorded by Add; written under g_writers.
volatile DWORD g_additions = 0;

const void* volatile* WindowOf(const Table& table, const void* handle) {
    return table.slots + HomeSlot(handle, table.shift);
}

// Puts `handle` into the first empty slot of its window. Under the lock.
bool Place(Table& table, const void* handle) {
    const void* volatile* window = WindowOf(table, handle);
    for (unsigned i = 0; i < kWindow; ++i) {
        if (window[i] == nullptr) {
            window[i] = handle;
            ++table.count;
            return true;
        }
    }
    return false;
}

// A new table of `capacity` slots, all empty, in `block`; null when there is
// no memory.
Table* NewTable(HeapBlock& block, unsigned capacity, unsigned shift) {
    block = HeapBlock(sizeof(Table) + (capacity + kWindow - 1) * sizeof(void*), HEAP_ZERO_MEMORY);
    if (!block) return nullptr;
    Table* table = block.as<Table>();
    table->shift = shift;
    table->slots = reinterpret_cast<const void* volatile*>(table + 1);
    table->capacity = capacity;
    return table;
}

// Puts every handle of `from` into `table`; false when one finds its window full.
bool FillFrom(Table& table, const Table& from) {
    const unsigned slots = from.capacity ? from.capacity + kWindow - 1 : 0;
    for (unsigned i = 0; i < slots; ++i)
        if (from.slots[i] && !Place(table, from.slots[i])) return false;
    return true;
}

// Replaces the current table with one at least twice its size. Under the lock.
bool Grow() {
    Table* current = g_table;
    unsigned capacity = current->capacity ? current->capacity * 2 : kFirstCapacity;
    unsigned shift = current->capacity ? current->shift - 1 : live_hash::ShiftFor(LIVE_HASH_FIRST_BITS);
    for (; capacity <= kMaxCapacity; capacity *= 2, --shift) {
        if (capacity > kFirstCapacity && capacity / kMaxSlotsPerHandle > current->count + 1) return false;
        HeapBlock block;
        Table* next = NewTable(block, capacity, shift);
        if (!next) return false;
        if (!FillFrom(*next, *current)) continue;  // a window overflowed: a larger table
        next->replaced = current == &g_empty ? nullptr : current;
        __atomic_store_n(&g_table, static_cast<Table*>(block.release()), __ATOMIC_SEQ_CST);
        return true;
    }
    return false;
}

}  // namespace

Table* volatile detail::g_table = &g_empty;

void Shutdown() {
    Table* table = g_table;
    g_table = &g_empty;
    while (table != &g_empty && table) {
        HeapBlock block;
        block.reset(table);
        table = table->replaced;
    }
}

bool Add(const void* handle) {
    if (!handle) return false;
    CriticalSectionLock held(g_writers);
    for (;;) {
        Table* table = g_table;
        if (table->count < table->capacity / 2 && Place(*table, handle)) {
            g_additions = g_additions + 1;
            return true;
        }
        if (!Grow()) return false;
    }
}

DWORD Additions() { return g_additions; }

bool Remove(const void* handle) {
    if (!handle) return false;
    CriticalSectionLock held(g_writers);
    Table* table = g_table;
    const void* volatile* window = WindowOf(*table, handle);
    for (unsigned i = 0; i < kWindow; ++i) {
        if (window[i] == handle) {
            window[i] = nullptr;
            --table->count;
            return true;
        }
    }
    return false;
}

}  // namespace live_handles
