// IMSG_REGISTER_INTERFACES and IMSG_UNREGISTER_INTERFACES: the interface
// subkeys of the Interfaces key and its InterfacesCount.
#include "install/name_fields.h"
#include "manager/manager_context.h"
#include "manager/registry.h"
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

// Writes Version into Info, creating Info when it is missing.
bool WriteDatabaseVersion(HKEY root) {
    RegKey info = db::CreateForWrite(root, db::kInfoKey);
    return info && db::WriteDword(info.get(), db::kVersion, DATABASE_VERSION);
}

// Creates one interface subkey and writes its numbers, only into a subkey that
// this call creates. A subkey created here whose numbers cannot all be written
// is deleted again: it would be an interface that cannot be opened.
template <class Entry>
ResultCode RegisterEntry(HKEY interfaces, Entry& entry) {
    entry.created = 0;
    if (!install::IsKeyName(entry.name, sizeof(entry.name))) {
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
        RegDeleteKeyA(interfaces, entry.name);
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
            RegDeleteKeyA(interfaces, entries[i].name);
        }
        return result;
    }
    if (createdCount == 0) return RES_OK;
    // Not a recount: the count before this call plus what it added.
    db::WriteDword(interfaces, db::kInterfacesCount, countBefore + createdCount);
    return RES_OK;
}

// Whether some registered device has a subkey named after the interface.
enum class Usage { kUsed, kUnused, kUnknown };

Usage InterfaceUsage(HKEY devices, const char* interfaceName) {
    if (!devices) return Usage::kUnknown;
    char device[db::kSubkeyNameSize];
    DWORD failedInARow = 0;
    for (DWORD index = 0;; ++index) {
        switch (db::EnumSubkey(devices, index, device, sizeof(device))) {
        case db::EnumResult::kNoMoreItems:
            return Usage::kUnused;
        case db::EnumResult::kFailed:
            // A key deleted under its open handle fails at every index and
            // never reports the end; then no device can be ruled out.
            if (++failedInARow >= db::kMaxFailedIndexes) return Usage::kUnknown;
            continue;
        case db::EnumResult::kName:
            failedInARow = 0;
            break;
        }
        RegKey deviceKey = db::OpenForRead(devices, device);
        if (deviceKey && db::OpenForRead(deviceKey.get(), interfaceName)) return Usage::kUsed;
    }
}

template <class Entry>
void UnregisterEntries(HKEY interfaces, HKEY devices, const Entry* entries, LONG count) {
    bool deleted = false;
    for (LONG i = 0; i < count; ++i) {
        const Entry& entry = entries[i];
        // An empty name would address the Interfaces key itself.
        if (!install::IsKeyName(entry.name, sizeof(entry.name))) continue;
        const Usage usage = InterfaceUsage(devices, entry.name);
        if (usage != Usage::kUnused) {
            QV_TRACE(kDecisions, "interface \"%s\" is kept: %s", entry.name,
                     usage == Usage::kUsed ? "a registered device uses it" : "the devices cannot all be read");
            continue;
        }
        db::DeleteTree(interfaces, entry.name);
        deleted = true;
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

ResultCode ManagerContext::RegisterInterfaces(InterfaceRegistrationBlock* block) {
    // Without an opening the call runs on without keys, so that a later
    // failure replaces this result.
    ResultCode result = isOpen ? RES_OK : RES_NOT_OPEN;
    if (block->version > DATABASE_VERSION) return RES_BAD_VERSION;
    if (!WriteDatabaseVersion(rootKey.get())) {
        QV_TRACE(kErrors, "the database's Info\\Version cannot be written%s", rootKey ? "" : ": no database is open");
        return RES_REGISTRY_ERROR;
    }
    if (block->version == DATABASE_VERSION)
        return RegisterEntries(interfacesKey.get(), EntriesOf<InterfaceEntry>(block), block->count, result);
    return RegisterEntries(interfacesKey.get(), EntriesOf<InterfaceEntryLegacy>(block), block->count, result);
}

ResultCode ManagerContext::UnregisterInterfaces(const InterfaceRegistrationBlock* block) {
    ResultCode result = isOpen ? RES_OK : RES_NOT_OPEN;
    const LONG count = block->count;
    // Every version other than the current one reads as the older layout.
    if (block->version == DATABASE_VERSION)
        UnregisterEntries(interfacesKey.get(), devicesKey.get(), EntriesOf<InterfaceEntry>(block), count);
    else
        UnregisterEntries(interfacesKey.get(), devicesKey.get(), EntriesOf<InterfaceEntryLegacy>(block), count);
    return result;
}
