// MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT and MSG_ENUM_DEVICES: not built yet.
#include "manager/manager_context.h"

ResultCode ManagerContext::GetDeviceCount(DWORD*) { return RES_NOT_SUPPORTED; }
ResultCode ManagerContext::EnumDevices(DeviceListBlock*) { return RES_NOT_SUPPORTED; }
