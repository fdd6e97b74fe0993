// IMSG_UNREGISTER_DEVICE: device records removed by name, or by a search of
// a setup class for a hardware identifier; devices that the search does not
// list are looked up in the Windows registry's own device tree.
#include "install/guid.h"
#include "install/registration.h"
#include "manager/registry.h"
#include "manager/text_fields.h"
#include "manager/trace.h"
#include "status/os_family.h"
#include "status/pnp_search.h"

namespace {

constexpr char kDriver[] = "Driver";

// Where a family keeps its device tree, below HKEY_LOCAL_MACHINE: the prefix
// of the device path of a hardware identifier (its instances are the subkeys)
// and the prefix of the path of an instance's driver key.
struct DeviceTreePlaces {
    const char* devicePrefix;
    const char* driverPrefix;
};
constexpr DeviceTreePlaces kPlaces98 = {"Enum\\", "System\\CurrentControlSet\\Services\\Class\\"};
constexpr DeviceTreePlaces kPlacesNt = {"System\\CurrentControlSet\\Enum\\", "System\\CurrentControlSet\\Control\\Class\\"};

// Windows 95 and NT 4 have no places: nothing is removed there.
const DeviceTreePlaces* PlacesFor(DWORD family) {
    if (family == OS_WIN98 || family == OS_WINME) return &kPlaces98;
    if (family == OS_WIN2000 || family == OS_WINXP_OR_LATER) return &kPlacesNt;
    return nullptr;
}

constexpr DWORD kDevicePathSize = 260;
constexpr DWORD kDriverPathSize = 64 + db::kStringBufferSize;  // the longest prefix and a Driver value

// Copies `text` to `to` and returns the end of the copy, at its NUL.
char* Append(char* to, const char* text) {
    while ((*to = *text++) != '\0') ++to;
    return to;
}

// Deletes the record named by the key's DriverDesc, if it can be read and
// names a record as registration would: an empty text would address the
// Devices key itself, one with a backslash a subkey of another record.
void DeleteRecordNamedBy(HKEY devices, HKEY driverKey) {
    char name[db::kStringBufferSize];
    if (!db::ReadString(driverKey, db::kDriverDesc, name)) return;
    if (fields::IsKeyName(name, sizeof(name)))
        db::DeleteTree(devices, name);
    else
        QV_TRACE(kDecisions, "DriverDesc \"%s\" names no record: nothing is removed for it", name);
}

// The record of the instance's driver, if the instance has one.
void RemoveInstanceRecord(HKEY devices, HKEY devicePath, const char* instance, const char* driverPrefix) {
    RegKey instanceKey = db::OpenForRead(devicePath, instance);
    if (!instanceKey) return;
    char driver[db::kStringBufferSize];
    if (!db::ReadString(instanceKey.get(), kDriver, driver)) return;
    char path[kDriverPathSize];
    if (static_cast<DWORD>(lstrlenA(driverPrefix) + lstrlenA(driver)) >= sizeof(path)) return;
    Append(Append(path, driverPrefix), driver);
    RegKey driverKey = db::OpenForRead(HKEY_LOCAL_MACHINE, path);
    if (driverKey) DeleteRecordNamedBy(devices, driverKey.get());
}

// Removes the records named by the drivers of every instance of the hardware
// identifier that the family's device tree holds, attached or not.
void RemoveUnattachedDevices(HKEY devices, const char* hardwareId) {
    const DeviceTreePlaces* places = PlacesFor(GetOsFamily());
    if (!places) QV_TRACE(kDecisions, "Windows 95 and NT 4 keep no device tree to read: nothing more is removed");
    if (!places || !devices) return;
    if (static_cast<DWORD>(lstrlenA(places->devicePrefix) + lstrlenA(hardwareId)) >= kDevicePathSize) return;
    char path[kDevicePathSize];
    Append(Append(path, places->devicePrefix), hardwareId);
    RegKey devicePath = db::OpenForRead(HKEY_LOCAL_MACHINE, path);
    if (!devicePath) return;
    db::SubkeyListing listing(devicePath.get());
    char instance[db::kSubkeyNameSize];
    while (listing.Next(instance) == db::EnumResult::kName)
        RemoveInstanceRecord(devices, devicePath.get(), instance, places->driverPrefix);
}

// A device registered by search cannot be removed by name, and a name with a
// backslash names no record.
ResultCode RemoveByName(HKEY devices, const char* name) {
    if (!fields::IsKeyName(name, QV_INSTALL_NAME_LEN)) {
        QV_TRACE(kErrors, "device name \"%.*s\" holds a backslash: it names no record", QV_INSTALL_NAME_LEN, name);
        return RES_NOT_REMOVABLE;
    }
    RegKey device = db::OpenForRead(devices, name);
    if (!device) {
        QV_TRACE(kErrors, "device \"%s\" is not removed: it is not registered: error %E", name, GetLastError());
        return RES_NOT_REMOVABLE;
    }
    DWORD flags = 0;
    bool read = db::ReadDword(device.get(), db::kInstallFlag, &flags);
    device.reset();
    if (!read || !(flags & INSTALL_FLAG_BY_NAME)) {
        QV_TRACE(kErrors, "device \"%s\" is not removed: %s", name,
                 read ? "it was registered by a search, not by name" : "its InstallFlag cannot be read");
        return RES_NOT_REMOVABLE;
    }
    db::DeleteTree(devices, name);
    return RES_OK;
}

// Removes the record of every device of the class that has the hardware
// identifier, whatever its install flags; reports nothing of what it did.
void RemoveByClass(HKEY devices, const char* classText, const char* hardwareId) {
    GUID setupClass = {};
    bool found = false;
    // Without the class read there is no class to search, only the device tree.
    DeviceInfoSet set;
    if (ParseGuidString(classText, &setupClass)) set.reset(PnpGetClassDevs(&setupClass, 0));
    if (set) {
        DWORD index = 0;
        HKEY driverKey = nullptr;
        while (FindNextDevice(set.get(), &index, hardwareId, nullptr, &driverKey, nullptr, 0) == 1) {
            if (driverKey == static_cast<HKEY>(INVALID_HANDLE_VALUE)) continue;
            RegKey key(driverKey);
            found = true;
            DeleteRecordNamedBy(devices, key.get());
        }
    }
    set.reset();
    if (found) return;
    QV_TRACE(kDecisions, "no device of class %s with hardware ID \"%s\" is attached: the device tree is read instead",
             classText, hardwareId);
    RemoveUnattachedDevices(devices, hardwareId);
}

}  // namespace

ResultCode UnregisterDevice(Database& database, const DeviceUnregistrationBlock* block) {
    HeldKeys keys(database);
    ResultCode result = keys.open() ? RES_OK : RES_NOT_OPEN;
    const char* classText;
    const char* hardwareId;
    if (block->version == DATABASE_VERSION) {
        if (block->deviceName[0] && block->hardwareId[0]) return RES_INVALID_PARAMETER;
        if (block->deviceName[0]) {
            if (!fields::IsTerminated(block->deviceName, sizeof(block->deviceName))) return RES_INVALID_PARAMETER;
            return RemoveByName(keys.devices(), block->deviceName);
        }
        classText = block->classGuid;
        hardwareId = block->hardwareId;
    } else {
        const auto* legacy = reinterpret_cast<const DeviceUnregistrationBlockLegacy*>(block);
        classText = legacy->classGuid;
        hardwareId = legacy->hardwareId;
    }
    if (!fields::IsTerminated(classText, QV_GUID_TEXT_LEN) || !fields::IsTerminated(hardwareId, QV_GUID_TEXT_LEN))
        return RES_INVALID_PARAMETER;
    RemoveByClass(keys.devices(), classText, hardwareId);
    return result;
}
