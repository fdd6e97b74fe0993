// IMSG_UNREGISTER_DEVICE: not built yet.
#include "manager/manager_context.h"

ResultCode ManagerContext::UnregisterDevice(const DeviceUnregistrationBlock*) { return RES_NOT_SUPPORTED; }
