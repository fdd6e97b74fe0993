#include "entry/manager_context.h"

#include "entry/interface_path.h"
#include "manager/trace.h"

ManagerContext* g_context = nullptr;

ResultCode ManagerContext::CloseInterface(void* handle) {
    if (!database_.IsOpen()) return RES_NOT_OPEN;
    InterfaceHandle* claimed = handles_.Claim(handle);
    if (!claimed) return RES_INVALID_HANDLE;
    // The module's code is still running on this thread's stack when the
    // handle is closed from inside one of its own messages.
    if (interface_path::Frame* inside = interface_path::OutermostMessageOf(handle)) {
        inside->state |= PATH_STATE_CLOSED_INSIDE;
        QV_TRACE(kDecisions, "handle %p closed inside its own message 0x%x: released when that message returns",
                 handle, inside->message);
        return RES_OK;
    }
    return handles_.Release(claimed);
}
