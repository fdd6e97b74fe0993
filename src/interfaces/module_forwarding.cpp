// Forwarding of interface messages to the module, with the rewriting of the
// interface's open command: the device name goes into the caller's block
// before the module sees it, the module's context comes out of it after.
#include <stdint.h>

#include "interfaces/interface_handle.h"
#include "manager/trace.h"

namespace {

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

ResultCode InterfaceHandle::PrepareOpenCommand(void* block) {
    // A block that cannot be writable over the length (its offsets, or its
    // address with them, pass 32 bits) is refused like one that is not.
    DWORD length = 0;
    if (!OpenCommandLength(deviceNameOffset, contextOffset, &length) ||
        reinterpret_cast<uintptr_t>(block) > 0xFFFFFFFFu - length || IsBadWritePtr(block, length)) {
        QV_TRACE(kErrors, "open command 0x%x of handle %p: the block at %p is not writable over %u bytes: RES_INVALID_HANDLE",
                 openCommand, this, block, length);
        return RES_INVALID_HANDLE;
    }
    // The path's guard tells a fault here from the module's by where it
    // happens, so the name is copied and the context read by the library's
    // own instructions, never by a C runtime call.
    volatile char* name = reinterpret_cast<char*>(static_cast<BYTE*>(block) + deviceNameOffset);
    size_t i = 0;
    do name[i] = deviceName[i]; while (deviceName[i++] != '\0');
    return RES_OK;
}

void InterfaceHandle::TakeContext(const void* block) {
    moduleContext = *reinterpret_cast<const volatile DWORD*>(static_cast<const BYTE*>(block) + contextOffset);
}

void InterfaceHandle::TraceOpenCommand(ResultCode answer) const {
    QV_TRACE(kDecisions, "open command 0x%x of handle %p: device name \"%s\" written at offset %u; the module answers %R, context 0x%x",
             openCommand, this, deviceName, deviceNameOffset, answer, moduleContext);
}
