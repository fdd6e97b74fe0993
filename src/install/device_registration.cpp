// IMSG_REGISTER_DEVICE: not built yet.
#include "manager/manager_context.h"

ResultCode ManagerContext::RegisterDevice(const DeviceRegistrationBlock*) { return RES_NOT_SUPPORTED; }
