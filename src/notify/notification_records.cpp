// The process's ring of notification records (notification_records.h).
//
// The ring is a block of the process heap that no one frees. Every load of
// the library finds it again through an atom of the process's own atom
// table: after a fixed prefix, 32 letters spell the ring's address, one bit
// each, 'X' for 1 and 'x' for 0. Atoms compare without regard to case, so
// the name with every letter small finds the atom, and the atom's stored
// spelling gives the address. A process thus keeps one ring, however often
// it loads and unloads the library.
#include "notify/notification_records.h"

#include <cstring>

namespace {

constexpr DWORD kRingSignature = 0x474E5251;  // "QRNG"
constexpr char kAtomPrefix[] = "QvLensorNotificationRecords";
constexpr size_t kPrefixLength = sizeof kAtomPrefix - 1;
constexpr size_t kAddressLetters = 32;
constexpr size_t kAtomNameLength = kPrefixLength + kAddressLetters;

void SpellAddress(const NotificationRing* ring, char (&name)[kAtomNameLength + 1]) {
    const DWORD address = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(ring));
    memcpy(name, kAtomPrefix, kPrefixLength);
    for (size_t bit = 0; bit < kAddressLetters; ++bit)
        name[kPrefixLength + bit] = ((address >> bit) & 1) ? 'X' : 'x';
    name[kAtomNameLength] = '\0';
}

// The ring that the atom's spelling names, if it is one.
NotificationRing* ReadAddress(const char* name, size_t length) {
    if (length != kAtomNameLength) return nullptr;
    DWORD address = 0;
    for (size_t bit = 0; bit < kAddressLetters; ++bit) {
        const char letter = name[kPrefixLength + bit];
        if (letter != 'X' && letter != 'x') return nullptr;
        if (letter == 'X') address |= DWORD(1) << bit;
    }
    auto* ring = reinterpret_cast<NotificationRing*>(static_cast<ULONG_PTR>(address));
    if (!ring || IsBadWritePtr(ring, sizeof *ring) || ring->signature != kRingSignature) return nullptr;
    return ring;
}

NotificationRing* FindRing() {
    char name[kAtomNameLength + 1];
    SpellAddress(nullptr, name);  // every address letter small
    const ATOM atom = FindAtomA(name);
    if (!atom) return nullptr;
    char stored[kAtomNameLength + 2] = {};
    const UINT length = GetAtomNameA(atom, stored, sizeof stored);
    return ReadAddress(stored, length);
}

}  // namespace

NotificationRing* ProcessRecordRing() {
    if (NotificationRing* found = FindRing()) return found;
    auto* ring = static_cast<NotificationRing*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(NotificationRing)));
    if (!ring) return nullptr;
    ring->signature = kRingSignature;
    char name[kAtomNameLength + 1];
    SpellAddress(ring, name);
    // Without its atom the ring still serves this load; the next load makes another.
    AddAtomA(name);
    return ring;
}

NotificationRecord& TakeNextRecord(NotificationRing& ring) {
    const DWORD slot = ring.next % kRecordRingSize;
    const NotificationRecord& previous = ring.records[(slot + kRecordRingSize - 1) % kRecordRingSize];
    NotificationRecord& record = ring.records[slot];
    ring.next = (slot + 1) % kRecordRingSize;
    memcpy(record.description, previous.description, sizeof record.description);
    return record;
}
