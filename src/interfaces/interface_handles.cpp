// MSG_OPEN_INTERFACE and the release of a closed handle.
#include "interfaces/interface_handles.h"

#include <new>

#include "interfaces/handle_memory.h"
#include "interfaces/interface_handle.h"
#include "interfaces/live_handles.h"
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

InterfaceHandles::~InterfaceHandles() {
    live_handles::Shutdown();
    handle_memory::Shutdown();
}

ResultCode InterfaceHandles::Open(Database& database, OpenInterfaceBlock* block) {
    HeldKeys keys(database);
    if (!keys.open()) return RES_NOT_OPEN;
    InterfaceHandle* handle = new (std::nothrow) InterfaceHandle();
    if (!handle) return RES_MODULE_ERROR;
    const InterfaceOpenRequest request = {keys.devices(), keys.interfaces(), block->deviceName, block->interfaceName};
    ResultCode result = handle->Open(request);
    if (result == RES_OK) {
        // Counted before it becomes live, so that no closing can come first.
        CountOpened(openCount_);
        if (live_handles::Add(static_cast<InterfaceObject*>(handle))) {
            block->handle = static_cast<InterfaceObject*>(handle);
            return RES_OK;
        }
        // The registry cannot grow: no more handles can be made in this process.
        QV_TRACE(kErrors, "the table of live handles cannot grow: no more interface handles in this process");
        Release(handle);
        block->handle = nullptr;
        return RES_MODULE_ERROR;
    }
    InterfaceHandle::Discard(handle);  // the application never had it
    block->handle = nullptr;
    return result;
}

InterfaceHandle* InterfaceHandles::Claim(void* handle) {
    if (live_handles::Remove(handle)) return AsHandle(handle);
    QV_TRACE(kErrors, "handle %p is not an open interface handle of this process", handle);
    return nullptr;
}

ResultCode InterfaceHandles::Release(InterfaceHandle* handle) {
    const ResultCode result = handle->Close();
    delete handle;
    CountClosed(openCount_);
    return result;
}

ResultCode InterfaceHandles::ForgetAtLastClosing() {
    const DWORD open = InterlockedExchange(reinterpret_cast<volatile LONG*>(&openCount_), 0);
    QV_TRACE(kDecisions, "last closing: the database's keys are closed, %u interface handles still open", open);
    return open != 0 ? RES_INTERFACES_OPEN : RES_OK;
}
