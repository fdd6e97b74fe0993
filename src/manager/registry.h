// The registry database: its key names, value names and the one way every
// reader and writer of the manager uses them.
#pragma once

#include <windows.h>

#include "manager/owners.h"

namespace db {

// Below HKEY_LOCAL_MACHINE.
constexpr char kRootPath[] = "Software\\Quorbis\\VidrelManager";
constexpr char kInfoKey[] = "Info";
constexpr char kInterfacesKey[] = "Interfaces";
constexpr char kDevicesKey[] = "Devices";

// Values.
constexpr char kVersion[] = "Version";
constexpr char kInterfacesCount[] = "InterfacesCount";
constexpr char kR1OValue[] = "R1OValue";
constexpr char kR2OValue[] = "R2OValue";
constexpr char kMOCValue[] = "MOCValue";
constexpr char kInstallFlag[] = "InstallFlag";
constexpr char kPlugIn[] = "PlugIn";
constexpr char kModuleType[] = "ModuleType";
constexpr char kModuleName[] = "ModuleName";
constexpr char kModuleEP[] = "ModuleEP";
// The description of a device in its driver key, which Plug and Play keeps.
constexpr char kDriverDesc[] = "DriverDesc";

constexpr REGSAM kReadAccess = KEY_READ;                // 0x20019
constexpr REGSAM kWriteAccess = KEY_READ | KEY_WRITE;   // 0x2001F

// Every string value is read into a buffer of this size and terminated.
constexpr DWORD kStringBufferSize = 260;
// Names of subkeys are listed with room for this many characters.
constexpr DWORD kSubkeyNameSize = 256;
// A listing gives up after this many failing indexes in a row: a key deleted
// under an open handle fails at every index and never reports the end.
constexpr DWORD kMaxFailedIndexes = 64;

// Opens `name` under `parent` with `access`; when it fails, GetLastError
// tells why. A null parent fails.
RegKey Open(HKEY parent, const char* name, REGSAM access);
// Opens `name` under `parent` read-only.
inline RegKey OpenForRead(HKEY parent, const char* name) { return Open(parent, name, kReadAccess); }

// Creates or opens `name` under `parent` with read and write access,
// non-volatile, no class, default security. `created` (optional) tells
// whether the key is new.
RegKey CreateForWrite(HKEY parent, const char* name, bool* created = nullptr);

// Reads a number of 1 to 4 bytes into `value`: a value shorter than 4 bytes
// holds the number's low bytes (little-endian), the missing ones are 0. False
// when it is missing, empty or does not fit in 4 bytes. The stored type is not
// looked at, and `value` is left as it was on failure (readers preset their
// defaults).
bool ReadDword(HKEY key, const char* name, DWORD* value);

// Reads a string of at most 260 bytes into `buffer` (which has room for 260)
// and terminates it at its first NUL or after the bytes read. False when it
// is missing or does not fit with its terminator; the buffer is then empty.
bool ReadString(HKEY key, const char* name, char* buffer);

bool WriteDword(HKEY key, const char* name, DWORD value);
// Writes `size` bytes of `data` as REG_SZ.
bool WriteString(HKEY key, const char* name, const char* data, DWORD size);

// Number of subkeys of `key`; false when the registry cannot answer.
bool QuerySubkeyCount(HKEY key, DWORD* count);

// The result of reading one index of a listing.
enum class EnumResult { kName, kNoMoreItems, kFailed };

// Reads the name of subkey `index` into `name` (room for `size` characters).
EnumResult EnumSubkey(HKEY key, DWORD index, char* name, DWORD size);

// The names of a key's subkeys in the registry's order. An index whose name
// cannot be read is skipped; a key deleted under its open handle fails at
// every index and never reports the end, so the walk gives up after
// kMaxFailedIndexes failing indexes in a row.
class SubkeyListing final {
public:
    explicit SubkeyListing(HKEY key) : key_(key) {}

    // The next readable name into `name` (room for kSubkeyNameSize
    // characters): kName; kNoMoreItems at the end; kFailed when it gave up.
    EnumResult Next(char* name) {
        for (DWORD failures = 0; failures < kMaxFailedIndexes; ++failures) {
            EnumResult read = EnumSubkey(key_, index_++, name, kSubkeyNameSize);
            if (read != EnumResult::kFailed) return read;
            skipped_ = true;
        }
        return EnumResult::kFailed;
    }
    // Whether some index could not be read, so that a name may be missing.
    bool skipped() const { return skipped_; }

private:
    HKEY key_;
    DWORD index_ = 0;
    bool skipped_ = false;
};

// Deletes `name`, a key without subkeys, under `parent`: a key just created
// that could not be filled.
bool DeleteKey(HKEY parent, const char* name);

// Deletes `name` under `parent` with all its subkeys. Refuses an empty or
// null name, which would address `parent` itself.
bool DeleteTree(HKEY parent, const char* name);

}  // namespace db
