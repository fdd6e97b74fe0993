#include "entry/dispatch.h"


namespace {

using RuntimeOperation = ResultCode (*)(ManagerContext&, void* handle, void* parameter);
using InstallOperation = ResultCode (*)(ManagerContext&, void* parameter);

ResultCode GetReserved(ManagerContext&, void*, void* parameter) {
    *static_cast<DWORD*>(parameter) = 0;
    return RES_OK;
}

// Indexed by message - 0x101.
const RuntimeOperation kRuntimeTable[kRuntimeLast - kRuntimeFirst + 1] = {
    [](ManagerContext& c, void*, void* p) { return c.GetVersion(static_cast<DWORD*>(p)); },
    GetReserved,
    [](ManagerContext& c, void*, void*) { return c.Open(); },
    [](ManagerContext& c, void*, void*) { return c.Close(); },
    [](ManagerContext& c, void*, void* p) { return c.OpenInterface(static_cast<OpenInterfaceBlock*>(p)); },
    [](ManagerContext& c, void* h, void*) { return c.CloseInterface(h); },
    [](ManagerContext& c, void*, void* p) { return c.EnumDevices(static_cast<DeviceListBlock*>(p)); },
    [](ManagerContext& c, void*, void* p) { return c.GetDeviceCount(static_cast<DWORD*>(p)); },
    [](ManagerContext& c, void*, void* p) {
        return c.StartNotification(static_cast<const NotificationRequestBlock*>(p));
    },
    [](ManagerContext& c, void*, void*) { return c.StopNotification(); },
    [](ManagerContext& c, void*, void* p) { return c.GetDeviceStatus(static_cast<DeviceStatusRecord*>(p)); },
    [](ManagerContext& c, void*, void* p) { return c.GetDeviceCount(static_cast<DWORD*>(p)); },
    [](ManagerContext& c, void*, void* p) { return c.EnumDeviceStatus(static_cast<DeviceStatusListBlock*>(p)); },
};

// Indexed by message - 0x202.
const InstallOperation kInstallTable[kInstallLast - kInstallFirst + 1] = {
    [](ManagerContext& c, void*) { return c.BeginInstall(); },
    [](ManagerContext& c, void*) { return c.EndInstall(); },
    [](ManagerContext& c, void* p) { return c.RegisterInterfaces(static_cast<InterfaceRegistrationBlock*>(p)); },
    [](ManagerContext& c, void* p) {
        return c.UnregisterInterfaces(static_cast<const InterfaceRegistrationBlock*>(p));
    },
    [](ManagerContext& c, void* p) { return c.RegisterDevice(static_cast<const DeviceRegistrationBlock*>(p)); },
    [](ManagerContext& c, void* p) { return c.UnregisterDevice(static_cast<const DeviceUnregistrationBlock*>(p)); },
};

}  // namespace

ResultCode DispatchRuntime(ManagerContext& context, DWORD message, void* handle, void* parameter) {
    return kRuntimeTable[message - kRuntimeFirst](context, handle, parameter);
}

ResultCode DispatchInstall(ManagerContext& context, DWORD message, void* parameter) {
    return kInstallTable[message - kInstallFirst](context, parameter);
}
