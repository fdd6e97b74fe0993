// The manager's registry database as one process holds it: the root key, the
// Devices and Interfaces keys kept open from a first opening to a last
// closing, the count of openings, the operations that use the keys without an
// opening of their own (HeldKeys), and the context lock.
#pragma once

#include <windows.h>

#include "QvLensor.h"
#include "manager/owners.h"

using ResultCode = DWORD;

class Database final {
public:
    // Opens the root key read-only; without a database the root key stays
    // null. Cannot fail. At process attach.
    Database();
    // Closes the root key. Openings still in force are the caller's to end
    // before unloading. At process detach.
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // ---- Opening; each takes the lock, so that openings and closings on
    // several threads run one at a time. ----
    ResultCode Open();                        // MSG_OPEN
    // MSG_CLOSE. A last closing waits, under the lock, up to 2 s for the
    // operations on other threads that hold the keys (HeldKeys), closes the
    // keys (one that does not leave keeps them open), and answers what
    // `atLastClosing()` answers, still under the lock; any other closing
    // answers RES_OK.
    template <class AtLastClosing> ResultCode Close(AtLastClosing atLastClosing);
    ResultCode BeginInstall();                // IMSG_BEGIN_INSTALL
    // IMSG_END_INSTALL: a closing as Close; a last one that leaves no
    // interface registered deletes the database.
    template <class AtLastClosing> ResultCode EndInstall(AtLastClosing atLastClosing);

    // MSG_GET_VERSION. No lock: a racy cache of one value.
    ResultCode GetVersion(DWORD* version);
    // Writes Info's Version for an interface registration. With the keys held
    // (HeldKeys) no lock, since the root key stays while they are; without
    // them under the lock, which keeps a first opening from replacing the
    // root key, and the end of a last installation from closing it, meanwhile.
    bool WriteVersion(bool keysHeld);

    // ---- Device lists (manager/device_lists.cpp). No lock: on any threads at
    // once, each holding the keys for its call (HeldKeys). ----
    ResultCode GetDeviceCount(DWORD* count);              // MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT
    ResultCode EnumDevices(DeviceListBlock* block);       // MSG_ENUM_DEVICES

    // Whether an opening is in force. No lock: a snapshot.
    bool IsOpen() const { return isOpen_ != 0; }
    // The Devices key opened read-only for one call, from the root key; for
    // a query that finds the manager closed. No lock, as GetVersion.
    RegKey OpenDevicesForCall() const;
    // The context lock, which the notifier also takes while it sets and
    // clears its client window. Lives as long as the database.
    CriticalSection& Lock() { return lock_; }

private:
    friend class HeldKeys;

    // The calling thread's share of keyUsers_, and its change; the calling
    // thread only.
    LONG OwnKeyUses() const;
    void CountOwnKeyUse(LONG change);
    // True when every user of the keys on other threads has left within the
    // bounded wait. Under the lock.
    bool WaitForKeyUsers();
    // These run under the lock.
    ResultCode OpenFirst(REGSAM access);
    void BecomeOpen(RegKey interfaces, RegKey devices);
    ResultCode CreateDatabase();
    // One closing: true when it was the last, the keys closed (or let go).
    bool CloseOne();
    // The interfaces registered, from the Interfaces key; false when they
    // cannot be counted (the manager is not open). Under the lock.
    bool CountInterfaces(DWORD* count) const;
    // No interface is registered any more: the tree goes. Under the lock.
    void DeleteDatabase();

    // Written under the lock (created by a first installation, closed by the
    // end of a last one); read without it by GetVersion and
    // OpenDevicesForCall, and by WriteVersion with the keys held, which no
    // first opening can replace it under.
    RegKey root_;
    // Written under the lock by a first opening and a last closing; read
    // without it only by holders of HeldKeys, whom a last closing waits for.
    RegKey devices_;
    RegKey interfaces_;
    // Guarded by the lock.
    DWORD openingCount_ = 0;
    // Written under the lock (interlocked at a last closing); read without it.
    volatile LONG isOpen_ = 0;
    // No lock: read and written by whoever asks MSG_GET_VERSION; one aligned value.
    volatile DWORD cachedVersion_ = 0;
    // Interlocked: the operations on every thread that hold the keys.
    volatile LONG keyUsers_ = 0;
    // Set at attach, read-only after. The slot's value is the calling
    // thread's own: its share of keyUsers_. A module's or plug-in's DllMain
    // or entry point, run by such an operation, may make the last closing on
    // that same thread, which must not wait for it.
    DWORD keyUsesSlot_ = TLS_OUT_OF_INDEXES;
    // Lives as long as the database, so that a first opening and a last
    // closing on two threads are kept apart whether or not the manager is open.
    CriticalSection lock_;
};

template <class AtLastClosing> ResultCode Database::Close(AtLastClosing atLastClosing) {
    CriticalSectionLock held(lock_);
    if (!CloseOne()) return RES_OK;
    return atLastClosing();
}

template <class AtLastClosing> ResultCode Database::EndInstall(AtLastClosing atLastClosing) {
    CriticalSectionLock held(lock_);
    DWORD interfaces = 0;
    const bool counted = CountInterfaces(&interfaces);
    const ResultCode result = Close(atLastClosing);
    if (result != RES_OK) return result;
    if (counted && interfaces == 0) DeleteDatabase();
    return RES_OK;
}

// The manager's Devices and Interfaces keys kept open for one operation that
// does not hold an opening of its own: while it lives, a last closing on
// another thread waits before it closes them. open() is false, and the keys
// are not to be used, when the manager was not open. A last closing on the
// operation's own thread, made by foreign code that the operation runs,
// closes them at once: an operation is done with the keys before it runs a
// module or a plug-in. The calling thread's own; interlocked with the others.
class HeldKeys final {
public:
    explicit HeldKeys(Database& database) : database_(database) {
        InterlockedIncrement(&database_.keyUsers_);
        held_ = database_.isOpen_ != 0;
        if (held_)
            database_.CountOwnKeyUse(1);
        else
            InterlockedDecrement(&database_.keyUsers_);
    }
    ~HeldKeys() { Leave(); }
    // Done with the keys before the scope ends.
    void Leave() {
        if (held_) {
            database_.CountOwnKeyUse(-1);
            InterlockedDecrement(&database_.keyUsers_);
        }
        held_ = false;
    }
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    bool open() const { return held_; }
    // The held keys; none when the manager was not open.
    HKEY devices() const { return held_ ? database_.devices_.get() : nullptr; }
    HKEY interfaces() const { return held_ ? database_.interfaces_.get() : nullptr; }

private:
    Database& database_;
    bool held_ = false;
};
