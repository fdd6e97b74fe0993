// IMSG_REGISTER_DEVICE: not built yet.
#include "manager/manager_context.h"

ResultCode ManagerContext::RegisterDevice(const DeviceRegistrationBlock*) { return RES_NOT_SUPPORTED; }
BOOL ManagerContext::WriteDeviceRecord(DWORD, const char*, const char*, LONG, const ModuleEntry*) { return FALSE; }
