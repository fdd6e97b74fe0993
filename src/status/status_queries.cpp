// MSG_GET_DEVICE_STATUS and MSG_ENUM_DEVICE_STATUS: not built yet.
#include "manager/manager_context.h"

ResultCode ManagerContext::GetDeviceStatus(DeviceStatusRecord*) { return RES_NOT_SUPPORTED; }
ResultCode ManagerContext::EnumDeviceStatus(DeviceStatusListBlock*) { return RES_NOT_SUPPORTED; }
