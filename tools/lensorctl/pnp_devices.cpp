#include "lensorctl/pnp_devices.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include "internal/tool_support.h"

namespace {

constexpr DWORD kFailedInstall = 0x40;  // CONFIGFLAG_FAILEDINSTALL
constexpr ULONG kBufferSize = kIdentifierListSize;  // as the manager's search reads the hardware identifiers

// A text value of the key, as the manager reads strings: at most 260 bytes.
bool TextValue(HKEY key, const char* name, std::string* value) {
    // The buffer is zeroed and one byte larger than the size offered, so the text ends in a zero
    // even when the registry value was stored without one. A value over 260 bytes makes the query
    // fail, and `value` is left untouched.
    char text[261] = {};
    DWORD size = 260;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
        return false;
    *value = text;
    return true;
}

PnpDevice ReadDevice(HDEVINFO set, SP_DEVINFO_DATA* data) {
    PnpDevice device;
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (SetupDiGetDeviceInstanceIdA(set, data, id, sizeof(id), nullptr)) device.instanceId = id;
    ULONG length = sizeof(device.configFlags);
    device.configFlagsRead =
        CM_Get_DevNode_Registry_PropertyA(data->DevInst, CM_DRP_CONFIGFLAGS, nullptr, &device.configFlags, &length, 0) == CR_SUCCESS;
    std::vector<char> buffer(kBufferSize + 1);
    length = kBufferSize;
    device.hardwareIdsRead =
        CM_Get_DevNode_Registry_PropertyA(data->DevInst, CM_DRP_HARDWAREID, nullptr, buffer.data(), &length, 0) == CR_SUCCESS &&
        length <= kBufferSize;
    std::fill(buffer.begin(), buffer.end(), '\0');
    length = kBufferSize;
    device.descriptionRead =
        CM_Get_DevNode_Registry_PropertyA(data->DevInst, CM_DRP_DEVICEDESC, nullptr, buffer.data(), &length, 0) == CR_SUCCESS &&
        length <= kBufferSize;
    if (device.descriptionRead) device.description = buffer.data();
    device.standing.Read(data->DevInst, Candidates::Registrable(buffer.data()));
    HKEY driver = SetupDiOpenDevRegKey(set, data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    if (driver != INVALID_HANDLE_VALUE) {
        RegKey key(driver);
        device.driverKey = true;
        TextValue(key.get(), db::kDriverDesc, &device.driverDesc);
    }
    ULONG status = 0, problem = 0;
    device.statusResult = CM_Get_DevNode_Status(&status, &problem, data->DevInst, 0);
    device.status = status;
    device.problem = problem;
    return device;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Hex(DWORD value) {
    char text[16];
    wsprintfA(text, "0x%lX", value);
    return text;
}

}  // namespace

bool ReadPnpDevices(std::vector<PnpDevice>* devices) {
    // Without DIGCF_PRESENT the set also holds devices that are not attached now.
    DeviceInfoSet set(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES));
    if (!set) return false;
    SP_DEVINFO_DATA data;
    for (DWORD i = 0;; ++i) {
        // SetupAPI checks the structure's size, so it must be set before the first call.
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInfo(set.get(), i, &data)) break;
        devices->push_back(ReadDevice(set.get(), &data));
    }
    return true;
}

std::string StatusBits(DWORD status) {
    static const char* const kBits[] = {
        "DN_ROOT_ENUMERATED", "DN_DRIVER_LOADED", "DN_ENUM_LOADED", "DN_STARTED",      "DN_MANUAL",
        "DN_NEED_TO_ENUM",    "DN_NOT_FIRST_TIME", "DN_HARDWARE_ENUM", "DN_LIAR",       "DN_HAS_MARK",
        "DN_HAS_PROBLEM",     "DN_FILTERED",      "DN_MOVED",         "DN_DISABLEABLE", "DN_REMOVABLE",
        "DN_PRIVATE_PROBLEM", "DN_MF_PARENT",     "DN_MF_CHILD",      "DN_WILL_BE_REMOVED",
    };
    std::string names;
    // The position in the table is the bit number: 0xA has bits 1 and 3 set and gives "0xA
    // (DN_DRIVER_LOADED DN_STARTED)".
    for (DWORD bit = 0; bit < sizeof(kBits) / sizeof(kBits[0]); ++bit)
        if (status & (1u << bit)) names += (names.empty() ? "" : " ") + std::string(kBits[bit]);
    return Hex(status) + (names.empty() ? " (no bit set)" : " (" + names + ")");
}

const PnpDevice* FoundByDescription(const std::vector<PnpDevice>& devices, const std::string& name) {
    for (const PnpDevice& device : devices)
        if (device.standing.StandsFor(name.c_str())) return &device;
    return nullptr;
}

const PnpDevice* DriverDescriptionTrap(const std::vector<PnpDevice>& devices, const std::string& name) {
    if (FoundByDescription(devices, name)) return nullptr;
    for (const PnpDevice& device : devices)
        if (device.driverKey && names::EqualIgnoringCase(device.driverDesc.c_str(), name.c_str())) return &device;
    return nullptr;
}

std::string WhyAbsent(const std::vector<PnpDevice>& devices, const std::string& name) {
    if (const PnpDevice* device = FoundByDescription(devices, name)) {
        if (device->statusResult != CR_SUCCESS)
            return "found as " + device->instanceId + ", but its status could not be read (CM_Get_DevNode_Status answered " +
                   Hex(device->statusResult) + ")";
        if (!(device->status & DN_DRIVER_LOADED))
            return "found as " + device->instanceId + ", but its driver is not loaded: status " + StatusBits(device->status) +
                   (device->problem ? ", problem " + std::to_string(device->problem) : std::string());
        return std::string();
    }
    std::string why = "no Plug and Play device has the description " + Quoted(name);
    for (const PnpDevice& device : devices) {
        if (!device.descriptionRead || !names::EqualIgnoringCase(device.description.c_str(), name.c_str())) continue;
        why += "; " + device.instanceId + " has it, but is passed over: " +
               (!device.configFlagsRead             ? "its config flags cannot be read"
                : (device.configFlags & kFailedInstall) ? "its installation failed (CONFIGFLAG_FAILEDINSTALL)"
                                                       : "its hardware identifiers cannot be read");
        break;
    }
    for (const PnpDevice& device : devices)
        if (device.driverKey && names::EqualIgnoringCase(device.driverDesc.c_str(), name.c_str()))
            why += "; " + device.instanceId + " has it as its driver description, but its device description is " +
                   DescriptionText(device) +
                   ": a device registered by search is named from its driver description and found by its device description";
    return why;
}

std::string DescriptionText(const PnpDevice& device) {
    return device.descriptionRead ? Quoted(device.description) : "unreadable";
}

std::vector<std::string> SearchDriverDescs(const std::string& classGuid, const std::string& hardwareId) {
    std::vector<std::string> names;
    GUID setupClass = {};
    if (!ParseGuidString(classGuid.c_str(), &setupClass)) return names;
    DeviceInfoSet set(SetupDiGetClassDevsA(&setupClass, nullptr, nullptr, 0));
    if (!set) return names;
    DWORD index = 0;
    HKEY driver = nullptr;
    while (FindNextDevice(set.get(), &index, hardwareId.c_str(), nullptr, &driver, nullptr, 0) == 1) {
        if (driver == INVALID_HANDLE_VALUE) continue;
        RegKey key(driver);
        std::string name;
        if (TextValue(key.get(), db::kDriverDesc, &name)) names.push_back(name);
    }
    return names;
}
