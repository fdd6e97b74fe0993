// Install blocks built as bytes, in either layout, to be passed from a vector
// or copied to the end of accessible memory; and the paths of the database.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "os_emulation.h"
#include "qvtest.h"

using Bytes = std::vector<BYTE>;

inline std::string InterfacesPath() { return std::string(kInterfacesPath); }
inline std::string DevicesPath() { return std::string(kDevicesPath); }
inline std::string InfoPath() { return std::string(kRootPath) + "\\Info"; }
inline std::string InterfacePath(const std::string& name) { return InterfacesPath() + "\\" + name; }
inline std::string DevicePath(const std::string& name) { return DevicesPath() + "\\" + name; }
inline std::string DeviceInterfacePath(const std::string& device, const std::string& iface) {
    return DevicePath(device) + "\\" + iface;
}

// Copies at most `size` bytes of `text` into the field; a text of `size`
// characters or more fills the field without a NUL.
inline void PutField(BYTE* field, size_t size, const std::string& text) {
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

template <class T> void Put(Bytes& bytes, size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// ---- Interface registration and list blocks ----

struct InterfaceDraft {
    std::string name;
    DWORD deviceNameOffset;   // not in the older layout
    DWORD contextOffset;
    DWORD openCommand;
    DWORD created = 0xCCCCCCCC;
};

inline size_t InterfaceEntrySize(DWORD version) {
    return version == DATABASE_VERSION ? sizeof(InterfaceEntry) : sizeof(InterfaceEntryLegacy);
}

inline Bytes InterfaceBlock(DWORD version, const std::vector<InterfaceDraft>& entries) {
    const size_t stride = InterfaceEntrySize(version);
    Bytes bytes(sizeof(InterfaceRegistrationBlock) + entries.size() * stride);
    Put(bytes, 0, version);
    Put(bytes, 4, static_cast<LONG>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const InterfaceDraft& e = entries[i];
        const size_t at = sizeof(InterfaceRegistrationBlock) + i * stride;
        PutField(bytes.data() + at, QV_INTERFACE_NAME_LEN, e.name);
        size_t field = at + QV_INTERFACE_NAME_LEN;
        if (version == DATABASE_VERSION) {
            Put(bytes, field, e.deviceNameOffset);
            field += 4;
        }
        Put(bytes, field, e.contextOffset);
        Put(bytes, field + 4, e.openCommand);
        Put(bytes, field + 8, e.created);
    }
    return bytes;
}

// The created flag of entry `index` of a block built above.
inline DWORD CreatedFlag(const void* block, size_t index) {
    const BYTE* bytes = static_cast<const BYTE*>(block);
    DWORD version;
    std::memcpy(&version, bytes, 4);
    const size_t stride = InterfaceEntrySize(version);
    DWORD created;
    std::memcpy(&created, bytes + sizeof(InterfaceRegistrationBlock) + index * stride + stride - 4, 4);
    return created;
}

// ---- Device registration blocks ----

struct ModuleDraft {
    std::string interfaceName;
    DWORD moduleType = MODULE_TYPE_DLL;
    std::string moduleName = "module.dll";
    std::string entryPoint = "ModuleEntry";
};

struct DeviceDraft {
    DWORD version = DATABASE_VERSION;
    DWORD flags = INSTALL_FLAG_BY_NAME;
    std::string classGuid;
    std::string hardwareId;
    std::string deviceName;
    std::string plugInPath;
    std::vector<ModuleDraft> modules;
};

inline Bytes DeviceBlock(const DeviceDraft& d) {
    const bool current = d.version == DATABASE_VERSION;
    const size_t head = current ? sizeof(DeviceRegistrationBlock) : sizeof(DeviceRegistrationBlockLegacy);
    Bytes bytes(head + d.modules.size() * sizeof(ModuleEntry));
    Put(bytes, 0, d.version);
    size_t at = 4;
    if (current) {
        Put(bytes, at, d.flags);
        at += 4;
    }
    PutField(bytes.data() + at, QV_GUID_TEXT_LEN, d.classGuid);
    PutField(bytes.data() + at + QV_GUID_TEXT_LEN, QV_GUID_TEXT_LEN, d.hardwareId);
    at += 2 * QV_GUID_TEXT_LEN;
    if (current) {
        PutField(bytes.data() + at, QV_INSTALL_NAME_LEN, d.deviceName);
        PutField(bytes.data() + at + QV_INSTALL_NAME_LEN, QV_INSTALL_NAME_LEN, d.plugInPath);
        at += 2 * QV_INSTALL_NAME_LEN;
    }
    Put(bytes, at, static_cast<LONG>(d.modules.size()));
    for (size_t i = 0; i < d.modules.size(); ++i) {
        ModuleEntry entry = {};
        const ModuleDraft& m = d.modules[i];
        PutField(reinterpret_cast<BYTE*>(entry.interfaceName), sizeof(entry.interfaceName), m.interfaceName);
        entry.moduleType = m.moduleType;
        PutField(reinterpret_cast<BYTE*>(entry.moduleName), sizeof(entry.moduleName), m.moduleName);
        PutField(reinterpret_cast<BYTE*>(entry.entryPointName), sizeof(entry.entryPointName), m.entryPoint);
        Put(bytes, head + i * sizeof(ModuleEntry), entry);
    }
    return bytes;
}

// ---- Calls ----

// The block copied so that it ends right before an inaccessible page.
inline void* AtEdge(const EdgeOfMemory& memory, const Bytes& bytes) {
    void* at = memory.At(bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
}

// Registers interfaces of the current layout, each with distinct numbers.
inline Result RegisterInterfaces(Library& lib, const std::vector<std::string>& names) {
    std::vector<InterfaceDraft> entries;
    for (const std::string& name : names) entries.push_back({name, 4, 8, 0x500});
    Bytes block = InterfaceBlock(DATABASE_VERSION, entries);
    return lib.Install(IMSG_REGISTER_INTERFACES, block.data());
}

// The number of bytes stored in a value; 0 when it is missing.
inline DWORD ValueSize(const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) size = 0;
    RegCloseKey(key);
    return size;
}

// What the registry keeps of a whole 128-byte field written as REG_SZ: all of
// it on the NT family; Windows 9x keeps a REG_SZ value up to its first NUL.
inline bool KeepsWholeStringFields() { return RunningFamily() == Family::kNt; }
inline DWORD StoredFieldSize(const std::string& field) {
    if (KeepsWholeStringFields()) return QV_INTERFACE_NAME_LEN;
    const size_t text = field.find('\0');
    return static_cast<DWORD>((text == std::string::npos ? field.size() : text) + 1);
}

inline DWORD DwordOr(const std::string& path, const char* name, DWORD missing) {
    DWORD value = missing;
    if (!GetDword(path, name, &value)) return missing;
    return value;
}

constexpr DWORD kMissing = 0xDEADDEAD;

// True when the registry refuses to create a subkey through a key opened
// read-only (Windows does; Wine does not enforce key access).
inline bool RegistryEnforcesReadOnlyKeys() {
    HKEY parent = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &parent) != ERROR_SUCCESS) return false;
    HKEY probe = nullptr;
    LONG status = RegCreateKeyExA(parent, "QvLensorAccessProbe", 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &probe, nullptr);
    if (status == ERROR_SUCCESS) {
        RegCloseKey(probe);
        RegDeleteKeyA(parent, "QvLensorAccessProbe");
    }
    RegCloseKey(parent);
    return status != ERROR_SUCCESS;
}
