/*
 * Wraps the ANSI registry calls so that callers work with owned keys, booleans and plain buffers
 * instead of status codes. Open and CreateForWrite hand out a RegKey, which closes its key when it
 * goes out of scope; the read and write functions borrow a raw HKEY and leave it open. Registry
 * calls return their error rather than setting it, so the code copies it into the thread's last
 * error, which is the state callers look at after a failure. DeleteTree combines Open, EnumSubkey
 * and recursion to remove a whole branch.
 */
#include "manager/registry.h"

#include "manager/text_fields.h"
#include "manager/trace.h"

namespace db {

namespace {

// Every failure of a read leaves the Windows error behind it as the thread's
// last error, for a caller to tell the causes apart.
template <class T> T Failed(DWORD error, T value) {
    SetLastError(error);
    return value;
}

}  // namespace

RegKey Open(HKEY parent, const char* name, REGSAM access) {
    RegKey key;
    if (!parent) return Failed(ERROR_INVALID_HANDLE, std::move(key));
    const LONG status = RegOpenKeyExA(parent, name, 0, access, key.out());
    if (status != ERROR_SUCCESS) {
        // Drops whatever the failed call left in the handle without closing it, so the returned
        // owner is empty and its destructor has nothing to close.
        key.release();
        SetLastError(status);
    }
    return key;
}

RegKey CreateForWrite(HKEY parent, const char* name, bool* created) {
    RegKey key;
    DWORD disposition = 0;
    if (created) *created = false;
    if (!parent) return Failed(ERROR_INVALID_HANDLE, std::move(key));
    const LONG status = RegCreateKeyExA(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, kWriteAccess, nullptr,
                                        key.out(), &disposition);
    if (status != ERROR_SUCCESS) {
        key.release();
        QV_TRACE(kErrors, "registry key \"%s\" cannot be created: error %E", name, status);
        // Set after the trace, so that nothing the trace calls can replace the error the caller
        // reads.
        SetLastError(status);
        return key;
    }
    if (created) *created = disposition == REG_CREATED_NEW_KEY;
    QV_TRACE(kDecisions, "registry key \"%s\" %s", name,
             disposition == REG_CREATED_NEW_KEY ? "created" : "opened for writing (it exists)");
    return key;
}

bool DeleteKey(HKEY parent, const char* name) {
    const LONG status = RegDeleteKeyA(parent, name);
    if (status != ERROR_SUCCESS) {
        QV_TRACE(kErrors, "registry key \"%s\" cannot be deleted: error %E", name, status);
        return Failed(status, false);
    }
    QV_TRACE(kDecisions, "registry key \"%s\" deleted", name);
    return true;
}

// Accepts one to four bytes of data whatever the value's registered type, and leaves `*value`
// untouched on failure.
bool ReadDword(HKEY key, const char* name, DWORD* value) {
    BYTE bytes[4] = {};
    DWORD size = sizeof(bytes);
    const LONG status = RegQueryValueExA(key, name, nullptr, nullptr, bytes, &size);
    if (status != ERROR_SUCCESS) return Failed(status, false);
    // The zeroed array makes a short value widen with zeros, low byte first: the two bytes 34 12
    // (hex) read as 0x1234. A value without data is refused instead of reading as 0.
    if (size == 0 || size > sizeof(bytes)) return Failed(ERROR_INVALID_DATA, false);
    *value = bytes[0] | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
             static_cast<DWORD>(bytes[3]) << 24;
    return true;
}

// `buffer` must have room for kStringBufferSize characters. Every failure leaves it an empty text,
// so it can be read without checking the result.
bool ReadString(HKEY key, const char* name, char* buffer) {
    DWORD size = kStringBufferSize;
    LONG status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    if (status != ERROR_SUCCESS || size > kStringBufferSize) {
        buffer[0] = '\0';
        return Failed(status != ERROR_SUCCESS ? status : ERROR_MORE_DATA, false);
    }
    // Terminate at the first NUL, or after the bytes read when the value was
    // stored without one; a full buffer without a NUL does not fit.
    if (fields::IsTerminated(buffer, size)) return true;
    if (size == kStringBufferSize) {
        buffer[0] = '\0';
        return Failed(ERROR_MORE_DATA, false);
    }
    // `size` is below kStringBufferSize here, so the added NUL stays inside the buffer.
    buffer[size] = '\0';
    return true;
}

bool WriteDword(HKEY key, const char* name, DWORD value) {
    const LONG status = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    if (status != ERROR_SUCCESS) {
        QV_TRACE(kErrors, "registry value %s = %u cannot be written: error %E", name, value, status);
        return Failed(status, false);
    }
    QV_TRACE(kDecisions, "registry value %s = %u written", name, value);
    return true;
}

// Stores exactly `size` bytes, so a terminating NUL is kept only if the caller counts it. The
// traces bound the text by `size` for the same reason.
bool WriteString(HKEY key, const char* name, const char* data, DWORD size) {
    const LONG status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), size);
    if (status != ERROR_SUCCESS) {
        QV_TRACE(kErrors, "registry value %s = \"%.*s\" cannot be written: error %E", name, size, data, status);
        return Failed(status, false);
    }
    QV_TRACE(kDecisions, "registry value %s = \"%.*s\" written", name, size, data);
    return true;
}

// `*count` is written only on success.
bool QuerySubkeyCount(HKEY key, DWORD* count) {
    DWORD subkeys = 0;
    if (!key) return Failed(ERROR_INVALID_HANDLE, false);
    const LONG status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return Failed(status, false);
    *count = subkeys;
    return true;
}

EnumResult EnumSubkey(HKEY key, DWORD index, char* name, DWORD size) {
    // The call overwrites the length with that of the name, hence the copy. `size` counts the NUL;
    // a name that does not fit comes back as kFailed.
    DWORD length = size;
    LONG status = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) return EnumResult::kName;
    if (status == ERROR_NO_MORE_ITEMS) return EnumResult::kNoMoreItems;
    return EnumResult::kFailed;
}

namespace {

// Deletes the subkeys of `name` under `parent`, deepest first, then the key
// itself (Windows NT deletes no key that has subkeys); the error of that last
// deletion. A subkey that cannot be deleted is left, and the next one tried.
LONG DeleteKeyAndSubkeys(HKEY parent, const char* name) {
    {
        // The inner block closes this key before RegDeleteKeyA deletes it by name.
        RegKey key = Open(parent, name, kWriteAccess);
        if (!key) return static_cast<LONG>(GetLastError());
        char subkey[kSubkeyNameSize];
        DWORD index = 0;
        // Only consecutive failed reads count towards the limit, which ends the loop when
        // enumeration keeps failing without ever reporting the end.
        for (DWORD failed = 0; failed < kMaxFailedIndexes;) {
            const EnumResult read = EnumSubkey(key.get(), index, subkey, sizeof(subkey));
            if (read == EnumResult::kNoMoreItems) break;
            if (read == EnumResult::kFailed) {
                ++failed;
                ++index;
                continue;
            }
            failed = 0;
            // A deletion moves later subkeys down, so the index advances only past one that stays.
            // With A, B and C where only A cannot be deleted, index 0 becomes 1, B is deleted
            // there, and C is then read at 1.
            if (DeleteKeyAndSubkeys(key.get(), subkey) != ERROR_SUCCESS) ++index;
        }
    }
    return RegDeleteKeyA(parent, name);
}

}  // namespace

bool DeleteTree(HKEY parent, const char* name) {
    // An empty name would open `parent` itself, and the recursion would then delete all its
    // subkeys. This refusal leaves the last error as it was.
    if (!parent || !name || name[0] == '\0') return false;
    const DWORD status = static_cast<DWORD>(DeleteKeyAndSubkeys(parent, name));
    if (status != ERROR_SUCCESS) {
        QV_TRACE(kErrors, "registry key \"%s\" cannot be deleted: error %E", name, status);
        return Failed(status, false);
    }
    QV_TRACE(kDecisions, "registry key \"%s\" deleted with its subkeys", name);
    return true;
}

}  // namespace db
