// Plug and Play test ground: devices made with Wine's real SetupAPI, whose
// properties and devnode status the test folder's configuration manager
// (cfgmgr32.dll beside the test programs) answers from their registry keys.
//
//   PnpGround ground;                 // removes devices left by earlier runs
//   PnpDeviceDraft wanted;
//   wanted.name = "QVCAM";              // the device is ROOT\QVCAM\0000
//   wanted.setupClass = kSomeClass;
//   wanted.hardwareIds = {{"P,Q", "R"}};// HardwareID multi-string, entries as given
//   wanted.description = "Cam";         // DeviceDesc
//   wanted.configFlags = 0;             // ConfigFlags; absent: cannot be read
//   wanted.driverDesc = "Cam";          // driver key with DriverDesc; absent: no
//                                     // driver key, so it cannot be opened
//   wanted.status = DN_DRIVER_LOADED;   // devnode status; absent: cannot be read
//   std::string id = ground.Add(wanted);
//   ground.SetStatus(id, 0); ground.ClearStatus(id);
//   // every device the ground made is removed when it goes out of scope
//
// Under Wine, devnodes are small numbers given per device information set,
// counted from 0 (so 0 is a valid devnode there), and a devnode may be given
// again once its set is destroyed: map a devnode to its device only while its
// set lives (InstanceIdOf). Devices live in the registry, so a child process
// sees its parent's devices; a child must not make a ground of its own, which
// would remove them as leftovers.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

struct PnpDeviceDraft {
    std::string name;                                     // ROOT\<name>\0000
    GUID setupClass{};
    std::optional<std::vector<std::string>> hardwareIds;  // absent: no HardwareID
    std::optional<std::string> description;               // absent: no DeviceDesc
    std::optional<DWORD> configFlags;                     // absent: no ConfigFlags
    std::optional<std::string> driverDesc;                // absent: no driver key
    std::optional<DWORD> status;                          // absent: no devnode status
};

class PnpGround {
public:
    PnpGround();
    ~PnpGround();
    PnpGround(const PnpGround&) = delete;
    PnpGround& operator=(const PnpGround&) = delete;

    // Creates and registers the device; returns its instance id.
    std::string Add(const PnpDeviceDraft& wanted);
    // The devnode status that the configuration manager reports for the device.
    void SetStatus(const std::string& instanceId, DWORD status);
    // The status can no longer be read.
    void ClearStatus(const std::string& instanceId);

    // "System\CurrentControlSet\Enum\<instance id>", below HKEY_LOCAL_MACHINE.
    static std::string EnumPath(const std::string& instanceId);

private:
    std::vector<std::string> created_;
};

// The instance id of a devnode of a live device information set; empty when
// it names no device.
std::string InstanceIdOf(DWORD devnode);
