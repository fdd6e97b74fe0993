// The notifier's thread and its hidden window, which receives the
// device-change broadcasts and merges each burst into one NOTIFY_MESSAGE to
// the client's window.
#pragma once

#include <windows.h>

#include "manager/on_demand_imports.h"

class Notifier;

constexpr UINT_PTR DEBOUNCE_TIMER_ID = 0x888;
constexpr UINT DEBOUNCE_DELAY_MS = 350;

constexpr char kNotificationClassName[] = "LensorDevNotification";
constexpr char kNotificationWindowTitle[] = "Device Notification Window";

// The notifier the hidden window serves; set by the window's creation and
// never cleared. One per process, so one hidden window at a time.
extern Notifier* volatile g_notifier;

// USER32's functions, for the code that the hidden window runs: the thread
// resolves them before it makes its window, and they stay resolved while the
// library is loaded.
inline const on_demand::User& WindowCalls() { return *on_demand::UserTable(); }

// Registers the hidden window's class for `instance`; the atom, 0 on failure.
ATOM RegisterNotificationClass(HINSTANCE instance);
void UnregisterNotificationClass(HINSTANCE instance);

// The notifier's thread; its argument is the Notifier. It holds a
// reference to the library that the start took for it, and gives it back as
// it exits, so that it never runs code of an unloaded library.
DWORD WINAPI NotificationThread(void* notifier);

// The hidden window's procedure; runs on the notification thread only.
LRESULT CALLBACK NotificationWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
