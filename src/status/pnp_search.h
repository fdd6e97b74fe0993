// The Plug and Play search shared by the status, notification and
// installation subsystems, and the classification of the Windows version.
#pragma once

#include <windows.h>
#include <setupapi.h>

// One Windows family; callers test groups with the masks below.
enum OsFamily : DWORD {
    OS_OTHER = 0x00,
    OS_WIN95 = 0x01,
    OS_WIN98 = 0x02,
    OS_NT4 = 0x04,
    OS_WIN2000 = 0x08,
    OS_WINME = 0x10,
    OS_WINXP_OR_LATER = 0x20,
};
constexpr DWORD OS_NT_FAMILY_MASK = OS_NT4 | OS_WIN2000 | OS_WINXP_OR_LATER;  // 0x2C
constexpr DWORD OS_98ME_MASK = OS_WIN98 | OS_WINME;                           // 0x12

// The running family, read once per process (a failed read is not cached).
// Thread-safe without a lock: racing first calls store the same value.
DWORD GetOsFamily();

// The next device of `set`, from *index on, that matches `hardwareId` (one of
// its hardware identifiers, without regard to case) or, when hardwareId is
// null, `description` (its device description). Returns 1 on a match, with
// the driver key opened (or INVALID_HANDLE_VALUE) and the devnode, and -1 when
// the set holds no further device. *index ends one past the last device looked
// at. Devices whose installation failed, or whose config flags cannot be read,
// are never returned. No lock; each caller has its own set.
LONG FindNextDevice(HDEVINFO set, DWORD* index, const char* hardwareId, const char* description, HKEY* driverKey,
                    DWORD* devnode, LONG writeAccess);

// *present = 1 when the first device of all classes whose description equals
// `description` has its driver loaded; 0 in every other case. No lock.
void IsDevicePresentByDescription(const char* description, DWORD* present);
