// The one manager object of a process. Every runtime and install message is an
// operation on it; the subsystems implement their operations in their own
// folders (interfaces/, status/, notify/, install/).
#pragma once

#include <windows.h>

#include "QvLensor.h"
#include "manager/owners.h"
#include "notify/notification_state.h"

using ResultCode = DWORD;

class InterfaceHandle;

class ManagerContext final {
public:
    // Opens the database root key read-only; without a database the root key
    // stays null. Cannot fail.
    ManagerContext();
    // Closes the root key. Openings, handles and notification still in force
    // are the caller's to end before unloading.
    ~ManagerContext();
    ManagerContext(const ManagerContext&) = delete;
    ManagerContext& operator=(const ManagerContext&) = delete;

    // ---- Opening (manager/manager_context.cpp); each takes the lock, so
    // openings and closings on several threads run one at a time. ----
    ResultCode Open();                        // MSG_OPEN
    // MSG_CLOSE. A last closing waits, under the lock, up to 2 s for the
    // operations on other threads that use the keys without an opening of
    // their own (HeldKeys), then closes the keys (one that does not leave
    // keeps them open).
    ResultCode Close();
    ResultCode BeginInstall();                // IMSG_BEGIN_INSTALL
    ResultCode EndInstall();                  // IMSG_END_INSTALL; a last one waits as Close does
    ResultCode GetVersion(DWORD* version);    // MSG_GET_VERSION; no lock (a racy cache of one value)

    // ---- Device lists (manager/device_lists.cpp); no lock: on any threads at
    // once, each holding the keys for its call (HeldKeys). ----
    ResultCode GetDeviceCount(DWORD* count);              // MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT
    ResultCode EnumDevices(DeviceListBlock* block);       // MSG_ENUM_DEVICES

    // ---- Interfaces (interfaces/); no lock. ----
    ResultCode OpenInterface(OpenInterfaceBlock* block);  // MSG_OPEN_INTERFACE
    ResultCode CloseInterface(void* handle);              // MSG_CLOSE_INTERFACE
    // Releases a handle that is no longer live (closed, or never made live):
    // its module's reference (the module's unload code, which is foreign,
    // alone runs under a fault guard), its memory, then its count. Answers
    // InterfaceHandle::Close's result. Runs once per handle: in its closing,
    // or on the way out of the message it was closed inside.
    ResultCode ReleaseInterface(InterfaceHandle* handle);

    // ---- Device status (status/); no lock: on any threads at once, each with
    // its own device set and plug-ins. ----
    ResultCode GetDeviceStatus(DeviceStatusRecord* record);        // MSG_GET_DEVICE_STATUS
    ResultCode EnumDeviceStatus(DeviceStatusListBlock* block);     // MSG_ENUM_DEVICE_STATUS

    // ---- Notification (notify/): on any threads, kept apart by the
    // notification's phase (interlocked); the lock for the client window. A
    // start waits at most 5 s for its thread, a stop at most 5 s. ----
    ResultCode StartNotification(const NotificationRequestBlock* block);  // MSG_START_NOTIFICATION
    ResultCode StopNotification();                                        // MSG_STOP_NOTIFICATION
    // Ends a notification still running when the library is unloaded.
    void ShutdownNotification();
    // Releases what a stopped run held and makes notification inactive: by
    // the stop, or by the run's thread when the stop could not wait for it.
    void EndNotificationRun();

    // ---- Installation (install/); no lock: on any threads at once, their
    // registry writes interleaving, each holding the keys for its call
    // (HeldKeys), so that a last closing on another thread waits until it is
    // done with them; one that finds the manager closed runs on without keys.
    // They run no module or plug-in. ----
    // Without an opening, Info's Version is written under the lock, which
    // keeps the root key from being replaced or closed meanwhile.
    ResultCode RegisterInterfaces(InterfaceRegistrationBlock* block);       // IMSG_REGISTER_INTERFACES
    ResultCode UnregisterInterfaces(const InterfaceRegistrationBlock* block); // IMSG_UNREGISTER_INTERFACES
    ResultCode RegisterDevice(const DeviceRegistrationBlock* block);        // IMSG_REGISTER_DEVICE
    ResultCode UnregisterDevice(const DeviceUnregistrationBlock* block);    // IMSG_UNREGISTER_DEVICE

    // ---- State, in this order. Read without the lock where noted above. ----
    NotificationState notification;
    volatile LONG isOpen = 0;
    volatile DWORD openInterfaceCount = 0;    // changed with interlocked operations
    RegKey rootKey;
    RegKey devicesKey;
    RegKey interfacesKey;
    volatile DWORD cachedVersion = 0;
    KernelHandle notificationThread;          // from a start to the end of its run
    DWORD openingCount = 0;                   // under the lock
    // Lives as long as the context, so that a first opening and a last
    // closing on two threads are kept apart, and notification may take it
    // whether or not the manager is open.
    CriticalSection lock;
    // Operations using the Devices and Interfaces keys without an opening of
    // their own (HeldKeys); a last closing waits for them before it closes
    // the keys. Changed with interlocked operations.
    volatile LONG keyUsers = 0;
    // The thread's own share of keyUsers, in a thread-local slot: a module's
    // or plug-in's DllMain or entry point, run by such an operation, may make
    // the last closing on that same thread, which must not wait for it.
    DWORD keyUsesSlot = TLS_OUT_OF_INDEXES;
    LONG OwnKeyUses() const;                  // the calling thread's share
    void CountOwnKeyUse(LONG change);         // on the calling thread only

private:
    // True when every user of the keys on other threads has left within the
    // bounded wait.
    bool WaitForKeyUsers();
    ResultCode OpenFirst(REGSAM access);
    void BecomeOpen(RegKey interfaces, RegKey devices);
    ResultCode CreateDatabase();
    // Info's Version, for an interface registration.
    bool WriteVersion(bool keysHeld);
};

// The manager's Devices and Interfaces keys kept open for one operation that
// does not hold an opening of its own: while it lives, a last closing on
// another thread waits before it closes them. open() is false, and the keys
// are not to be used, when the manager was not open. A last closing on the
// operation's own thread, made by foreign code that the operation runs,
// closes them at once: an operation is done with the keys before it runs a
// module or a plug-in.
class HeldKeys final {
public:
    explicit HeldKeys(ManagerContext& context) : context_(context) {
        InterlockedIncrement(&context_.keyUsers);
        held_ = context_.isOpen != 0;
        if (held_)
            context_.CountOwnKeyUse(1);
        else
            InterlockedDecrement(&context_.keyUsers);
    }
    ~HeldKeys() { Leave(); }
    // Done with the keys before the scope ends.
    void Leave() {
        if (held_) {
            context_.CountOwnKeyUse(-1);
            InterlockedDecrement(&context_.keyUsers);
        }
        held_ = false;
    }
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    bool open() const { return held_; }
    // The held keys; none when the manager was not open.
    HKEY devices() const { return held_ ? context_.devicesKey.get() : nullptr; }
    HKEY interfaces() const { return held_ ? context_.interfacesKey.get() : nullptr; }

private:
    ManagerContext& context_;
    bool held_ = false;
};

// The context of this process: set at process attach, null before and after.
extern ManagerContext* g_context;
// The library's own module handle, stored at every process attach.
extern HINSTANCE g_instance;
