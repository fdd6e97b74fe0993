// Forwarding of interface messages to the module, with the rewriting of the
// interface's open command: the device name goes into the caller's block
// before the module sees it, the module's context comes out of it after.
#include <stdint.h>

#include "entry/fault_guard.h"
#include "interfaces/interface_handle.h"

namespace {

// The module's call when no guard of the interface-message path is around it.
DWORD GuardedModuleCall(GuardFrame&, void* handle, DWORD message, void* block) {
    const InterfaceHandle* self = static_cast<const InterfaceHandle*>(handle);
    return self->entryPoint(self->moduleContext, message, block);
}

// Calls the module's entry point so that whatever escapes it answers
// RES_MODULE_EXCEPTION. The interface-message path already runs under a guard
// frame; rather than push a second one, the module's call marks that frame's
// fault result for its duration, so that a fault before or after it still
// answers what that frame answers (RES_INVALID_HANDLE).
inline ResultCode CallModule(InterfaceHandle* handle, DWORD message, void* block) {
    GuardFrame* guard = InnermostGuard();
    if (!guard) return RunGuarded(GuardedModuleCall, handle, message, block, RES_MODULE_EXCEPTION);
    const DWORD outer = guard->faultResult;
    guard->faultResult = RES_MODULE_EXCEPTION;
    const ResultCode result = handle->entryPoint(handle->moduleContext, message, block);
    guard->faultResult = outer;
    return result;
}

// The number of bytes of the open command's block that must be writable:
// through the context when it lies beyond the device name, else through the
// device name's field. False when that passes the 32-bit range.
inline bool OpenCommandLength(DWORD deviceNameOffset, DWORD contextOffset, DWORD* length) {
    const DWORD offset = contextOffset > deviceNameOffset ? contextOffset : deviceNameOffset;
    const DWORD extent = contextOffset > deviceNameOffset ? 4 : 260;
    if (offset > 0xFFFFFFFFu - extent) return false;
    *length = offset + extent;
    return true;
}

}  // namespace

ResultCode InterfaceHandle::Dispatch(DWORD message, void* block) {
    if (message == openCommand) return ForwardOpenCommand(block);
    return CallModule(this, message, block);
}

ResultCode InterfaceHandle::ForwardOpenCommand(void* block) {
    // A block that cannot be writable over the length (its offsets, or its
    // address with them, pass 32 bits) is refused like one that is not.
    DWORD length = 0;
    if (!OpenCommandLength(deviceNameOffset, contextOffset, &length)) return RES_INVALID_HANDLE;
    if (reinterpret_cast<uintptr_t>(block) > 0xFFFFFFFFu - length) return RES_INVALID_HANDLE;
    if (IsBadWritePtr(block, length)) return RES_INVALID_HANDLE;

    BYTE* bytes = static_cast<BYTE*>(block);
    char* name = reinterpret_cast<char*>(bytes + deviceNameOffset);
    size_t i = 0;
    do name[i] = deviceName[i]; while (deviceName[i++] != '\0');

    const ResultCode result = CallModule(this, openCommand, block);
    if (result == RES_OK) {
        DWORD context;
        __builtin_memcpy(&context, bytes + contextOffset, sizeof(context));
        moduleContext = context;
    }
    return result;
}
