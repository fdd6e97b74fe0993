// IMSG_REGISTER_DEVICE: device records under the Devices key, written by name
// or for every device of a setup class that a Plug and Play search finds.
#include <string.h>

#include "install/guid.h"
#include "install/registration.h"
#include "manager/registry.h"
#include "manager/text_fields.h"
#include "manager/trace.h"
#include "status/pnp_search.h"

namespace {

constexpr DWORD kModuleFieldSize = QV_INTERFACE_NAME_LEN;

const ModuleEntry* EntriesOf(const DeviceRegistrationBlock* block) {
    return reinterpret_cast<const ModuleEntry*>(block + 1);
}
const ModuleEntry* EntriesOf(const DeviceRegistrationBlockLegacy* block) {
    return reinterpret_cast<const ModuleEntry*>(block + 1);
}

bool HoldsModuleEntry(const ModuleEntry& entry) {
    return fields::IsKeyName(entry.interfaceName, sizeof(entry.interfaceName)) &&
           fields::IsTerminated(entry.moduleName, sizeof(entry.moduleName)) &&
           fields::IsTerminated(entry.entryPointName, sizeof(entry.entryPointName));
}

// Every entry is well formed and names a registered interface.
bool InterfacesRegistered(HKEY interfaces, const ModuleEntry* entries, LONG count) {
    for (LONG i = 0; i < count; ++i) {
        if (!HoldsModuleEntry(entries[i])) {
            QV_TRACE(kErrors, "module entry %d holds an empty, unterminated or backslashed name", i);
            return false;
        }
        if (!db::OpenForRead(interfaces, entries[i].interfaceName)) {
            QV_TRACE(kErrors, "module entry %d names interface \"%s\", which is not registered: error %E", i,
                     entries[i].interfaceName, GetLastError());
            return false;
        }
    }
    return true;
}

// Stores a whole 128-byte field as REG_SZ of exactly 128 bytes. The registry
// appends a NUL that it finds right after a string whose last byte is not NUL,
// reading past the buffer; a copy followed by a non-NUL byte keeps both the
// size and the read within the field.
bool WriteWholeField(HKEY key, const char* name, const char* field) {
    char copy[kModuleFieldSize + 1];
    memcpy(copy, field, kModuleFieldSize);
    copy[kModuleFieldSize] = '\x01';
    return db::WriteString(key, name, copy, kModuleFieldSize);
}

// The module binding of one interface of a device, written only into a
// subkey that this call creates. A subkey created here whose values cannot all
// be written is deleted again: the device could not open that interface.
bool WriteModuleEntry(HKEY device, const ModuleEntry& entry) {
    if (!HoldsModuleEntry(entry)) return false;
    bool created = false;
    RegKey subkey = db::CreateForWrite(device, entry.interfaceName, &created);
    if (!subkey) return false;
    if (!created) {
        QV_TRACE(kDecisions, "the device keeps the module it has for interface \"%s\"", entry.interfaceName);
        return true;
    }
    bool written = db::WriteDword(subkey.get(), db::kModuleType, entry.moduleType);
    written &= WriteWholeField(subkey.get(), db::kModuleName, entry.moduleName);
    written &= WriteWholeField(subkey.get(), db::kModuleEP, entry.entryPointName);
    subkey.reset();
    if (!written) {
        QV_TRACE(kErrors, "rollback: interface subkey \"%s\" is deleted again: its values could not all be written",
                 entry.interfaceName);
        db::DeleteKey(device, entry.interfaceName);
    }
    return written;
}

// Writes one device record under the Devices key.
bool WriteDeviceRecord(HKEY devices, DWORD flags, const char* deviceName, const char* plugInPath, LONG count,
                       const ModuleEntry* entries) {
    // An empty name would address the Devices key itself, a backslash another
    // device's key.
    if (!deviceName || !fields::IsKeyName(deviceName, db::kStringBufferSize)) {
        QV_TRACE(kErrors, "a device name that is empty or holds a backslash names no record");
        return false;
    }
    bool created = false;
    RegKey device = db::CreateForWrite(devices, deviceName, &created);
    if (!device) return false;
    // Written also into a record that exists: a device registered again gets
    // the new flags.
    bool written = db::WriteDword(device.get(), db::kInstallFlag, flags);
    if (written && (flags & INSTALL_FLAG_PLUGIN)) {
        const DWORD length = plugInPath ? fields::FieldLength(plugInPath, QV_INSTALL_NAME_LEN) : 0;
        written = length != 0 && length < QV_INSTALL_NAME_LEN &&
                  db::WriteString(device.get(), db::kPlugIn, plugInPath, length + 1);
    }
    for (LONG i = 0; written && i < count; ++i) written = WriteModuleEntry(device.get(), entries[i]);
    device.reset();
    if (written) return true;
    // A record that existed before the call stays; one that this call created
    // goes with every subkey it was given.
    QV_TRACE(kErrors, "rollback: the record of device \"%s\" could not be completed; %s", deviceName,
             created ? "the record this call created is deleted again" : "the record it had before stays");
    if (created) db::DeleteTree(devices, deviceName);
    return false;
}

// Registers every device of the class that has the hardware identifier, under
// its driver's description, with flags 0: a device registered by search
// cannot be removed by name. A device without a readable description is
// passed over.
ResultCode RegisterBySearch(HKEY devices, const char* classGuid, const char* hardwareId, LONG count,
                            const ModuleEntry* entries, ResultCode result) {
    if (!fields::IsTerminated(classGuid, QV_GUID_TEXT_LEN) || !fields::IsTerminated(hardwareId, QV_GUID_TEXT_LEN))
        return RES_INSTALL_FAILED;
    GUID setupClass = {};
    if (!ParseGuidString(classGuid, &setupClass)) return result;  // no class to search
    DeviceInfoSet set(PnpGetClassDevs(&setupClass, 0));
    if (!set) {
        QV_TRACE(kErrors, "the devices of setup class %s cannot be listed: error %E; nothing is registered", classGuid,
                 GetLastError());
        return result;
    }
    DWORD index = 0;
    DWORD found = 0;
    HKEY driver = static_cast<HKEY>(INVALID_HANDLE_VALUE);
    while (FindNextDevice(set.get(), &index, hardwareId, nullptr, &driver, nullptr, 1) != -1) {
        ++found;
        if (driver == static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
            QV_TRACE(kErrors, "device %u of class %s with hardware ID \"%s\" passed over: its driver key cannot be opened",
                     index - 1, classGuid, hardwareId);
            continue;
        }
        RegKey driverKey(driver);
        char description[db::kStringBufferSize];
        if (!db::ReadString(driverKey.get(), db::kDriverDesc, description)) {
            QV_TRACE(kErrors, "device %u of class %s with hardware ID \"%s\" passed over: its DriverDesc cannot be read: error %E",
                     index - 1, classGuid, hardwareId, GetLastError());
            continue;
        }
        QV_TRACE(kDecisions, "device %u of class %s with hardware ID \"%s\" is registered as \"%s\"", index - 1, classGuid,
                 hardwareId, description);
        if (!WriteDeviceRecord(devices, 0, description, nullptr, count, entries)) result = RES_INSTALL_FAILED;
    }
    if (found == 0)
        QV_TRACE(kDecisions, "none of the %u devices of setup class %s has hardware ID \"%s\": nothing is registered", index,
                 classGuid, hardwareId);
    return result;
}

}  // namespace

ResultCode RegisterDevice(Database& database, const DeviceRegistrationBlock* block) {
    HeldKeys keys(database);
    ResultCode result = keys.open() ? RES_OK : RES_NOT_OPEN;
    if (block->version > DATABASE_VERSION) return RES_BAD_VERSION;
    const bool current = block->version == DATABASE_VERSION;
    const auto* legacy = reinterpret_cast<const DeviceRegistrationBlockLegacy*>(block);
    const LONG count = current ? block->count : legacy->count;
    const ModuleEntry* entries = current ? EntriesOf(block) : EntriesOf(legacy);
    if (!InterfacesRegistered(keys.interfaces(), entries, count)) return RES_INSTALL_FAILED;

    if (current && (block->flags & INSTALL_FLAG_BY_NAME)) {
        if (!fields::IsKeyName(block->deviceName, sizeof(block->deviceName))) {
            QV_TRACE(kErrors, "device name \"%.*s\" is empty, unterminated or holds a backslash", QV_INSTALL_NAME_LEN,
                     block->deviceName);
            return RES_INSTALL_FAILED;
        }
        return WriteDeviceRecord(keys.devices(), block->flags, block->deviceName, block->plugInPath, count, entries)
                   ? RES_OK
                   : RES_INSTALL_FAILED;
    }
    return RegisterBySearch(keys.devices(), current ? block->classGuid : legacy->classGuid,
                            current ? block->hardwareId : legacy->hardwareId, count, entries, result);
}

