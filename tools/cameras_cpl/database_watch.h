// Tells the Cameras window when the database changes: a camera registered or
// removed, a registration changed, the database made or deleted. No
// device-change broadcast comes for these, so the window is told apart from
// the manager's notification.
#pragma once

#include <windows.h>

#include "internal/tool_support.h"

// Posts `message` to `window` after each change, from a thread of its own.
// Where the system has RegNotifyChangeKeyValue (Windows NT, and Windows 98
// and later), the thread waits for the key that holds the database to change
// (HKLM\Software\Quorbis, with everything below it), and is told at once of
// every change; where it does not (Windows 95), and while that key does not
// exist, it looks every kPollMs whether the database and its cameras' names
// have changed. It also looks while it is told, in case a change was not.
class DatabaseWatch {
public:
    static constexpr DWORD kPollMs = 1000;

    DatabaseWatch() = default;
    ~DatabaseWatch() { Stop(); }
    DatabaseWatch(const DatabaseWatch&) = delete;
    DatabaseWatch& operator=(const DatabaseWatch&) = delete;

    // Runs on the window's thread; false when the thread cannot be started.
    bool Start(HWND window, UINT message);
    // Runs on the window's thread; waits for the watching thread to end,
    // which waits for nothing but its two events.
    void Stop();

    bool running() const { return static_cast<bool>(thread_); }
    // Whether the key's own notification is used (rather than the poll).
    // Read on the window's thread after Start; written before the thread runs.
    bool notified() const { return notify_ != nullptr; }

private:
    using NotifyFn = LONG(WINAPI*)(HKEY, BOOL, DWORD, HANDLE, BOOL);
    static DWORD WINAPI Thread(void* self);
    void Watch();
    // Asks to be told of the next change; false when it cannot (the poll).
    bool Arm(RegKey* watched) const;

    HWND window_ = nullptr;
    UINT message_ = 0;
    NotifyFn notify_ = nullptr;
    KernelHandle stop_;
    KernelHandle changed_;
    KernelHandle thread_;
};
