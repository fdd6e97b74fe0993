// The Plug and Play search shared by the status, notification and
// installation subsystems.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include "QvLensor.h"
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

// ---- A Plug and Play device stands for a description ----
//
// The one rule by which the search by description, the status listing and
// the notifier find a device: it stands for a description when its device
// description equals it without regard to case (manager/names.h). The
// description is read into QV_DESCRIPTION_LEN (336) bytes, so that up to 335
// characters, stored with their NUL or without it, are compared; a longer one
// stands for nothing, as none asked for is longer (a watched description
// holds up to 335 characters, a registered name fewer). Why a device is
// passed over is traced at the messages level. The callers differ only in
// which devices may stand for a description at all, and say it by name.

// The room that the hardware identifiers are read into (CM_DRP_HARDWAREID).
constexpr DWORD kIdentifierListSize = 4096;

class Candidates {
public:
    // Only a device that a registered device may stand for: one whose
    // installation failed, whose config flags cannot be read, or whose
    // hardware identifiers cannot be read or do not fit kIdentifierListSize
    // bytes is passed over. `identifiers` is that room, reused for every
    // device; the identifiers themselves are not used. The search by
    // description (MSG_GET_DEVICE_STATUS, the start of notification) and the
    // status listing ask this.
    static Candidates Registrable(char* identifiers) { return Candidates(identifiers); }
    // Every device, whatever its installation: only its description is read.
    // The notifier asks this of a broadcast's devnode and of the presence by
    // description.
    static Candidates Every() { return Candidates(nullptr); }

    bool registrableOnly() const { return identifiers_ != nullptr; }
    char* identifiers() const { return identifiers_; }

private:
    explicit Candidates(char* identifiers) : identifiers_(identifiers) {}
    char* identifiers_;
};

// The description of one device as the rule compares it: read once, it is
// compared with as many descriptions as the caller has. No lock: each caller
// has its own.
class StandingDescription {
public:
    // Reads the description of `devnode`; false when the device is passed
    // over, or its description cannot be read or holds more than 335
    // characters: it then stands for nothing.
    bool Read(DEVINST devnode, Candidates candidates);
    // Whether the device read stands for `description`.
    bool StandsFor(const char* description) const;

private:
    bool read_ = false;
    char text_[QV_DESCRIPTION_LEN] = {};
};

// Whether `devnode` stands for `description`: Read and StandsFor at once.
// No lock.
bool StandsForDescription(DEVINST devnode, const char* description, Candidates candidates);

// ---- Searches ----

// The next device of `set`, from *index on, that matches `hardwareId` (one of
// its hardware identifiers, without regard to case) or, when hardwareId is
// null, `description` (a device that stands for it, of the registrable
// candidates: see Candidates). Returns 1 on a match, with
// the driver key opened (or INVALID_HANDLE_VALUE) and the devnode, and -1 when
// the set holds no further device. *index ends one past the last device looked
// at. Devices whose installation failed, or whose config flags cannot be read,
// are never returned. No lock; each caller has its own set.
LONG FindNextDevice(HDEVINFO set, DWORD* index, const char* hardwareId, const char* description, HKEY* driverKey,
                    DWORD* devnode, LONG writeAccess);

// *present = 1 when the first device of all classes that stands for
// `description`, of every candidate (see Candidates), has its driver loaded;
// 0 in every other case. No lock.
void IsDevicePresentByDescription(const char* description, DWORD* present);
