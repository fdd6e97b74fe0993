// The Plug and Play devices as the manager sees them, for lensorctl's
// explanations: which device a registered name finds, and why none does.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "internal/tool_support.h"

struct PnpDevice {
    std::string instanceId;
    bool configFlagsRead = false;
    DWORD configFlags = 0;
    bool hardwareIdsRead = false;
    bool descriptionRead = false;
    std::string description;
    bool driverKey = false;
    std::string driverDesc;  // empty when the driver key has none
    DWORD statusResult = 0;  // CONFIGRET of the devnode status; 0 is CR_SUCCESS
    DWORD status = 0;
    DWORD problem = 0;
    // Its description as the manager's search by description compares it:
    // read of a device that a registered device may stand for, and of no other.
    StandingDescription standing;
};

// Every device of all setup classes, attached or not, in the set's order;
// false when the set cannot be had.
bool ReadPnpDevices(std::vector<PnpDevice>* devices);

// The device whose description the manager's status query finds for `name`:
// the first in the set's order with that description that the search does not
// pass over; null when there is none.
const PnpDevice* FoundByDescription(const std::vector<PnpDevice>& devices, const std::string& name);

// The driver-description trap: no device is found by the description `name`,
// but a device has `name` as its driver description (under another device
// description). A record of that name, as a registration by search names it,
// is listed as absent for as long as the device keeps those descriptions.
// Null when `name` is no such trap.
const PnpDevice* DriverDescriptionTrap(const std::vector<PnpDevice>& devices, const std::string& name);

// The device description in quotes, or "unreadable".
std::string DescriptionText(const PnpDevice& device);

// Why a device registered under `name` lists as absent when Plug and Play
// answers for it, or empty when the device that the manager finds is present.
std::string WhyAbsent(const std::vector<PnpDevice>& devices, const std::string& name);

// "0x0000000A (DN_DRIVER_LOADED DN_STARTED)".
std::string StatusBits(DWORD status);

// The driver descriptions under which a [search] section of that class and
// hardware identifier registers devices, found as the manager's search
// finds them (an empty one or one with a backslash fails the registration);
// `classGuid` is already known to be a GUID.
std::vector<std::string> SearchDriverDescs(const std::string& classGuid, const std::string& hardwareId);
