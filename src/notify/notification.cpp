// MSG_START_NOTIFICATION and MSG_STOP_NOTIFICATION: the caller's side of the
// DeviceNotifier.
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>

#include "manager/manager_context.h"
#include "manager/trace.h"
#include "notify/notifier.h"
#include "status/pnp_search.h"

namespace {

constexpr SIZE_T kNotifierStackSize = 4096;

// The length of the request's description, read no further than the record's
// field; QV_DESCRIPTION_LEN when no NUL comes within it.
size_t BoundedLength(const char* text) {
    size_t length = 0;
    while (length < QV_DESCRIPTION_LEN && text[length] != '\0') ++length;
    return length;
}

char* CopyText(const char* text, size_t length) {
    char* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length + 1));
    if (copy) memcpy(copy, text, length + 1);
    return copy;
}

void ReleaseDescription(NotificationState& state) {
    if (state.watchedDescription) HeapFree(GetProcessHeap(), 0, state.watchedDescription);
    state.watchedDescription = nullptr;
}

// The watched device among all devices, attached or not: its devnode and
// whether its driver is loaded. A device that is not found is no failure.
bool LookUpWatchedDevice(NotificationState& state) {
    DeviceInfoSet all(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES));
    if (!all) return false;
    DWORD index = 0;
    // A match without a devnode cannot be followed; the search goes on past it.
    while (FindNextDevice(all.get(), &index, nullptr, state.watchedDescription, nullptr, &state.watchedDevnode, 0) != -1 &&
           state.watchedDevnode == 0) {
    }
    ULONG status = 0;
    ULONG problem = 0;
    if (state.watchedDevnode && CM_Get_DevNode_Status(&status, &problem, state.watchedDevnode, 0) == CR_SUCCESS)
        state.lastPresence = (status & DN_DRIVER_LOADED) ? 1 : 0;
    QV_TRACE(kDecisions, "watched device \"%s\": devnode %u, status bits 0x%08X: %s at the start", state.watchedDescription,
             state.watchedDevnode, status, state.lastPresence ? "present" : "absent");
    return true;
}

// A reference to this library for the notifier thread, which gives it back
// as it exits: the library stays loaded while the thread runs, even when the
// client unloads it first.
HMODULE ReferenceLibrary() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(g_instance, path, sizeof path);
    if (length == 0 || length >= sizeof path) return nullptr;
    return LoadLibraryA(path);
}

// Starts the thread and waits until it has made its window or failed to;
// on success the client window is stored and notification is active.
ResultCode StartNotifierThread(ManagerContext& context, HWND client) {
    NotificationState& state = context.notification;
    LoadedModule reference(ReferenceLibrary());
    if (!reference) return RES_REGISTRY_ERROR;
    DWORD threadId = 0;  // Windows 95 needs somewhere to write it
    context.notificationThread = CreateThread(nullptr, kNotifierStackSize, NotificationThread, &context, 0, &threadId);
    if (!context.notificationThread) {
        QV_TRACE(kErrors, "the notifier thread cannot be created: error %E", GetLastError());
        return RES_REGISTRY_ERROR;
    }
    QV_TRACE(kDecisions, "notifier thread %u started", threadId);
    reference.release();  // the thread's own now
    WaitForSingleObject(state.threadEvent, INFINITE);
    if (!state.hiddenWindow) {
        // The thread could not make its window and is on its way out.
        WaitForSingleObject(context.notificationThread, INFINITE);
        CloseHandle(context.notificationThread);
        context.notificationThread = nullptr;
        return RES_REGISTRY_ERROR;
    }
    CriticalSectionLock held(context.lock);
    state.clientWindow = client;
    return RES_OK;
}

ResultCode LaunchNotifier(ManagerContext& context, HWND client) {
    NotificationState& state = context.notification;
    state.pendingEvent = 0;
    state.pendingCount = 0;
    KernelHandle windowReady(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!windowReady) return RES_REGISTRY_ERROR;
    state.threadEvent = windowReady.get();
    ResultCode result = StartNotifierThread(context, client);
    state.threadEvent = nullptr;
    return result;
}

}  // namespace

ResultCode ManagerContext::StartNotification(const NotificationRequestBlock* block) {
    NotificationState& state = notification;
    if (state.clientWindow) return RES_ALREADY_ACTIVE;
    // The client window is also the mark of an active notification: a start
    // without one would leave a thread that no stop ends.
    if (!block->clientWindow) return RES_INVALID_PARAMETER;
    size_t length = 0;
    if (block->deviceNamed) {
        length = BoundedLength(block->description);
        if (length == QV_DESCRIPTION_LEN) return RES_INVALID_PARAMETER;  // would not fit the record
    }
    state.watchedDevnode = 0;
    state.lastPresence = 0;
    if (block->deviceNamed) {
        state.watchedDescription = CopyText(block->description, length);
        if (!state.watchedDescription) return RES_REGISTRY_ERROR;
    }
    ResultCode result = RES_OK;
    // Windows 95, 98 and Me follow the device by its arrival and removal
    // broadcasts alone; nothing is looked up there.
    if (state.watchedDescription && (GetOsFamily() & OS_NT_FAMILY_MASK) && !LookUpWatchedDevice(state))
        result = RES_REGISTRY_ERROR;
    if (result == RES_OK) result = LaunchNotifier(*this, block->clientWindow);
    if (result != RES_OK) ReleaseDescription(state);
    return result;
}

ResultCode ManagerContext::StopNotification() {
    NotificationState& state = notification;
    if (!state.clientWindow) return RES_OK;
    // Another program may have closed the window already; its thread then
    // ended on its own.
    HWND hidden = state.hiddenWindow;
    if (hidden) PostMessageA(hidden, WM_CLOSE, 0, 0);
    // The thread's handle is signalled only once the thread has really ended,
    // however it ended; its description and record are free after that.
    WaitForSingleObject(notificationThread, INFINITE);
    CloseHandle(notificationThread);
    notificationThread = nullptr;
    QV_TRACE(kDecisions, "notification stopped: the notifier thread has ended");
    ReleaseDescription(state);
    CriticalSectionLock held(lock);
    state.clientWindow = nullptr;
    return RES_OK;
}

// Reached with notification still active only when its thread can no longer
// run this library's code: the process is ending and its other threads are
// gone, or the thread itself, its window closed by another program, is giving
// back the last reference to the library on its way out. Nothing is waited
// for: the loader's lock is held.
void ManagerContext::ShutdownNotification() {
    if (notificationThread) CloseHandle(notificationThread);
    notificationThread = nullptr;
    ReleaseDescription(notification);
    notification.clientWindow = nullptr;
}
