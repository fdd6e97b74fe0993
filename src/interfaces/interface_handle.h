// The one implementation of InterfaceObject: an interface of a device bound to
// the device's module DLL. Its address is the handle applications hold.
#pragma once

#include <windows.h>

#include "QvLensor.h"
#include "interfaces/interface_object.h"

struct GuardFrame;

class InterfaceHandle final : public InterfaceObject {
public:
    // A new handle: not tagged, no module, module context 0, no entry point.
    InterfaceHandle() = default;
    ~InterfaceHandle() = default;
    InterfaceHandle(const InterfaceHandle&) = delete;
    InterfaceHandle& operator=(const InterfaceHandle&) = delete;

    // Reads the interface's numbers and binds the device's module; tags the
    // handle on success. On failure nothing stays loaded. Caller's thread.
    ResultCode Open(const InterfaceOpenRequest& request) override;
    // Releases the module. Always RES_OK.
    ResultCode Close() override;
    // Forwards one interface message to the module (interfaces/module_forwarding.cpp).
    // Called by the interface-message path only, inside its guard frame, set
    // to answer RES_MODULE_EXCEPTION; the open command's own steps answer
    // RES_INVALID_HANDLE. No lock, no allocation; any thread.
    ResultCode Dispatch(DWORD message, void* block) override;

    // Fills the open command and both offsets from the interface's subkey.
    ResultCode ReadInterfaceValues(HKEY interfacesKey, const char* interfaceName);
    // Fills the module type, module and entry point from "device\interface"
    // under the Devices key.
    ResultCode BindModule(HKEY devicesKey, const char* path);

    // ---- Fields, in this order; the tag is the first, right after the table pointer. ----
    DWORD tag = 0;
    DWORD moduleType = 0;
    HMODULE module = nullptr;
    DWORD openCommand = 0;
    DWORD contextOffset = 0;
    DWORD deviceNameOffset = 0;
    // Written by the capture after a successful open command, read by every
    // call; one aligned 32-bit store, so a thread sees the old or the new one.
    volatile DWORD moduleContext = 0;
    char deviceName[QV_DEVICE_NAME_LEN] = {};
    ModuleEntryPoint entryPoint = nullptr;

private:
    ResultCode ForwardOpenCommand(void* block);
    static DWORD GuardedOpenCommand(GuardFrame& frame, void* handle, DWORD, void* block);
};
