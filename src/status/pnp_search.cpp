// The Plug and Play search: devices of a caller's device information set
// found by hardware identifier or by description, and the presence of the
// first device with a description.
#include "status/pnp_search.h"

#include <cfgmgr32.h>

#include "QvLensor.h"
#include "manager/names.h"
#include "manager/owners.h"
#include "manager/registry.h"
#include "manager/trace.h"
#include "manager/text_fields.h"

namespace {

constexpr DWORD kConfigFlagFailedInstall = 0x40;  // CONFIGFLAG_FAILEDINSTALL

// Reads a property of the devnode into `buffer` (room for `size` bytes);
// `*length` receives the bytes read. False when it cannot be read or does
// not fit.
bool ReadProperty(DEVINST devnode, ULONG property, void* buffer, ULONG size, ULONG* length) {
    *length = size;
    if (PnpGetDevNodeRegistryProperty(devnode, property, buffer, length) != CR_SUCCESS) return false;
    return *length <= size;
}

// A device whose installation failed, or whose config flags cannot be read:
// no registered device stands for it.
bool IsPassedOver(DEVINST devnode) {
    DWORD flags = kConfigFlagFailedInstall;
    ULONG length = sizeof(flags);
    PnpGetDevNodeRegistryProperty(devnode, CM_DRP_CONFIGFLAGS, &flags, &length);
    return (flags & kConfigFlagFailedInstall) != 0;
}

enum class TextRead { kRead, kUnreadable, kTooLong };

// Reads a text property and terminates it within `size` bytes, so that a text
// stored without its NUL is still read as text; one that fills the buffer
// without a terminator is too long.
TextRead ReadTextProperty(DEVINST devnode, ULONG property, char* buffer, ULONG size) {
    ULONG length = size;
    const CONFIGRET read = PnpGetDevNodeRegistryProperty(devnode, property, buffer, &length);
    if (read == CR_BUFFER_SMALL || (read == CR_SUCCESS && length > size)) return TextRead::kTooLong;
    if (read != CR_SUCCESS) return TextRead::kUnreadable;
    if (fields::IsTerminated(buffer, length)) return TextRead::kRead;
    if (length == size) return TextRead::kTooLong;
    buffer[length] = '\0';
    return TextRead::kRead;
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
    if (!ReadProperty(devnode, CM_DRP_HARDWAREID, buffer, kIdentifierListSize, &length)) return false;
    if (length == 0 || buffer[0] == '\0') return false;
    return ListHoldsIdentifier(buffer, length, hardwareId);
}

// Devices whose installation failed, or whose config flags cannot be read,
// never match, whatever is searched.
bool Matches(DEVINST devnode, const char* hardwareId, const char* description, char* buffer) {
    if (description && !hardwareId) return StandsForDescription(devnode, description, Candidates::Registrable(buffer));
    if (IsPassedOver(devnode)) return false;
    return !hardwareId || MatchesHardwareId(devnode, hardwareId, buffer);
}

}  // namespace

DeviceInfoSet AllDevices() { return DeviceInfoSet(PnpGetClassDevs(nullptr, DIGCF_ALLCLASSES)); }

DevnodeStatus ReadDevnodeStatus(DEVINST devnode) {
    DevnodeStatus status;
    status.read = PnpGetDevNodeStatus(&status.bits, &status.problem, devnode);
    if (status.read != CR_SUCCESS) status.bits = status.problem = 0;
    return status;
}

bool StandingDescription::Read(DEVINST devnode, Candidates candidates) {
    read_ = false;
    if (candidates.registrableOnly()) {
        if (IsPassedOver(devnode)) {
            QV_TRACE(kMessages, "devnode %u passed over: its installation failed, or its config flags cannot be read", devnode);
            return false;
        }
        ULONG length = 0;
        if (!ReadProperty(devnode, CM_DRP_HARDWAREID, candidates.identifiers(), kIdentifierListSize, &length)) {
            QV_TRACE(kMessages, "devnode %u passed over: its hardware identifiers cannot be read", devnode);
            return false;
        }
    }
    const TextRead read = ReadTextProperty(devnode, CM_DRP_DEVICEDESC, text_, sizeof(text_));
    if (read == TextRead::kTooLong)
        QV_TRACE(kMessages, "devnode %u passed over: its description holds more than %u characters", devnode,
                 static_cast<DWORD>(sizeof(text_) - 1));
    else if (read == TextRead::kUnreadable)
        QV_TRACE(kMessages, "devnode %u passed over: its description cannot be read", devnode);
    read_ = read == TextRead::kRead;
    return read_;
}

bool StandingDescription::StandsFor(const char* description) const {
    return read_ && names::EqualIgnoringCase(text_, description);
}

bool StandsForDescription(DEVINST devnode, const char* description, Candidates candidates) {
    StandingDescription device;
    return device.Read(devnode, candidates) && device.StandsFor(description);
}

LONG FindNextDevice(HDEVINFO set, DWORD* index, const char* hardwareId, const char* description, HKEY* driverKey,
                    DWORD* devnode, LONG writeAccess) {
    if (driverKey) *driverKey = static_cast<HKEY>(INVALID_HANDLE_VALUE);
    if (devnode) *devnode = 0;
    HeapBlock buffer(kIdentifierListSize, HEAP_ZERO_MEMORY);
    if (!buffer) return -1;
    for (;;) {
        SP_DEVINFO_DATA device;
        device.cbSize = sizeof(device);  // 28
        if (!PnpEnumDeviceInfo(set, *index, &device)) return -1;
        ++*index;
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
        found = StandsForDescription(device.DevInst, description, Candidates::Every());
    }
    *present = ReadDevnodeStatus(device.DevInst).present();
}
