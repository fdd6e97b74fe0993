// The status messages: whether registered devices are present, asked of each
// device's status plug-in where one reports status and of Plug and Play
// otherwise. No lock: on any threads at once, each with its own device set
// and plug-ins, holding the database's keys (HeldKeys) for its reading of
// the Devices key.
#pragma once

#include "QvLensor.h"
#include "manager/database.h"

ResultCode GetDeviceStatus(Database& database, DeviceStatusRecord* record);     // MSG_GET_DEVICE_STATUS
ResultCode EnumDeviceStatus(Database& database, DeviceStatusListBlock* block);  // MSG_ENUM_DEVICE_STATUS
