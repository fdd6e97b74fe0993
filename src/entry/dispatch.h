// The message tables of the two exports.
#pragma once

#include "entry/manager_context.h"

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
