// Tells the Cameras window when the database changes: a camera registered or
// removed, a registration changed, the database made or deleted. No
// device-change broadcast comes for these, so the window is told apart from
// the manager's notification.
#pragma once

#include <windows.h>

#include <string>

#include "internal/tool_support.h"

// Posts `message` to `window` after each change, from a thread of its own.
// Where the system has RegNotifyChangeKeyValue (Windows NT, and Windows 98
// and later), the thread is told of every change by two keys: the maker's
// key that holds the database (HKLM\Software\Quorbis, with everything below
// it), and, for that key itself being made or deleted, the key above it
// (HKLM\Software, its own subkeys only). Where the system has no such call
// (Windows 95), or a key cannot be watched, it looks every kPollMs whether
// the database and its cameras' names have changed.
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
    // which waits for nothing but its events.
    void Stop();

    bool running() const { return static_cast<bool>(thread_); }
    // Whether the keys' own notification is used (rather than the poll).
    // Read on the window's thread after Start; written before the thread runs.
    bool notified() const { return notify_ != nullptr; }

private:
    using NotifyFn = LONG(WINAPI*)(HKEY, BOOL, DWORD, HANDLE, BOOL);

    // One key watched on a handle and an event of its own; used by the
    // watching thread only.
    struct WatchedKey {
        std::string path;
        BOOL subtree = FALSE;
        DWORD filter = 0;
        RegKey key;
        KernelHandle changed;
        bool armed = false;
        // The key does not exist (the key above tells when it is made).
        bool absent = false;
    };

    static DWORD WINAPI Thread(void* self);
    void Watch();
    // Asks to be told of the key's next change, unless it is asked already;
    // a handle whose key was deleted is opened anew.
    void Arm(WatchedKey* watched) const;

    HWND window_ = nullptr;
    UINT message_ = 0;
    NotifyFn notify_ = nullptr;
    KernelHandle stop_;
    KernelHandle thread_;
};
