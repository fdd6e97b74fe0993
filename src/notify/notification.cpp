// MSG_START_NOTIFICATION and MSG_STOP_NOTIFICATION: not built yet.
#include "manager/manager_context.h"

ResultCode ManagerContext::StartNotification(const NotificationRequestBlock*) { return RES_NOT_SUPPORTED; }
ResultCode ManagerContext::StopNotification() { return RES_OK; }
void ManagerContext::ShutdownNotification() {}
