// The hidden window's procedure: device-change broadcasts, merged burst by
// burst into one NOTIFY_MESSAGE to the client's window. Everything here runs
// on the notification thread and takes no lock; the client window is read
// without one.
#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>

#include <cstring>

#include "manager/trace.h"
#include "notify/hidden_window.h"
#include "notify/notification_records.h"
#include "notify/notifier.h"
#include "status/os_family.h"
#include "status/pnp_search.h"

Notifier* volatile g_notifier = nullptr;

namespace {

bool IsDeviceEvent(DWORD code) { return code == NOTIFY_DEVICE_ARRIVED || code == NOTIFY_DEVICE_REMOVED; }

const char* EventName(DWORD event) {
    switch (event) {
    case NOTIFY_DEVICES_CHANGED: return "NOTIFY_DEVICES_CHANGED";
    case NOTIFY_DEVICE_ARRIVED: return "NOTIFY_DEVICE_ARRIVED";
    case NOTIFY_DEVICE_REMOVED: return "NOTIFY_DEVICE_REMOVED";
    default: return "none";
    }
}

const char* BroadcastName(WPARAM type) {
    switch (type) {
    case DBT_DEVNODES_CHANGED: return "DBT_DEVNODES_CHANGED";
    case DBT_DEVICEARRIVAL: return "DBT_DEVICEARRIVAL";
    case DBT_DEVICEREMOVECOMPLETE: return "DBT_DEVICEREMOVECOMPLETE";
    default: return "another type";
    }
}

// Each broadcast of a burst pushes the notification 350 ms further out.
void RestartTimer(HWND window, NotificationState& state) {
    if (state.pendingCount) WindowCalls().KillTimer(window, DEBOUNCE_TIMER_ID);
    ++state.pendingCount;
    WindowCalls().SetTimer(window, DEBOUNCE_TIMER_ID, DEBOUNCE_DELAY_MS, nullptr);
    QV_TRACE(kDecisions, "debounce: broadcast %u of the burst, pending %s, notification in %u ms", state.pendingCount,
             EventName(state.pendingEvent), DEBOUNCE_DELAY_MS);
}

// A change that says nothing about the watched device: it does not replace
// an event already pending.
void SomeDeviceChanged(HWND window, NotificationState& state) {
    if (state.pendingCount == 0) state.pendingEvent = NOTIFY_DEVICES_CHANGED;
    RestartTimer(window, state);
}

void WatchedDeviceChanged(HWND window, NotificationState& state, DWORD event) {
    state.pendingEvent = event;
    RestartTimer(window, state);
}

DWORD PresenceByDevnode(DEVINST devnode) {
    // Devnode 0 is no device on Windows; it stands for "not found at start".
    return devnode ? ReadDevnodeStatus(devnode).present() : 0;
}

void OnDevnodesChanged(HWND window, NotificationState& state) {
    // Windows 98 and Me send this for every change of the device tree; the
    // watched device is followed there by its arrival and removal alone.
    if (GetOsFamily() & OS_98ME_MASK) {
        QV_TRACE(kDecisions, "DBT_DEVNODES_CHANGED passed over: Windows 98 and Me send it for every change");
        return;
    }
    if (!state.watchedDescription || IsDeviceEvent(state.pendingEvent)) return SomeDeviceChanged(window, state);
    DWORD present = 0;
    // A device that leaves may lose its devnode; one that was absent is
    // looked for where the start found it.
    if (state.lastPresence)
        IsDevicePresentByDescription(state.watchedDescription.as<char>(), &present);
    else
        present = PresenceByDevnode(state.watchedDevnode);
    if (present == state.lastPresence) return SomeDeviceChanged(window, state);
    QV_TRACE(kDecisions, "watched device \"%s\" is now %s", state.watchedDescription.as<char>(), present ? "present" : "absent");
    state.lastPresence = present;
    WatchedDeviceChanged(window, state, present ? NOTIFY_DEVICE_ARRIVED : NOTIFY_DEVICE_REMOVED);
}

// The devnode of a broadcast about a device of the tree. Volumes, ports and
// interfaces are not devices of the tree; nor is a record that cannot be
// read, or that is shorter than a devnode record: whoever sent it, nothing
// past what it holds is read.
bool BroadcastDevnode(LPARAM lParam, DEVINST* devnode) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (!header || IsBadReadPtr(header, sizeof *header)) return false;
    if (header->dbch_devicetype != DBT_DEVTYP_DEVNODE) {
        QV_TRACE(kDecisions, "broadcast passed over: its device type %u is no devnode", header->dbch_devicetype);
        return false;
    }
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVNODE*>(header);
    if (header->dbch_size < sizeof *record || IsBadReadPtr(record, sizeof *record)) return false;
    *devnode = record->dbcd_devnode;
    return true;
}

void OnArrivalOrRemoval(HWND window, NotificationState& state, WPARAM event, LPARAM lParam) {
    DEVINST devnode = 0;
    if (!BroadcastDevnode(lParam, &devnode)) return;
    if (!state.watchedDescription) return SomeDeviceChanged(window, state);
    // Any device with the description is the watched one, whatever its installation.
    if (!StandsForDescription(devnode, state.watchedDescription.as<char>(), Candidates::Every()))
        return SomeDeviceChanged(window, state);
    QV_TRACE(kDecisions, "devnode %u is the watched device \"%s\"", devnode, state.watchedDescription.as<char>());
    WatchedDeviceChanged(window, state, event == DBT_DEVICEARRIVAL ? NOTIFY_DEVICE_ARRIVED : NOTIFY_DEVICE_REMOVED);
}

void OnDebounceTimer(HWND window, NotificationState& state) {
    NotificationRecord& record = TakeNextRecord(*state.records);
    record.eventCode = state.pendingEvent;
    // The start accepted no description longer than the field holds.
    if (state.watchedDescription && IsDeviceEvent(state.pendingEvent))
        memcpy(record.description, state.watchedDescription.get(), lstrlenA(state.watchedDescription.as<char>()) + 1);
    const BOOL posted = WindowCalls().PostMessageA(state.clientWindow, NOTIFY_MESSAGE, reinterpret_cast<WPARAM>(&record), 0);
    if (posted)
        QV_TRACE(kDecisions, "NOTIFY_MESSAGE %s posted to window %p after a burst of %u", EventName(record.eventCode),
                 state.clientWindow, state.pendingCount);
    else
        QV_TRACE(kErrors, "NOTIFY_MESSAGE %s cannot be posted to window %p: error %E", EventName(record.eventCode),
                 state.clientWindow, GetLastError());
    state.pendingCount = 0;
    state.pendingEvent = 0;
    WindowCalls().KillTimer(window, DEBOUNCE_TIMER_ID);
}

}  // namespace

LRESULT CALLBACK NotificationWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE: {
        void* notifier = reinterpret_cast<const CREATESTRUCTA*>(lParam)->lpCreateParams;
        if (!notifier) return -1;
        g_notifier = static_cast<Notifier*>(notifier);
        return 0;
    }
    case WM_DESTROY:
        WindowCalls().PostQuitMessage(0);
        return 0;
    case WM_CLOSE:
        WindowCalls().DestroyWindow(window);
        return 0;
    case WM_TIMER:
        if (wParam == DEBOUNCE_TIMER_ID) OnDebounceTimer(window, g_notifier->state_);
        return 0;
    case WM_DEVICECHANGE:
        QV_TRACE(kDecisions, "broadcast WM_DEVICECHANGE %s (0x%x) received", BroadcastName(wParam), wParam);
        if (wParam == DBT_DEVNODES_CHANGED)
            OnDevnodesChanged(window, g_notifier->state_);
        else if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)
            OnArrivalOrRemoval(window, g_notifier->state_, wParam, lParam);
        return 0;
    default:
        return WindowCalls().DefWindowProcA(window, message, wParam, lParam);
    }
}
