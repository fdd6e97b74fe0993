#include "interfaces/handle_memory.h"

#include <windows.h>

#include <string.h>

#include "interfaces/live_handles.h"
#include "interfaces/interface_handle.h"
#include "manager/owners.h"

namespace handle_memory {

namespace {

constexpr DWORD kPageSize = 4096;  // the page of every x86 Windows
constexpr DWORD kSlotSize = (sizeof(InterfaceHandle) + 7) & ~7u;
constexpr unsigned kSlotsPerPage = kPageSize / kSlotSize;
constexpr unsigned kPagesPerRegion = 256;  // 1 MiB of address space
constexpr DWORD kRegionSize = kPagesPerRegion * kPageSize;
static_assert(kSlotsPerPage >= 8, "a page holds several handles");
// The slots of consecutive pages start 8 bytes further on, within what a
// page has left over: slots at the same offset in every page lie on a
// lattice that the live-handle registry's multiplicative hash folds onto
// itself (with 64 handles open, half of them missed their home slot; with
// the shift, fewer than one in ten, fewer than with heap addresses).
constexpr unsigned kSlotStarts = (kPageSize - kSlotsPerPage * kSlotSize) / 8 + 1;

struct Page {
    BYTE* memory;
    BYTE* slots;        // the first slot, kSlotStarts apart from page to page
    unsigned inUse;     // slots handed out and not released (given-back ones included)
    DWORD restsSince;   // live_handles::Additions() when it was decommitted
    Page* nextResting;
};

// A region of reserved address space and the state of its pages; its pages
// are carved from the first on, and only the newest region has pages that
// were never carved.
struct Region {
    BYTE* base;
    unsigned pagesCarved;
    Region* older;
    Page pages[kPagesPerRegion];
};

// Guards everything below.
CriticalSection g_lock;
Region* g_newest = nullptr;
Page* g_carving = nullptr;      // the page slots are carved from, or null
unsigned g_carved = 0;          // slots of g_carving handed out so far
Page* g_restingFirst = nullptr; // decommitted pages, the longest resting first
Page* g_restingLast = nullptr;
void* g_givenBack = nullptr;    // slots never handed to the application, linked through their first word

// A newly reserved region, the newest; null when the address space or the
// heap has none left. Under the lock.
Region* ReserveRegion() {
    HeapBlock block(sizeof(Region), HEAP_ZERO_MEMORY);
    if (!block) return nullptr;
    void* base = VirtualAlloc(nullptr, kRegionSize, MEM_RESERVE, PAGE_NOACCESS);
    if (!base) return nullptr;
    Region* region = block.as<Region>();
    region->base = static_cast<BYTE*>(base);
    for (unsigned i = 0; i < kPagesPerRegion; ++i) {
        region->pages[i].memory = region->base + i * kPageSize;
        region->pages[i].slots = region->pages[i].memory + i % kSlotStarts * 8;
    }
    region->older = g_newest;
    g_newest = static_cast<Region*>(block.release());
    return region;
}

bool RestedEnough(const Page& page) { return live_handles::Additions() - page.restsSince >= kReuseDistance; }

// The next page to carve slots from, committed; null when none can be had.
// Under the lock.
Page* NextPage() {
    Region* region = g_newest;
    Page* page = nullptr;
    if (region && region->pagesCarved < kPagesPerRegion) {
        page = &region->pages[region->pagesCarved];
    } else if (g_restingFirst && RestedEnough(*g_restingFirst)) {
        page = g_restingFirst;
    } else {
        region = ReserveRegion();
        if (!region) return nullptr;
        page = &region->pages[0];
    }
    if (!VirtualAlloc(page->memory, kPageSize, MEM_COMMIT, PAGE_READWRITE)) return nullptr;
    if (page == g_restingFirst) {
        g_restingFirst = page->nextResting;
        if (!g_restingFirst) g_restingLast = nullptr;
        page->nextResting = nullptr;
    } else {
        ++region->pagesCarved;
    }
    return page;
}

// Decommits a page whose slots are all closed and queues it last. Under the lock.
void Rest(Page& page) {
    VirtualFree(page.memory, kPageSize, MEM_DECOMMIT);
    page.restsSince = live_handles::Additions();
    if (g_restingLast) g_restingLast->nextResting = &page;
    else g_restingFirst = &page;
    g_restingLast = &page;
}

// The page that holds `slot`; null for an address that is no slot of this memory.
Page* PageOf(const void* slot) {
    const BYTE* at = static_cast<const BYTE*>(slot);
    for (Region* region = g_newest; region; region = region->older) {
        const DWORD offset = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(at) - reinterpret_cast<ULONG_PTR>(region->base));
        if (offset >= kRegionSize) continue;
        Page* page = &region->pages[offset / kPageSize];
        const DWORD intoSlots = static_cast<DWORD>(at - page->slots);
        if (at < page->slots || intoSlots % kSlotSize != 0 || intoSlots >= kSlotsPerPage * kSlotSize) return nullptr;
        return page;
    }
    return nullptr;
}

}  // namespace

void* Take() {
    CriticalSectionLock held(g_lock);
    if (g_givenBack) {
        void* slot = g_givenBack;
        g_givenBack = *static_cast<void**>(slot);
        *static_cast<void**>(slot) = nullptr;
        return slot;
    }
    if (!g_carving) {
        g_carving = NextPage();
        if (!g_carving) return nullptr;
        g_carved = 0;
    }
    Page* page = g_carving;
    void* slot = page->slots + g_carved * kSlotSize;
    ++page->inUse;
    if (++g_carved == kSlotsPerPage) g_carving = nullptr;
    return slot;
}

void Release(void* slot) {
    if (!slot) return;
    CriticalSectionLock held(g_lock);
    Page* page = PageOf(slot);
    if (!page) return;
    // A message that found the handle live just before its closing reads
    // no tag here, if it reads the slot before its page goes.
    memset(slot, 0, kSlotSize);
    if (--page->inUse == 0 && page != g_carving) Rest(*page);
}

void GiveBack(void* slot) {
    if (!slot) return;
    CriticalSectionLock held(g_lock);
    if (!PageOf(slot)) return;
    memset(slot, 0, kSlotSize);
    *static_cast<void**>(slot) = g_givenBack;
    g_givenBack = slot;
}

void Shutdown() {
    CriticalSectionLock held(g_lock);
    while (Region* region = g_newest) {
        g_newest = region->older;
        VirtualFree(region->base, 0, MEM_RELEASE);
        releasers::FreeHeapBlock(region);
    }
    g_carving = nullptr;
    g_carved = 0;
    g_restingFirst = g_restingLast = nullptr;
    g_givenBack = nullptr;
}

}  // namespace handle_memory
