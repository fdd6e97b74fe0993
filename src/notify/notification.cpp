// MSG_START_NOTIFICATION and MSG_STOP_NOTIFICATION: the caller's side of the
// DeviceNotifier.
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>
#include <utility>

#include "notify/notifier.h"

#include "manager/text_fields.h"
#include "manager/trace.h"
#include "notify/hidden_window.h"
#include "notify/notification_records.h"
#include "status/os_family.h"
#include "status/pnp_search.h"

namespace {

constexpr SIZE_T kNotifierStackSize = 4096;

HeapBlock CopyText(const char* text, size_t length) {
    HeapBlock copy(length + 1);
    if (copy) memcpy(copy.get(), text, length + 1);
    return copy;
}

// The watched device among all devices, attached or not: its devnode and
// whether its driver is loaded. A device that is not found is no failure.
bool LookUpWatchedDevice(NotificationState& state) {
    DeviceInfoSet all = AllDevices();
    if (!all) return false;
    DWORD index = 0;
    // A match without a devnode cannot be followed; the search goes on past it.
    while (FindNextDevice(all.get(), &index, nullptr, state.watchedDescription.as<char>(), nullptr, &state.watchedDevnode, 0) != -1 &&
           state.watchedDevnode == 0) {
    }
    DevnodeStatus node;
    if (state.watchedDevnode) node = ReadDevnodeStatus(state.watchedDevnode);
    if (node.read == CR_SUCCESS) state.lastPresence = node.present();
    QV_TRACE(kDecisions, "watched device \"%s\": devnode %u, status bits 0x%08X: %s at the start", state.watchedDescription.as<char>(),
             state.watchedDevnode, node.bits, state.lastPresence ? "present" : "absent");
    return true;
}

// A reference to this library for the notifier thread, which gives it back
// as it exits: the library stays loaded while the thread runs, even when the
// client unloads it first.
HMODULE ReferenceLibrary(HINSTANCE library) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(library, path, sizeof path);
    if (length == 0 || length >= sizeof path) return nullptr;
    return LoadLibraryA(path);
}

// How long a start waits for its thread to make its window. A thread cannot
// even begin while its starter holds the loader's lock (a start from a
// DllMain), and its window may need the loader too: such a start gives up
// rather than wait for ever.
constexpr DWORD kStartWaitMs = 5000;
// How long a stop waits for the thread. The thread may itself wait for the
// loader (a hook's DLL loaded into it while it takes a message) while the
// stop's caller holds the loader's lock: the stop then leaves the run for
// the thread to end.
constexpr DWORD kStopWaitMs = 5000;

LONG ChangePhase(NotificationState& state, LONG from, LONG to) {
    return __sync_val_compare_and_swap(&state.phase, from, to);
}

}  // namespace

// Starts the thread and waits until it has made its window or failed to;
// on success the client window is stored and notification is active.
ResultCode Notifier::StartThread(HWND client) {
    NotificationState& state = state_;
    LoadedModule reference(ReferenceLibrary(library_));
    if (!reference) return RES_REGISTRY_ERROR;
    DWORD threadId = 0;  // Windows 95 needs somewhere to write it
    KernelHandle thread(CreateThread(nullptr, kNotifierStackSize, NotificationThread, this, 0, &threadId));
    if (!thread) {
        QV_TRACE(kErrors, "the notifier thread cannot be created: error %E", GetLastError());
        return RES_REGISTRY_ERROR;
    }
    QV_TRACE(kDecisions, "notifier thread %u started", threadId);
    reference.release();  // the thread's own now
    if (WaitForSingleObject(state.threadEvent, kStartWaitMs) != WAIT_OBJECT_0 &&
        ChangePhase(state, kNotifierStarting, kNotifierAbandoned) == kNotifierStarting) {
        // The thread ends by itself as soon as it runs, and touches nothing
        // of this start's.
        return RES_REGISTRY_ERROR;
    }
    // The thread has decided, and signals at once.
    WaitForSingleObject(state.threadEvent, INFINITE);
    // A thread that could not make its window is on its way out; it holds
    // its own reference to the library, so it need not be waited for.
    if (state.phase == kNotifierWindowFailed) return RES_REGISTRY_ERROR;
    thread_ = std::move(thread);
    {
        CriticalSectionLock held(clientWindowLock_);
        state.clientWindow = client;
    }
    InterlockedExchange(&state.phase, kNotifierActive);
    return RES_OK;
}

ResultCode Notifier::Launch(HWND client) {
    NotificationState& state = state_;
    state.pendingEvent = 0;
    state.pendingCount = 0;
    KernelHandle windowReady(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    state.doneEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!windowReady || !state.doneEvent) {
        state.doneEvent.reset();
        return RES_REGISTRY_ERROR;
    }
    state.threadEvent = windowReady.get();
    state.handoff = kRunHeld;
    ResultCode result = StartThread(client);
    state.threadEvent = nullptr;
    // On success the event is the run's until its end.
    if (result != RES_OK) state.doneEvent.reset();
    return result;
}

ResultCode Notifier::StartClaimed(const NotificationRequestBlock* block) {
    NotificationState& state = state_;
    // The client window is also the mark of an active notification: a start
    // without one would leave a thread that no stop ends.
    if (!block->clientWindow) return RES_INVALID_PARAMETER;
    size_t length = 0;
    if (block->deviceNamed) {
        length = fields::FieldLength(block->description, QV_DESCRIPTION_LEN);
        if (length == QV_DESCRIPTION_LEN) return RES_INVALID_PARAMETER;  // would not fit the record
    }
    if (!state.records) state.records = ProcessRecordRing();
    if (!state.records) return RES_REGISTRY_ERROR;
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
    if (result == RES_OK) result = Launch(block->clientWindow);
    if (result != RES_OK) state.watchedDescription.reset();
    return result;
}

namespace {

// Takes an active notification for this stop; false when there is none, or
// when another stop is ending it already. A start under way on another
// thread is waited for: it does not wait without bound.
bool ClaimStop(NotificationState& state) {
    for (;;) {
        const LONG phase = ChangePhase(state, kNotifierActive, kNotifierStopping);
        if (phase == kNotifierActive) return true;
        if (phase == kNotifierInactive || phase == kNotifierAbandoned || phase == kNotifierStopping) return false;
        Sleep(1);
    }
}

}  // namespace

// What a run holds once its thread is done with it.
void Notifier::ReleaseRun() {
    thread_.reset();
    state_.doneEvent.reset();
    state_.watchedDescription.reset();
}

ResultCode Notifier::Start(const NotificationRequestBlock* block) {
    NotificationState& state = state_;
    const LONG phase = ChangePhase(state, kNotifierInactive, kNotifierStarting);
    // The thread of a start that gave up has not run yet: no thread can be had now.
    if (phase == kNotifierAbandoned) return RES_REGISTRY_ERROR;
    if (phase != kNotifierInactive) return RES_ALREADY_ACTIVE;
    const ResultCode result = StartClaimed(block);
    // An abandoned start's thread ends the phase itself.
    if (result != RES_OK && state.phase != kNotifierAbandoned) InterlockedExchange(&state.phase, kNotifierInactive);
    return result;
}

ResultCode Notifier::Stop() {
    NotificationState& state = state_;
    if (!ClaimStop(state)) return RES_OK;
    // Another program may have closed the window already; its thread then
    // ended its run on its own.
    HWND hidden = state.hiddenWindow;
    if (hidden) WindowCalls().PostMessageA(hidden, WM_CLOSE, 0, 0);
    // The thread signals once it is done with the library's state, before it
    // gives back its reference to the library: that needs the loader's lock,
    // which a stop from a DllMain holds. A thread that was ended without
    // signalling (a process that exits ends its threads before the detach of
    // its DLLs) is seen by its handle.
    HANDLE ends[2] = {state.doneEvent.get(), thread_.get()};
    if (WaitForMultipleObjects(2, ends, FALSE, kStopWaitMs) == WAIT_TIMEOUT &&
        InterlockedExchange(&state.handoff, kRunStopGone) != kRunThreadDone)
        return RES_OK;  // the thread ends the run when it gets there
    // Signalled, or about to be: the thread let go first.
    WaitForMultipleObjects(2, ends, FALSE, INFINITE);
    EndRun();
    QV_TRACE(kDecisions, "notification stopped: the notifier thread has ended");
    return RES_OK;
}

void Notifier::EndRun() {
    ReleaseRun();
    {
        CriticalSectionLock held(clientWindowLock_);
        state_.clientWindow = nullptr;
    }
    InterlockedExchange(&state_.phase, kNotifierInactive);
}

// Reached with notification still active only when its thread can no longer
// run this library's code: the process is ending and its other threads are
// gone, or the thread itself, its window closed by another program, is giving
// back the last reference to the library on its way out. Nothing is waited
// for: the loader's lock is held.
void Notifier::Shutdown() {
    ReleaseRun();
    state_.clientWindow = nullptr;
    state_.phase = kNotifierInactive;
}
