// IMSG_REGISTER_INTERFACES and IMSG_UNREGISTER_INTERFACES: the interface
// subkeys of the Interfaces key and its InterfacesCount.
#include <algorithm>

#include "install/registration.h"
#include "manager/names.h"
#include "manager/registry.h"
#include "manager/text_fields.h"
#include "manager/trace.h"

namespace {

// An entry of the older layout names no device-name offset; the manager then
// writes the device name at offset 4 of the open command's block.
constexpr DWORD kDefaultDeviceNameOffset = 4;

bool IsReservedCode(DWORD openCommand) {
    return openCommand >= RESERVED_CODE_FIRST && openCommand <= RESERVED_CODE_LAST;
}

DWORD DeviceNameOffset(const InterfaceEntry& entry) { return entry.deviceNameOffset; }
DWORD DeviceNameOffset(const InterfaceEntryLegacy&) { return kDefaultDeviceNameOffset; }

DWORD SubkeyCountOrZero(HKEY key) {
    DWORD count = 0;
    if (!db::QuerySubkeyCount(key, &count)) return 0;
    return count;
}

// Creates one interface subkey and writes its numbers, only into a subkey that
// this call creates. A subkey created here whose numbers cannot all be written
// is deleted again: it would be an interface that cannot be opened.
template <class Entry>
ResultCode RegisterEntry(HKEY interfaces, Entry& entry) {
    entry.created = 0;
    if (!fields::IsKeyName(entry.name, sizeof(entry.name))) {
        QV_TRACE(kErrors, "interface name \"%.*s\" is empty, unterminated or holds a backslash", sizeof(entry.name), entry.name);
        return RES_INSTALL_FAILED;
    }
    bool created = false;
    RegKey subkey = db::CreateForWrite(interfaces, entry.name, &created);
    if (!subkey) return RES_INSTALL_FAILED;
    if (!created) {
        QV_TRACE(kDecisions, "interface \"%s\" is registered already: it keeps its stored numbers", entry.name);
        return RES_OK;
    }
    bool written = db::WriteDword(subkey.get(), db::kR1OValue, DeviceNameOffset(entry));
    written &= db::WriteDword(subkey.get(), db::kR2OValue, entry.contextOffset);
    written &= db::WriteDword(subkey.get(), db::kMOCValue, entry.openCommand);
    subkey.reset();
    if (!written) {
        QV_TRACE(kErrors, "rollback: interface \"%s\" is deleted again: its numbers could not all be written", entry.name);
        db::DeleteKey(interfaces, entry.name);
        return RES_INSTALL_FAILED;
    }
    entry.created = 1;
    return RES_OK;
}

// Steps through the entries; on a failure deletes again, last to first, the
// subkeys that this call created (their created flags stay 1).
template <class Entry>
ResultCode RegisterEntries(HKEY interfaces, Entry* entries, LONG count, ResultCode result) {
    const DWORD countBefore = SubkeyCountOrZero(interfaces);
    DWORD createdCount = 0;
    LONG walked = 0;
    for (; walked < count; ++walked) {
        Entry& entry = entries[walked];
        if (IsReservedCode(entry.openCommand)) {
            QV_TRACE(kErrors, "interface \"%.*s\": open command 0x%x lies in the reserved range 0x%x..0x%x", sizeof(entry.name),
                     entry.name, entry.openCommand, RESERVED_CODE_FIRST, RESERVED_CODE_LAST);
            result = RES_RESERVED_CODE;
            break;
        }
        ResultCode entryResult = RegisterEntry(interfaces, entry);
        if (entryResult != RES_OK) {
            result = entryResult;
            break;
        }
        createdCount += entry.created;
    }
    if (result != RES_OK) {
        // Only the entries before the one that stopped the walk carry flags
        // that this call set.
        for (LONG i = walked - 1; i >= 0; --i) {
            if (entries[i].created != 1) continue;
            QV_TRACE(kErrors, "rollback: interface \"%s\", created by this call, is deleted again: entry %d failed with %R",
                     entries[i].name, walked, result);
            db::DeleteKey(interfaces, entries[i].name);
        }
        return result;
    }
    if (createdCount == 0) return RES_OK;
    // Not a recount: the count before this call plus what it added.
    db::WriteDword(interfaces, db::kInterfacesCount, countBefore + createdCount);
    return RES_OK;
}

// ---- Removal ----
//
// An interface stays registered while some registered device has a subkey of
// its name, the names compared as the registry compares them. One walk of the
// Devices key answers that for every interface of the list at once: each
// device's subkeys are listed and looked up among the list's names.

enum class Usage { kPending, kUsed, kUnused, kUnknown };

// An interface of the list and what the walk found out about it.
struct Candidate {
    const char* name;
    bool sevenBit;   // the name has no 8-bit character
    Usage usage;
};

bool IsSevenBit(const char* name) {
    for (; *name; ++name)
        if (static_cast<unsigned char>(*name) >= 0x80) return false;
    return true;
}

// For names of 7-bit characters the registry's rule is that of names::, the
// case of the letters A to Z alone.
bool ByFoldedName(const Candidate* a, const Candidate* b) { return names::CompareIgnoringCase(a->name, b->name) < 0; }

// The interfaces of one part of the list, in the block's order, and the 7-bit
// ones among them sorted by name. As many as memory allows are taken at once.
class CandidateList final {
public:
    explicit CandidateList(LONG count) {
        constexpr LONG kMostAtOnce = 65536;
        const LONG wanted = count < kMostAtOnce ? count : kMostAtOnce;
        if (wanted <= kFallbackSize) return;
        block_ = HeapBlock(static_cast<SIZE_T>(wanted) * (sizeof(Candidate) + sizeof(Candidate*)));
        if (block_) {
            items_ = block_.as<Candidate>();
            sorted_ = reinterpret_cast<Candidate**>(items_ + wanted);
            capacity_ = wanted;
        }
    }
    LONG capacity() const { return capacity_; }

    // Takes the entries of the list from `first` on, as many as there is room
    // for; names that are no key name are left out. Answers how many entries
    // were looked at.
    template <class Entry>
    LONG Take(const Entry* entries, LONG first, LONG count) {
        size_ = 0;
        sevenBit_ = 0;
        LONG taken = 0;
        for (; taken < capacity_ && first + taken < count; ++taken) {
            const Entry& entry = entries[first + taken];
            // An empty name would address the Interfaces key itself.
            if (!fields::IsKeyName(entry.name, sizeof(entry.name))) continue;
            Candidate& candidate = items_[size_++];
            candidate = {entry.name, IsSevenBit(entry.name), Usage::kPending};
            if (candidate.sevenBit) sorted_[sevenBit_++] = &candidate;
        }
        std::sort(sorted_, sorted_ + sevenBit_, ByFoldedName);
        pending_ = size_;
        return taken;
    }

    Candidate* begin() { return items_; }
    Candidate* end() { return items_ + size_; }
    bool AnyPending() const { return pending_ != 0; }

    void MarkUsed(Candidate& candidate) {
        if (candidate.usage != Usage::kPending) return;
        candidate.usage = Usage::kUsed;
        --pending_;
    }
    // Marks every interface that `name` (7-bit) names as used.
    void MarkUsed(const char* name) {
        Candidate probe = {name, true, Usage::kPending};
        auto range = std::equal_range(sorted_, sorted_ + sevenBit_, &probe, ByFoldedName);
        for (Candidate** c = range.first; c != range.second; ++c) MarkUsed(**c);
    }
    // What the walk's end tells about the interfaces no device was found to use.
    void Settle(Usage usage) {
        for (Candidate& candidate : *this)
            if (candidate.usage == Usage::kPending) candidate.usage = usage;
        pending_ = 0;
    }

private:
    static constexpr LONG kFallbackSize = 64;
    HeapBlock block_;
    Candidate fallbackItems_[kFallbackSize];
    Candidate* fallbackSorted_[kFallbackSize];
    Candidate* items_ = fallbackItems_;
    Candidate** sorted_ = fallbackSorted_;
    LONG capacity_ = kFallbackSize;
    LONG size_ = 0;
    LONG sevenBit_ = 0;
    LONG pending_ = 0;
};

// Marks the interfaces that the device of `device` has subkeys of.
void MarkInterfacesOf(HKEY device, CandidateList& list) {
    // The fold matches 7-bit names exactly as the registry does; any other
    // name, and every name when a subkey has 8-bit characters or cannot be
    // listed, is left to the registry itself.
    bool folded = true;
    db::SubkeyListing listing(device);
    char name[db::kSubkeyNameSize];
    db::EnumResult read;
    while ((read = listing.Next(name)) == db::EnumResult::kName) {
        if (IsSevenBit(name))
            list.MarkUsed(name);
        else
            folded = false;
    }
    if (read == db::EnumResult::kFailed || listing.skipped()) folded = false;
    for (Candidate& candidate : list)
        if (candidate.usage == Usage::kPending && !(folded && candidate.sevenBit) &&
            db::OpenForRead(device, candidate.name))
            list.MarkUsed(candidate);
}

// One walk of the Devices key for every interface of the list.
void FindUsers(HKEY devices, CandidateList& list) {
    if (!devices) return list.Settle(Usage::kUnknown);
    db::SubkeyListing listing(devices);
    char device[db::kSubkeyNameSize];
    while (list.AnyPending()) {
        switch (listing.Next(device)) {
        case db::EnumResult::kNoMoreItems:
            return list.Settle(Usage::kUnused);
        case db::EnumResult::kFailed:
            // A key deleted under its open handle never reports the end;
            // then no device can be ruled out.
            return list.Settle(Usage::kUnknown);
        case db::EnumResult::kName:
            break;
        }
        RegKey deviceKey = db::OpenForRead(devices, device);
        if (deviceKey) MarkInterfacesOf(deviceKey.get(), list);
    }
}

template <class Entry>
void UnregisterEntries(HKEY interfaces, HKEY devices, const Entry* entries, LONG count) {
    bool deleted = false;
    CandidateList list(count);
    for (LONG first = 0; first < count;) {
        first += list.Take(entries, first, count);
        FindUsers(devices, list);
        for (const Candidate& candidate : list) {
            if (candidate.usage != Usage::kUnused) {
                QV_TRACE(kDecisions, "interface \"%s\" is kept: %s", candidate.name,
                         candidate.usage == Usage::kUsed ? "a registered device uses it" : "the devices cannot all be read");
                continue;
            }
            db::DeleteTree(interfaces, candidate.name);
            deleted = true;
        }
    }
    if (deleted) db::WriteDword(interfaces, db::kInterfacesCount, SubkeyCountOrZero(interfaces));
}

template <class Entry> Entry* EntriesOf(InterfaceRegistrationBlock* block) {
    return reinterpret_cast<Entry*>(block + 1);
}
template <class Entry> const Entry* EntriesOf(const InterfaceRegistrationBlock* block) {
    return reinterpret_cast<const Entry*>(block + 1);
}

}  // namespace

ResultCode RegisterInterfaces(Database& database, InterfaceRegistrationBlock* block) {
    HeldKeys keys(database);
    // Without an opening the call runs on without keys, so that a later
    // failure replaces this result.
    ResultCode result = keys.open() ? RES_OK : RES_NOT_OPEN;
    if (block->version > DATABASE_VERSION) return RES_BAD_VERSION;
    if (!database.WriteVersion(keys.open())) return RES_REGISTRY_ERROR;
    if (block->version == DATABASE_VERSION)
        return RegisterEntries(keys.interfaces(), EntriesOf<InterfaceEntry>(block), block->count, result);
    return RegisterEntries(keys.interfaces(), EntriesOf<InterfaceEntryLegacy>(block), block->count, result);
}

ResultCode UnregisterInterfaces(Database& database, const InterfaceRegistrationBlock* block) {
    HeldKeys keys(database);
    ResultCode result = keys.open() ? RES_OK : RES_NOT_OPEN;
    const LONG count = block->count;
    // Every version other than the current one reads as the older layout.
    if (block->version == DATABASE_VERSION)
        UnregisterEntries(keys.interfaces(), keys.devices(), EntriesOf<InterfaceEntry>(block), count);
    else
        UnregisterEntries(keys.interfaces(), keys.devices(), EntriesOf<InterfaceEntryLegacy>(block), count);
    return result;
}
