// MSG_OPEN_INTERFACE and MSG_CLOSE_INTERFACE. Until interface handles exist,
// no device can be opened and no handle is ever live.
#include "manager/manager_context.h"

ResultCode ManagerContext::OpenInterface(OpenInterfaceBlock* block) {
    if (!isOpen) return RES_NOT_OPEN;
    block->handle = nullptr;
    return RES_MODULE_ERROR;
}

ResultCode ManagerContext::CloseInterface(void*) {
    if (!isOpen) return RES_NOT_OPEN;
    return RES_INVALID_HANDLE;
}
