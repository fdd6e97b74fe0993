// The Plug and Play search: devices of a caller's device information set
// found by hardware identifier or by description, and the presence of the
// first device with a description.
#include "status/pnp_search.h"

#include <cfgmgr32.h>

#include "QvLensor.h"
#include "manager/names.h"
#include "manager/owners.h"
#include "manager/registry.h"
#include "manager/text_fields.h"

namespace {

constexpr DWORD kSearchBufferSize = 4096;
// The presence by description is asked for a watched description, which
// holds up to 335 characters and its NUL.
constexpr DWORD kDescriptionBufferSize = QV_DESCRIPTION_LEN;
constexpr DWORD kConfigFlagFailedInstall = 0x40;  // CONFIGFLAG_FAILEDINSTALL

// Reads a property of the devnode into `buffer` (room for `size` bytes);
// `*length` receives the bytes read. False when it cannot be read or does
// not fit.
bool ReadProperty(DEVINST devnode, ULONG property, void* buffer, ULONG size, ULONG* length) {
    *length = size;
    if (PnpGetDevNodeRegistryProperty(devnode, property, buffer, length) != CR_SUCCESS) return false;
    return *length <= size;
}

// Reads a text property and terminates it within `size` bytes; false when it
// cannot be read, or fills the buffer without a terminator.
bool ReadTextProperty(DEVINST devnode, ULONG property, char* buffer, ULONG size) {
    ULONG length = 0;
    if (!ReadProperty(devnode, property, buffer, size, &length)) return false;
    if (fields::IsTerminated(buffer, length)) return true;
    if (length == size) return false;
    buffer[length] = '\0';
    return true;
}

// Scans the hardware identifier list (the `length` bytes read) token by
// token: commas and NULs both end a token, and the list ends where a NUL
// follows the end of a token. A string made only of commas holds no token;
// the scan goes on with the next string. Nothing beyond the bytes read is
// looked at.
bool ListHoldsIdentifier(const char* list, DWORD length, const char* hardwareId) {
    DWORD position = 0;
    for (;;) {
        while (position < length && list[position] == ',') ++position;
        DWORD start = position;
        while (position < length && list[position] != ',' && list[position] != '\0') ++position;
        if (position > start && names::EqualIgnoringCase(list + start, position - start, hardwareId)) return true;
        ++position;  // past the comma or NUL that ended the token
        if (position >= length || list[position] == '\0') return false;
    }
}

bool MatchesHardwareId(DEVINST devnode, const char* hardwareId, char* buffer) {
    ULONG length = 0;
    if (!ReadProperty(devnode, CM_DRP_HARDWAREID, buffer, kSearchBufferSize, &length)) return false;
    if (length == 0 || buffer[0] == '\0') return false;
    return ListHoldsIdentifier(buffer, length, hardwareId);
}

// A device without a readable hardware identifier list is never matched by
// description.
bool MatchesDescription(DEVINST devnode, const char* description, char* buffer) {
    ULONG length = 0;
    if (!ReadProperty(devnode, CM_DRP_HARDWAREID, buffer, kSearchBufferSize, &length)) return false;
    if (!ReadTextProperty(devnode, CM_DRP_DEVICEDESC, buffer, kSearchBufferSize)) return false;
    return names::EqualIgnoringCase(buffer, description);
}

bool Matches(DEVINST devnode, const char* hardwareId, const char* description, char* buffer) {
    if (hardwareId) return MatchesHardwareId(devnode, hardwareId, buffer);
    if (!description) return true;
    return MatchesDescription(devnode, description, buffer);
}

}  // namespace

DeviceInfoSet AllDevices() { return DeviceInfoSet(PnpGetClassDevs(nullptr, DIGCF_ALLCLASSES)); }

DevnodeStatus ReadDevnodeStatus(DEVINST devnode) {
    DevnodeStatus status;
    status.read = PnpGetDevNodeStatus(&status.bits, &status.problem, devnode);
    if (status.read != CR_SUCCESS) status.bits = status.problem = 0;
    return status;
}

bool IsPassedOver(DEVINST devnode) {
    DWORD flags = kConfigFlagFailedInstall;
    ULONG length = sizeof(flags);
    PnpGetDevNodeRegistryProperty(devnode, CM_DRP_CONFIGFLAGS, &flags, &length);
    return (flags & kConfigFlagFailedInstall) != 0;
}

bool ReadDescription(DEVINST devnode, char* buffer, ULONG size) {
    ULONG length = size;
    if (PnpGetDevNodeRegistryProperty(devnode, CM_DRP_DEVICEDESC, buffer, &length) != CR_SUCCESS)
        return false;
    buffer[length < size ? length : size] = '\0';
    return true;
}

LONG FindNextDevice(HDEVINFO set, DWORD* index, const char* hardwareId, const char* description, HKEY* driverKey,
                    DWORD* devnode, LONG writeAccess) {
    if (driverKey) *driverKey = static_cast<HKEY>(INVALID_HANDLE_VALUE);
    if (devnode) *devnode = 0;
    HeapBlock buffer(kSearchBufferSize, HEAP_ZERO_MEMORY);
    if (!buffer) return -1;
    for (;;) {
        SP_DEVINFO_DATA device;
        device.cbSize = sizeof(device);  // 28
        if (!PnpEnumDeviceInfo(set, *index, &device)) return -1;
        ++*index;
        if (IsPassedOver(device.DevInst)) continue;
        if (!Matches(device.DevInst, hardwareId, description, buffer.as<char>())) continue;
        if (driverKey)
            *driverKey = PnpOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV,
                                          writeAccess ? db::kWriteAccess : db::kReadAccess);
        if (devnode) *devnode = device.DevInst;
        return 1;
    }
}

void IsDevicePresentByDescription(const char* description, DWORD* present) {
    *present = 0;
    // Installed devices that are not attached are included.
    DeviceInfoSet set = AllDevices();
    if (!set) return;
    SP_DEVINFO_DATA device;
    bool found = false;
    for (DWORD index = 0; !found; ++index) {
        device.cbSize = sizeof(device);
        if (!PnpEnumDeviceInfo(set.get(), index, &device)) return;
        char text[kDescriptionBufferSize] = {};
        found = ReadTextProperty(device.DevInst, CM_DRP_DEVICEDESC, text, sizeof(text)) &&
                names::EqualIgnoringCase(text, description);
    }
    *present = ReadDevnodeStatus(device.DevInst).present();
}
