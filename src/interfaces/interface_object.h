// What the interface-message path knows of an interface handle.
#pragma once

#include <windows.h>

using ResultCode = DWORD;

// Built by MSG_OPEN_INTERFACE for the one call of Open.
struct InterfaceOpenRequest {
    HKEY devicesKey;
    HKEY interfacesKey;
    const char* deviceName;
    const char* interfaceName;
};

// The abstract interface of a handle; its address is what applications hold.
// Slot order: Open, Close, Dispatch. No virtual destructor, so that the
// three operations are the whole table.
class InterfaceObject {
public:
    virtual ResultCode Open(const InterfaceOpenRequest& request) = 0;
    virtual ResultCode Close() = 0;
    virtual ResultCode Dispatch(DWORD message, void* block) = 0;

protected:
    ~InterfaceObject() = default;
};

// "INT" and a zero byte: the tag of an open handle, the first field after the
// table pointer.
constexpr DWORD kInterfaceTag = 0x00544E49;
constexpr DWORD kInterfaceTagOffset = 4;
