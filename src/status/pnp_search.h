// The Plug and Play search shared by the status, notification and
// installation subsystems.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include "manager/owners.h"

// ---- The reads of one device, shared by every caller; no lock: any thread ----

// Every device of every setup class, attached or not. No lock.
DeviceInfoSet AllDevices();

// A devnode's status as Plug and Play answers it.
struct DevnodeStatus {
    CONFIGRET read = CR_FAILURE;  // CR_SUCCESS when the bits below were read
    ULONG bits = 0;
    ULONG problem = 0;
    // Present means the device's driver is loaded; a status that cannot be
    // read is no presence.
    DWORD present() const { return (read == CR_SUCCESS && (bits & DN_DRIVER_LOADED)) ? 1 : 0; }
};
DevnodeStatus ReadDevnodeStatus(DEVINST devnode);

// A device whose installation failed, or whose config flags cannot be read:
// no registered device stands for it.
bool IsPassedOver(DEVINST devnode);

// The device description of `devnode`, read up to `size` bytes into `buffer`
// (room for `size` + 1) and terminated within it, so that a description
// stored without its NUL is still compared as text. False when it cannot be
// read or is longer than `size`.
bool ReadDescription(DEVINST devnode, char* buffer, ULONG size);

// ---- Searches ----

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
