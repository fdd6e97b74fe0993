// The state of device notification, kept as the first member of the
// ManagerContext.
#pragma once

#include <windows.h>

#include "QvLensor.h"

struct NotificationState {
    // The client's window; non-zero exactly while notification is active.
    // Written under the context lock; read without it.
    HWND volatile clientWindow = nullptr;
    // The notifier's hidden window; set by its thread.
    HWND volatile hiddenWindow = nullptr;
    // The start's own copy of the watched description, or null.
    char* watchedDescription = nullptr;
    // Manual-reset event through which the thread signals a waiting start or stop.
    HANDLE volatile threadEvent = nullptr;
    DWORD watchedDevnode = 0;
    DWORD lastPresence = 0;
    DWORD pendingCount = 0;
    DWORD pendingEvent = 0;
    // Posted by address with NOTIFY_MESSAGE.
    NotificationRecord record = {};
};
