// The message tables of the two exports.
#pragma once

#include "entry/fault_guard.h"
#include "entry/live_handles.h"
#include "interfaces/interface_object.h"
#include "manager/manager_context.h"

constexpr DWORD kRuntimeFirst = MSG_GET_VERSION;          // 0x101
constexpr DWORD kRuntimeLast = MSG_ENUM_DEVICE_STATUS;    // 0x10D
constexpr DWORD kInstallFirst = IMSG_BEGIN_INSTALL;       // 0x202
constexpr DWORD kInstallLast = IMSG_UNREGISTER_DEVICE;    // 0x207

// Runs runtime message `message` (0x101..0x10D) on the context. A block that
// is null, or cannot be read (written, where the message writes) over what
// the message uses, answers RES_INVALID_PARAMETER; the operation works on the
// library's copy of the block (the lists reach theirs through caller_memory).
ResultCode DispatchRuntime(ManagerContext& context, DWORD message, void* handle, void* parameter);
// Runs install message `message` (0x202..0x207) on the context, its block as
// for the runtime messages.
ResultCode DispatchInstall(ManagerContext& context, DWORD message, void* parameter);
// The path of every camera operation, so it is compiled into one guarded
// function: the handle test, one comparison and one virtual call.
// The handle test and the call, run inside the guard. A fault in the test
// answers RES_INVALID_HANDLE. Once the handle is known to be live, nothing on
// the way to the module can fault (a live handle is one of ours, readable and
// tagged, and so is its table), so the frame answers RES_MODULE_EXCEPTION from
// the call of Dispatch on; Dispatch sets it back to RES_INVALID_HANDLE for the
// work of its own that may fault on the caller's block.
inline DWORD TestAndDispatch(GuardFrame& frame, void* handle, DWORD message, void* parameter) {
    // Only a handle that is open in this process is ever read: a closed one,
    // or memory that merely holds the tag, is refused here, so its memory
    // needs no read probe.
    if (!live_handles::Contains(handle)) return RES_INVALID_HANDLE;
    const DWORD tag = *reinterpret_cast<const DWORD*>(static_cast<const BYTE*>(handle) + kInterfaceTagOffset);
    if (tag != kInterfaceTag) return RES_INVALID_HANDLE;
    frame.faultResult = RES_MODULE_EXCEPTION;
    return static_cast<InterfaceObject*>(handle)->Dispatch(message, parameter);
}


// Tests the handle and forwards an interface message to it, under the guard.
inline ResultCode ForwardInterfaceMessage(void* handle, DWORD message, void* parameter) {
    return RunGuardedBody<TestAndDispatch>(handle, message, parameter, RES_INVALID_HANDLE);
}
