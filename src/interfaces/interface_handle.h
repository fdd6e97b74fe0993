// The one implementation of InterfaceObject: an interface of a device bound to
// the device's module DLL. Its address is the handle applications hold.
#pragma once

#include <windows.h>

#include <new>

#include "QvLensor.h"
#include "interfaces/interface_object.h"
#include "manager/owners.h"

class InterfaceHandle final : public InterfaceObject {
public:
    // A new handle: not tagged, no module, module context 0, no entry point.
    InterfaceHandle() = default;
    ~InterfaceHandle() = default;
    InterfaceHandle(const InterfaceHandle&) = delete;
    InterfaceHandle& operator=(const InterfaceHandle&) = delete;

    // A handle lives in the handle memory (interfaces/handle_memory.h), which
    // keeps a closed handle's address from the handles opened after it.
    // new answers null when no slot can be had; delete is for a handle that
    // was given to the application, and Discard for one that never was (its
    // slot is handed out again first). The handle memory's lock; any thread.
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* slot) noexcept;
    static void operator delete(void* slot, const std::nothrow_t&) noexcept;
    static void Discard(InterfaceHandle* handle);

    // Reads the interface's numbers and binds the device's module; tags the
    // handle on success. On failure nothing stays loaded. Caller's thread,
    // before the handle is live: no other thread can reach it yet.
    ResultCode Open(const InterfaceOpenRequest& request) override;
    // Releases the module: RES_OK, or RES_INVALID_HANDLE when a fault
    // escaped the module's own unload code (the reference is given up all
    // the same). Runs once, for a handle that is no longer live, on the
    // thread that took it out of the live-handle registry or on the way out
    // of the message it was closed inside; no lock.
    ResultCode Close() override;
    // Forwards one interface message to the module, on the interface-message
    // path (entry/interface_path.S), which does the same for the export
    // without the virtual call: under the path's guard record, which answers
    // RES_MODULE_EXCEPTION for a fault in the module and RES_INVALID_HANDLE
    // for one in the open command's own steps, and with the caller's stack,
    // registers and exception chain given back however the module returns.
    // No lock, no allocation; any thread. Defined beside the path
    // (entry/interface_path.cpp), which it is; the interface tests run one
    // table of cases through it and through the export (forwarding_test.cpp).
    ResultCode Dispatch(DWORD message, void* block) override;
    // The open command's steps around the module's call
    // (interfaces/module_forwarding.cpp), run by the path: the device name
    // into the caller's block (RES_OK to call the module, RES_INVALID_HANDLE
    // for a block that cannot be written); the module's context out of the
    // block after a success; the trace's line. No lock: open commands on one
    // handle from several threads each store a context, and the last store
    // stands.
    ResultCode PrepareOpenCommand(void* block);
    void TakeContext(const void* block);
    void TraceOpenCommand(ResultCode answer) const;

    // Fills the open command and both offsets from the interface's subkey.
    // These two run within Open only.
    ResultCode ReadInterfaceValues(HKEY interfacesKey, const char* interfaceName);
    // Fills the module type, module and entry point from "device\interface"
    // under the Devices key.
    ResultCode BindModule(HKEY devicesKey, const char* path);

    // ---- Fields, in this order; the tag is the first, right after the table pointer. ----
    // Written by Open before the handle is live, read-only after while it
    // is; the module is given up by Close alone, once the handle is dead.
    // The interface-message path reads them at fixed offsets (entry/interface_path.h).
    DWORD tag = 0;
    DWORD moduleType = 0;
    LoadedModule module;
    DWORD openCommand = 0;
    DWORD contextOffset = 0;
    DWORD deviceNameOffset = 0;
    // Written by the capture after a successful open command, read by every
    // call; one aligned 32-bit store, so a thread sees the old or the new one.
    volatile DWORD moduleContext = 0;
    char deviceName[QV_DEVICE_NAME_LEN] = {};
    ModuleEntryPoint entryPoint = nullptr;
};
