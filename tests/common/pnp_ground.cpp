/*
 * Creates root-enumerated devices through SetupAPI, fills in their registry values from a draft,
 * and removes them again. Devices get a marker value under their Enum key; the constructor removes
 * those it finds with that marker, and the destructor removes the ids gathered by Add. Both go
 * through RemoveDevice, which lets SetupAPI remove the device and then clears the registry keys
 * that remain. The status is a plain registry value that SetStatus writes and ClearStatus deletes.
 */
#include "pnp_ground.h"

#include <cfgmgr32.h>
#include <setupapi.h>
#include <shlwapi.h>

#include <doctest/doctest.h>

#include "qvtest.h"

namespace {

// Marks the devices this ground made, so that a later run finds its leftovers.
constexpr char kMarker[] = "TestGroundDevice";
// Read by the test folder's configuration manager.
constexpr char kStatusValue[] = "TestDevNodeStatus";

// Owns a device information set and destroys it at the end of the scope; SetupAPI signals failure
// by INVALID_HANDLE_VALUE, not by null.
struct Set {
    HDEVINFO set;
    explicit Set(HDEVINFO s) : set(s) {}
    ~Set() { if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set); }
    explicit operator bool() const { return set != INVALID_HANDLE_VALUE; }
};

constexpr char kClassPath[] = "System\\CurrentControlSet\\Control\\Class\\";

// Deletes the key when it holds neither subkeys nor values.
void DeleteIfEmpty(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    // Both counts start at 1 so that a failed query leaves the key in place.
    DWORD subkeys = 1;
    DWORD values = 1;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (subkeys == 0 && values == 0) DeleteKeyTree(path);
}

void RemoveDevice(const std::string& instanceId) {
    std::string driver;
    // Read before the removal, which can take the value away with the device's key. Its part
    // before the backslash names the class key that is looked at in the last step.
    GetString(PnpGround::EnumPath(instanceId), "Driver", &driver);
    Set set(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    if (set) {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        if (SetupDiOpenDeviceInfoA(set.set, instanceId.c_str(), nullptr, 0, &data))
            SetupDiRemoveDevice(set.set, &data);
    }
    // Whatever SetupAPI left of the device's key, and its parent when empty.
    std::string path = PnpGround::EnumPath(instanceId);
    DeleteKeyTree(path);
    // For ROOT\QVCAM\0000 this is the key of ROOT\QVCAM, which stays if another instance lives
    // below it.
    DeleteIfEmpty(path.substr(0, path.find_last_of('\\')));
    // The class key that SetupAPI made for the driver key.
    if (!driver.empty()) DeleteIfEmpty(kClassPath + driver.substr(0, driver.find('\\')));
}

std::vector<std::string> MarkedDevices() {
    std::vector<std::string> found;
    // Without DIGCF_PRESENT the set also lists devices that are registered but not present.
    Set set(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES));
    if (!set) return found;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.set, i, &data); ++i, data.cbSize = sizeof(data)) {
        char id[MAX_DEVICE_ID_LEN];
        if (!SetupDiGetDeviceInstanceIdA(set.set, &data, id, sizeof(id), nullptr)) continue;
        if (ValueExists(PnpGround::EnumPath(id), kMarker)) found.push_back(id);
    }
    return found;
}

void SetProperty(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, const void* bytes, DWORD size) {
    BOOL ok = SetupDiSetDeviceRegistryPropertyA(set, data, property, static_cast<const BYTE*>(bytes), size);
    REQUIRE_MESSAGE(ok, "SetupDiSetDeviceRegistryPropertyA(" << property << ") failed: " << GetLastError());
}

}  // namespace

PnpGround::PnpGround() {
    for (const auto& id : MarkedDevices()) RemoveDevice(id);
}

PnpGround::~PnpGround() {
    for (const auto& id : created_) RemoveDevice(id);
}

std::string PnpGround::EnumPath(const std::string& instanceId) {
    return "System\\CurrentControlSet\\Enum\\" + instanceId;
}

std::string PnpGround::Add(const PnpDeviceDraft& wanted) {
    // The instance number is fixed, so two drafts with the same name would ask for the same
    // device.
    std::string id = "ROOT\\" + wanted.name + "\\0000";
    Set set(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    REQUIRE(set);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    BOOL created = SetupDiCreateDeviceInfoA(set.set, id.c_str(), &wanted.setupClass, nullptr, nullptr, 0, &data);
    REQUIRE_MESSAGE(created, "SetupDiCreateDeviceInfoA(" << id.c_str() << ") failed: " << GetLastError());
    REQUIRE_MESSAGE(SetupDiRegisterDeviceInfo(set.set, &data, 0, nullptr, nullptr, nullptr),
                    "SetupDiRegisterDeviceInfo failed: " << GetLastError());
    // Recorded right after registration, so that the destructor removes the device even when a
    // later REQUIRE fails.
    created_.push_back(id);
    SetDword(EnumPath(id), kMarker, 1);

    if (wanted.hardwareIds) {
        std::string list;
        // Entries end with a null and the list with one more: {"P,Q", "R"} becomes 7 bytes, which
        // are P,Q and a null, R and a null, and the final null.
        for (const auto& entry : *wanted.hardwareIds) list.append(entry).push_back('\0');
        list.push_back('\0');
        SetProperty(set.set, &data, SPDRP_HARDWAREID, list.data(), static_cast<DWORD>(list.size()));
    }
    // The size passed counts the terminator as well, hence the + 1.
    if (wanted.description)
        SetProperty(set.set, &data, SPDRP_DEVICEDESC, wanted.description->c_str(),
                    static_cast<DWORD>(wanted.description->size() + 1));
    if (wanted.configFlags) SetProperty(set.set, &data, SPDRP_CONFIGFLAGS, &*wanted.configFlags, sizeof(DWORD));
    if (wanted.driverDesc) {
        HKEY key = SetupDiCreateDevRegKeyA(set.set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, nullptr, nullptr);
        // This call reports failure as INVALID_HANDLE_VALUE, so a test for null would miss it.
        REQUIRE_MESSAGE(key != INVALID_HANDLE_VALUE, "SetupDiCreateDevRegKeyA failed: " << GetLastError());
        LONG written = RegSetValueExA(key, "DriverDesc", 0, REG_SZ, reinterpret_cast<const BYTE*>(wanted.driverDesc->c_str()),
                                      static_cast<DWORD>(wanted.driverDesc->size() + 1));
        RegCloseKey(key);
        REQUIRE(written == ERROR_SUCCESS);
    }
    if (wanted.status) SetStatus(id, *wanted.status);
    return id;
}

void PnpGround::SetStatus(const std::string& instanceId, DWORD status) {
    // SetDword creates missing keys, so without this check a wrong id would leave a stray key
    // behind.
    REQUIRE(KeyExists(EnumPath(instanceId)));
    SetDword(EnumPath(instanceId), kStatusValue, status);
}

void PnpGround::ClearStatus(const std::string& instanceId) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, EnumPath(instanceId).c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    RegDeleteValueA(key, kStatusValue);
    RegCloseKey(key);
}

std::string InstanceIdOf(DWORD devnode) {
    char id[MAX_DEVICE_ID_LEN];
    if (CM_Get_Device_IDA(devnode, id, sizeof(id), 0) != CR_SUCCESS) return std::string();
    return id;
}
