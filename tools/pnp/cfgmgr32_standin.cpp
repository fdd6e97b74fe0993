// A configuration manager for programs under Wine: the tests' folder, and a
// module author's with the SDK's Plug and Play simulator. Wine's cfgmgr32
// answers CM_Get_DevNode_Registry_PropertyA with CR_FAILURE and
// CM_Get_DevNode_Status with success but no status; this one answers both
// from the device's key HKLM\System\CurrentControlSet\Enum\<instance id>,
// as Windows keeps them:
//   HardwareID (multi-string), DeviceDesc, ConfigFlags: the properties;
//   TestDevNodeStatus (DWORD): the devnode status, set by the test ground or
//     by lensorpnp.exe; without it the status cannot be read.
// A devnode is mapped to its instance id with SetupAPI's CM_Get_Device_IDA,
// so devnodes are those of the caller's device information sets; under Wine
// they are numbers of one set in one process. Devices made by lensorpnp.exe
// have a devnode of their own besides, 0x51nnnnnn, kept in their Enum key as
// SimulatorDevnode: the devnode of a broadcast that lensorpnp sends names its
// device in every process.
// With QV_PNP_NO_CONFIG_MANAGER set in a process's environment, the DLL
// refuses to load there: the process then has no configuration manager, as a
// system that lacks one.
// This DLL is the configuration manager: its functions are exported, not imported.
#define _CFGMGR32_
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

namespace {

constexpr char kEnumPath[] = "System\\CurrentControlSet\\Enum\\";

class Key {
public:
    ~Key() { if (key_) RegCloseKey(key_); }
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

constexpr DEVINST kSimulatorDevnodeMask = 0xFF000000;
constexpr DEVINST kSimulatorDevnodeBase = 0x51000000;

// The instance id ROOT\<device>\<instance> of the simulated device that has
// the devnode; false when none has it.
bool FindSimulatedDevice(DEVINST devnode, char* id, DWORD size) {
    Key root;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\ROOT", 0, KEY_READ, root.out()) !=
        ERROR_SUCCESS)
        return false;
    char device[MAX_DEVICE_ID_LEN];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof(device);
        // The end of the list, or a key that can no longer be listed.
        if (RegEnumKeyExA(root.get(), i, device, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return false;
        Key deviceKey;
        if (RegOpenKeyExA(root.get(), device, 0, KEY_READ, deviceKey.out()) != ERROR_SUCCESS) continue;
        char instance[MAX_DEVICE_ID_LEN];
        DWORD instanceLength = sizeof(instance);
        for (DWORD j = 0; RegEnumKeyExA(deviceKey.get(), j, instance, &instanceLength, nullptr, nullptr, nullptr,
                                        nullptr) == ERROR_SUCCESS;
             ++j, instanceLength = sizeof(instance)) {
            Key instanceKey;
            if (RegOpenKeyExA(deviceKey.get(), instance, 0, KEY_READ, instanceKey.out()) != ERROR_SUCCESS) continue;
            DWORD value = 0;
            DWORD valueSize = sizeof(value);
            if (RegQueryValueExA(instanceKey.get(), "SimulatorDevnode", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                 &valueSize) != ERROR_SUCCESS ||
                value != devnode)
                continue;
            if (static_cast<DWORD>(lstrlenA(device) + lstrlenA(instance)) + 7 > size) return false;
            lstrcpyA(id, "ROOT\\");
            lstrcatA(id, device);
            lstrcatA(id, "\\");
            lstrcatA(id, instance);
            return true;
        }
    }
}

// Opens the Enum key of the device; CR_NO_SUCH_DEVNODE when it has none.
CONFIGRET OpenDeviceKey(DEVINST devnode, Key& key) {
    char path[MAX_DEVICE_ID_LEN + sizeof(kEnumPath)];
    lstrcpyA(path, kEnumPath);
    char* id = path + lstrlenA(kEnumPath);
    const bool simulated = (devnode & kSimulatorDevnodeMask) == kSimulatorDevnodeBase;
    if (simulated ? !FindSimulatedDevice(devnode, id, MAX_DEVICE_ID_LEN)
                  : CM_Get_Device_IDA(devnode, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return CR_NO_SUCH_DEVNODE;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return CR_NO_SUCH_DEVNODE;
    return CR_SUCCESS;
}

const char* PropertyValueName(ULONG property) {
    switch (property) {
    case CM_DRP_DEVICEDESC: return "DeviceDesc";
    case CM_DRP_HARDWAREID: return "HardwareID";
    case CM_DRP_CONFIGFLAGS: return "ConfigFlags";
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) CONFIGRET WINAPI CM_Get_DevNode_Registry_PropertyA(DEVINST devnode, ULONG property, PULONG type,
                                                                          PVOID buffer, PULONG length, ULONG flags) {
    if (!length || (!buffer && *length)) return CR_INVALID_POINTER;
    if (flags) return CR_INVALID_FLAG;
    const char* name = PropertyValueName(property);
    if (!name) return CR_INVALID_PROPERTY;
    Key key;
    CONFIGRET opened = OpenDeviceKey(devnode, key);
    if (opened != CR_SUCCESS) return opened;
    DWORD stored = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key.get(), name, nullptr, &stored, nullptr, &size) != ERROR_SUCCESS) return CR_NO_SUCH_VALUE;
    if (size > *length) {
        *length = size;
        return CR_BUFFER_SMALL;
    }
    if (RegQueryValueExA(key.get(), name, nullptr, &stored, static_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return CR_REGISTRY_ERROR;
    *length = size;
    if (type) *type = stored;
    return CR_SUCCESS;
}

__declspec(dllexport) CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST devnode, ULONG flags) {
    if (!status || !problem) return CR_INVALID_POINTER;
    if (flags) return CR_INVALID_FLAG;
    Key key;
    CONFIGRET opened = OpenDeviceKey(devnode, key);
    if (opened != CR_SUCCESS) return opened;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueExA(key.get(), "TestDevNodeStatus", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS || size != sizeof(value))
        return CR_NO_SUCH_VALUE;
    *status = value;
    *problem = 0;
    return CR_SUCCESS;
}

}  // extern "C"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    return GetEnvironmentVariableA("QV_PNP_NO_CONFIG_MANAGER", nullptr, 0) == 0;
}
