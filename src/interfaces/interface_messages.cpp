// MSG_OPEN_INTERFACE and MSG_CLOSE_INTERFACE. The manager keeps no list of its
// handles, only their count; the live-handle registry tells the handles that
// are open from everything else.
#include <new>

#include "interfaces/interface_path.h"
#include "interfaces/live_handles.h"
#include "interfaces/interface_handle.h"
#include "manager/manager_context.h"
#include "manager/trace.h"

namespace {

void CountOpened(volatile DWORD& count) { __sync_fetch_and_add(&count, 1); }

// Takes one from the count, but never below 0: a handle left open across the
// last MSG_CLOSE (which sets the count to 0) is closed without wrapping it.
void CountClosed(volatile DWORD& count) {
    DWORD seen = count;
    while (seen != 0) {
        const DWORD before = __sync_val_compare_and_swap(&count, seen, seen - 1);
        if (before == seen) return;
        seen = before;
    }
}

InterfaceHandle* AsHandle(void* handle) { return static_cast<InterfaceHandle*>(static_cast<InterfaceObject*>(handle)); }

}  // namespace

ResultCode ManagerContext::OpenInterface(OpenInterfaceBlock* block) {
    // The keys stay open, and the count is taken by a last closing only
    // after this opening is counted.
    HeldKeys keys(*this);
    if (!keys.open()) return RES_NOT_OPEN;
    InterfaceHandle* handle = new (std::nothrow) InterfaceHandle();
    if (!handle) return RES_MODULE_ERROR;
    const InterfaceOpenRequest request = {devicesKey.get(), interfacesKey.get(), block->deviceName, block->interfaceName};
    ResultCode result = handle->Open(request);
    if (result == RES_OK) {
        // Counted before it becomes live, so that no closing can come first.
        CountOpened(openInterfaceCount);
        if (live_handles::Add(static_cast<InterfaceObject*>(handle))) {
            block->handle = static_cast<InterfaceObject*>(handle);
            return RES_OK;
        }
        // The registry cannot grow: no more handles can be made in this process.
        QV_TRACE(kErrors, "the table of live handles cannot grow: no more interface handles in this process");
        ReleaseInterface(handle);
        block->handle = nullptr;
        return RES_MODULE_ERROR;
    }
    InterfaceHandle::Discard(handle);  // the application never had it
    block->handle = nullptr;
    return result;
}

ResultCode ManagerContext::ReleaseInterface(InterfaceHandle* handle) {
    const ResultCode result = handle->Close();
    delete handle;
    CountClosed(openInterfaceCount);
    return result;
}

ResultCode ManagerContext::CloseInterface(void* handle) {
    if (!isOpen) return RES_NOT_OPEN;
    // Taking the handle out of the registry is what claims the closing: a
    // handle that is not live (never opened, or closed already) is not read,
    // and of two threads closing one handle only one goes on. From here on
    // the handle is dead to every message.
    if (!live_handles::Remove(handle)) {
        QV_TRACE(kErrors, "handle %p is not an open interface handle of this process", handle);
        return RES_INVALID_HANDLE;
    }
    // Closed from inside one of its own messages on this thread: the module's
    // code is still running on this stack, so the handle is released (and
    // stops being counted) on the way out of the outermost such message.
    if (interface_path::Frame* inside = interface_path::OutermostMessageOf(handle)) {
        inside->state |= PATH_STATE_CLOSED_INSIDE;
        QV_TRACE(kDecisions, "handle %p closed inside its own message 0x%x: released when that message returns",
                 handle, inside->message);
        return RES_OK;
    }
    return ReleaseInterface(AsHandle(handle));
}
