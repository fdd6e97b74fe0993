// IMSG_REGISTER_INTERFACES and IMSG_UNREGISTER_INTERFACES: not built yet.
#include "manager/manager_context.h"

ResultCode ManagerContext::RegisterInterfaces(InterfaceRegistrationBlock*) { return RES_NOT_SUPPORTED; }
ResultCode ManagerContext::UnregisterInterfaces(const InterfaceRegistrationBlock*) { return RES_NOT_SUPPORTED; }
