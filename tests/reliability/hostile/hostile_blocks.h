// Blocks of every message, built as bytes: the install blocks of both layouts
// with any field, count or version, and the runtime blocks.
#pragma once

#include "hostile_support.h"

// Text fields: `Fill(n)` is n characters; at a field's full size it holds no NUL.
inline std::string Fill(size_t n, char c = 'N') { return std::string(n, c); }

constexpr DWORD kAllVersions[] = {0, 0x100, DATABASE_VERSION, 0x102, 0xFFFFFFFF};
inline bool Accepted(DWORD version) { return version <= DATABASE_VERSION; }

// Class GUID texts that are not the registry form, and one that is.
constexpr const char* kWellFormedGuid = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kMalformedGuids[] = {
    "{4D36E96C",                                 // short
    "4D36E96C-E325-11CE-BFC1-08002BE10318",      // no braces
    "{4D36E96CE32511CEBFC108002BE10318}",        // no hyphens
    "{zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz}",    // not hexadecimal
    "-----",                                     // only hyphens
    "------------------------------------------------------",
    "{-}",
    "",
    "{4D36E96C-E325-11CE-BFC1-08002BE10318}{4D36E96C-E325-11CE-BFC1}",  // 63 characters: the longest text
};
constexpr const char* kNoSuchHardware = "QV\\NoSuchDevice";

// The count field of an interface block.
inline Bytes WithInterfaceCount(Bytes bytes, LONG count) {
    Put(bytes, 4, count);
    return bytes;
}

// The offset of the count field of a device registration block.
inline size_t DeviceCountOffset(DWORD version) {
    return version == DATABASE_VERSION ? offsetof(DeviceRegistrationBlock, count)
                                       : offsetof(DeviceRegistrationBlockLegacy, count);
}

inline Bytes WithDeviceCount(Bytes bytes, DWORD version, LONG count) {
    Put(bytes, DeviceCountOffset(version), count);
    return bytes;
}

// The first `size` bytes of a block: one cut short.
inline Bytes CutShort(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// A block of the version field alone.
inline Bytes VersionOnly(DWORD version) {
    Bytes bytes(4);
    Put(bytes, 0, version);
    return bytes;
}

// IMSG_UNREGISTER_DEVICE in the layout its version selects.
inline Bytes UnregistrationBlock(DWORD version, const std::string& classGuid, const std::string& hardwareId,
                                 const std::string& deviceName = "") {
    const bool current = version == DATABASE_VERSION;
    Bytes bytes(current ? sizeof(DeviceUnregistrationBlock) : sizeof(DeviceUnregistrationBlockLegacy));
    Put(bytes, 0, version);
    size_t at = current ? 8 : 4;
    PutField(bytes.data() + at, QV_GUID_TEXT_LEN, classGuid);
    PutField(bytes.data() + at + QV_GUID_TEXT_LEN, QV_GUID_TEXT_LEN, hardwareId);
    if (current) PutField(bytes.data() + offsetof(DeviceUnregistrationBlock, deviceName), QV_INSTALL_NAME_LEN, deviceName);
    return bytes;
}

inline DeviceDraft ByNameDraft(const std::string& name, std::vector<ModuleDraft> modules = {},
                             DWORD flags = INSTALL_FLAG_BY_NAME, const std::string& plugIn = "") {
    DeviceDraft wanted;
    wanted.flags = flags;
    wanted.deviceName = name;
    wanted.plugInPath = plugIn;
    wanted.modules = std::move(modules);
    return wanted;
}

inline DeviceDraft BySearchDraft(DWORD version, const std::string& classGuid, const std::string& hardwareId,
                               std::vector<ModuleDraft> modules = {}, DWORD flags = 0) {
    DeviceDraft wanted;
    wanted.version = version;
    wanted.flags = flags;
    wanted.classGuid = classGuid;
    wanted.hardwareId = hardwareId;
    wanted.modules = std::move(modules);
    return wanted;
}

constexpr char kCamera[] = "Camera";  // registered by name, with a Capture module

// The ground of the hostile cases: Capture and Control registered, Camera
// registered by name with a module for Capture, the manager open for install.
inline void LayGround(Library& lib) {
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    REQUIRE(RegisterInterfaces(lib, {"Capture", "Control"}) == Result(RES_OK));
    Bytes device = DeviceBlock(ByNameDraft(kCamera, {{"Capture"}}));
    REQUIRE(lib.Install(IMSG_REGISTER_DEVICE, device.data()) == Result(RES_OK));
}
