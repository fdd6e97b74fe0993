// The install messages that write the database: the registrations of
// interfaces and devices and their removals. Each is an operation on the
// database's keys, which it holds for its call (HeldKeys), so that a last
// closing on another thread waits until it is done with them; one that finds
// the manager closed runs on without keys. No lock: on any threads at once,
// their registry writes interleaving. They run no module or plug-in.
#pragma once

#include "QvLensor.h"
#include "manager/database.h"

ResultCode RegisterInterfaces(Database& database, InterfaceRegistrationBlock* block);        // IMSG_REGISTER_INTERFACES
ResultCode UnregisterInterfaces(Database& database, const InterfaceRegistrationBlock* block); // IMSG_UNREGISTER_INTERFACES
ResultCode RegisterDevice(Database& database, const DeviceRegistrationBlock* block);         // IMSG_REGISTER_DEVICE
ResultCode UnregisterDevice(Database& database, const DeviceUnregistrationBlock* block);     // IMSG_UNREGISTER_DEVICE
