// The Plug and Play search shared by the status, notification and
// installation subsystems.
#pragma once

#include <windows.h>
#include <setupapi.h>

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
