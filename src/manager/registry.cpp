#include "manager/registry.h"

#include <shlwapi.h>

namespace db {

RegKey OpenForRead(HKEY parent, const char* name) {
    RegKey key;
    if (!parent) return key;
    if (RegOpenKeyExA(parent, name, 0, kReadAccess, key.out()) != ERROR_SUCCESS) key.release();
    return key;
}

RegKey CreateForWrite(HKEY parent, const char* name, bool* created) {
    RegKey key;
    DWORD disposition = 0;
    if (created) *created = false;
    if (!parent) return key;
    if (RegCreateKeyExA(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, kWriteAccess, nullptr,
                        key.out(), &disposition) != ERROR_SUCCESS) {
        key.release();
        return key;
    }
    if (created) *created = disposition == REG_CREATED_NEW_KEY;
    return key;
}

bool ReadDword(HKEY key, const char* name, DWORD* value) {
    BYTE bytes[4] = {};
    DWORD size = sizeof(bytes);
    if (RegQueryValueExA(key, name, nullptr, nullptr, bytes, &size) != ERROR_SUCCESS) return false;
    if (size == 0 || size > sizeof(bytes)) return false;
    *value = bytes[0] | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
             static_cast<DWORD>(bytes[3]) << 24;
    return true;
}

bool ReadString(HKEY key, const char* name, char* buffer) {
    DWORD size = kStringBufferSize;
    LONG status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    if (status != ERROR_SUCCESS || size > kStringBufferSize) {
        buffer[0] = '\0';
        return false;
    }
    // Terminate at the first NUL, or after the bytes read when the value was
    // stored without one; a full buffer without a NUL does not fit.
    for (DWORD i = 0; i < size; ++i)
        if (buffer[i] == '\0') return true;
    if (size == kStringBufferSize) {
        buffer[0] = '\0';
        return false;
    }
    buffer[size] = '\0';
    return true;
}

bool WriteDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) == ERROR_SUCCESS;
}

bool WriteString(HKEY key, const char* name, const char* data, DWORD size) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

bool QuerySubkeyCount(HKEY key, DWORD* count) {
    DWORD subkeys = 0;
    if (!key) return false;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    *count = subkeys;
    return true;
}

EnumResult EnumSubkey(HKEY key, DWORD index, char* name, DWORD size) {
    DWORD length = size;
    LONG status = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) return EnumResult::kName;
    if (status == ERROR_NO_MORE_ITEMS) return EnumResult::kNoMoreItems;
    return EnumResult::kFailed;
}

bool DeleteTree(HKEY parent, const char* name) {
    if (!parent || !name || name[0] == '\0') return false;
    return SHDeleteKeyA(parent, name) == ERROR_SUCCESS;
}

}  // namespace db
