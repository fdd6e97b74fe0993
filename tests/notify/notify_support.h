// Ground of the notification tests: a client window on the test's thread that
// records every NOTIFY_MESSAGE, the notifier's hidden window found as another
// program would find it, broadcasts sent to it as Windows sends them, and a
// notification that is always stopped at the end of its scope.
#pragma once

#include <windows.h>
#include <dbt.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "os_emulation.h"
#include "qvtest.h"

constexpr char kNotifierClass[] = "LensorDevNotification";
constexpr char kNotifierTitle[] = "Device Notification Window";
constexpr DWORD kDebounceMs = 350;

// What the client window saw of one NOTIFY_MESSAGE, copied while handling it.
struct Received {
    DWORD tick;          // GetTickCount at arrival
    WPARAM wParam;
    LPARAM lParam;
    DWORD eventCode;
    std::string description;  // the record's field, up to its first NUL
};

// A top-level window of the test's thread; never shown.
class ClientWindow {
public:
    ClientWindow();
    ~ClientWindow();
    ClientWindow(const ClientWindow&) = delete;
    ClientWindow& operator=(const ClientWindow&) = delete;

    HWND get() const { return window_; }
    const std::vector<Received>& received() const { return received_; }
    void Clear() { received_.clear(); }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND window_ = nullptr;
    std::vector<Received> received_;
};

// Dispatches the test thread's messages for `ms` milliseconds.
void PumpFor(DWORD ms);
// Dispatches until `window` has received `count` notifications or `ms` passed.
bool PumpUntil(const ClientWindow& window, size_t count, DWORD ms);

// The hidden window, as FindWindowA sees it; 0 when there is none.
HWND FindNotifier();

// The broadcast headers of the device-change messages.
DEV_BROADCAST_DEVNODE DevnodeHeader(DWORD devnode);
DEV_BROADCAST_HDR OtherHeader(DWORD deviceType);

// Sends WM_DEVICECHANGE to the hidden window as the system would.
LRESULT Broadcast(WPARAM event, const void* header = nullptr);

// All devices, held for the scope: while the set lives, its devnodes name its
// devices. Built after a start, it gives each device the devnode that the
// start's own set gave it.
class LiveDevices {
public:
    LiveDevices();
    ~LiveDevices();
    LiveDevices(const LiveDevices&) = delete;
    LiveDevices& operator=(const LiveDevices&) = delete;

    // The devnode of the device `instanceId` (ROOT\NAME\0000); fails the test
    // when there is none.
    DWORD Devnode(const std::string& instanceId) const;

private:
    HDEVINFO set_;
};

// The device `instanceId` arrives (DBT_DEVICEARRIVAL) or leaves
// (DBT_DEVICEREMOVECOMPLETE), announced as Windows of this process's family
// announces it: DBT_DEVNODES_CHANGED, and on Windows 95, 98 and Me also the
// event with the device's devnode. The caller has changed the device's status
// before.
void AnnounceDevice(WPARAM event, const std::string& instanceId);

// A change of some device that no notification watches, broadcast as Windows
// of this process's family announces it: DBT_DEVNODES_CHANGED, and on
// Windows 95, 98 and Me also the arrival of the device's devnode. The library
// passes over DBT_DEVNODES_CHANGED on 98 and Me, which send it for every
// change of the device tree.
void BroadcastSomeChange();

// The request block of MSG_START_NOTIFICATION.
NotificationRequestBlock Request(HWND client, const char* description = nullptr);

// A notification started on `lib` and stopped when the scope ends.
class Notification {
public:
    Notification(Library& lib, const NotificationRequestBlock& request);
    ~Notification();
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    Result started() const { return started_; }
    Result Stop();

private:
    Library& lib_;
    Result started_;
    bool stopped_ = false;
};

// The thread that owns `window`, opened for waiting; 0 when none.
HANDLE OpenWindowThread(HWND window);

// Runs `body(argument)` on a thread of its own and waits for it at most `ms`.
// A body that does not end in time is stuck for good (for instance behind
// the loader's lock): the program prints `what` and ends with exit code 3.
void RunWithin(DWORD ms, const char* what, void (*body)(void*), void* argument);

// Top-level windows of the notifier's class, now.
int NotifierWindowCount();
