#include "lensorctl/edge_block.h"

#include <cstring>

#include "lensorctl/lensorctl.h"

namespace {

constexpr DWORD kPage = 4096;
constexpr int kSlots = 128;

// The live blocks; a slot is taken and given back with an atomic exchange.
EdgeBlock* volatile g_live[kSlots] = {};

}  // namespace

std::string AddressInModule(DWORD address) {
    MEMORY_BASIC_INFORMATION info = {};
    char path[MAX_PATH] = {};
    if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)) && info.AllocationBase &&
        GetModuleFileNameA(static_cast<HMODULE>(info.AllocationBase), path, MAX_PATH)) {
        const char* file = std::strrchr(path, '\\');
        return std::string(file ? file + 1 : path) + "+" + Hex(address - reinterpret_cast<DWORD>(info.AllocationBase));
    }
    return Hex(address);
}

EdgeBlock::EdgeBlock(DWORD size, const char* name) : size_(size), name_(name) {
    const DWORD pages = (size + kPage - 1) / kPage + 1;
    base_ = static_cast<BYTE*>(VirtualAlloc(nullptr, pages * kPage, MEM_COMMIT, PAGE_READWRITE));
    if (!base_) return;
    guard_ = base_ + (pages - 1) * kPage;
    DWORD old = 0;
    VirtualProtect(guard_, kPage, PAGE_NOACCESS, &old);
    block_ = guard_ - size;
    std::memset(block_, 0, size);
    for (int i = 0; i < kSlots && slot_ < 0; ++i)
        if (__sync_bool_compare_and_swap(&g_live[i], static_cast<EdgeBlock*>(nullptr), this)) slot_ = i;
}

EdgeBlock::~EdgeBlock() {
    if (slot_ >= 0) g_live[slot_] = nullptr;
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
}

std::string EdgeBlock::OverrunText() const {
    if (!overran()) return std::string();
    return std::string(overrunWrote_ ? "writes" : "reads") + " past the " + std::to_string(size_) + "-byte " + name_ + " (first at byte " +
           std::to_string(overrunOffset_) + ", at " + AddressInModule(overrunAt_) + ")";
}

bool EdgeBlock::Claim(const EXCEPTION_RECORD* record) {
    const BYTE* at = reinterpret_cast<const BYTE*>(record->ExceptionInformation[1]);
    if (!guard_ || at < guard_ || at >= guard_ + kPage) return false;
    DWORD old = 0;
    if (!VirtualProtect(guard_, kPage, PAGE_READWRITE, &old)) return false;
    if (!overran()) {
        overrunAt_ = reinterpret_cast<DWORD>(record->ExceptionAddress);
        overrunWrote_ = record->ExceptionInformation[0] == 1;
        overrunOffset_ = static_cast<DWORD>(at - block_);
    }
    return true;
}

bool EdgeBlock::ClaimOverrun(const EXCEPTION_RECORD* record) {
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) return false;
    for (EdgeBlock* block : g_live)
        if (block && block->Claim(record)) return true;
    return false;
}
