// The state of device notification, the Notifier's own (notify/notifier.h).
#pragma once

#include <windows.h>

#include "QvLensor.h"
#include "manager/owners.h"

struct NotificationRing;

// Where notification is in its life. Changed with interlocked operations
// only: the phase is what keeps starts and stops on several threads apart.
enum NotifierPhase : LONG {
    kNotifierInactive = 0,
    kNotifierStarting,      // a start is under way; its thread has not decided yet
    kNotifierAbandoned,     // a start gave up waiting for its thread, which ends as soon as it runs
    kNotifierWindowReady,   // the thread has its window; the start goes on
    kNotifierWindowFailed,  // the thread could not make its window and ends
    kNotifierActive,
    kNotifierStopping,
};

// Which of a stopped run's two ends let go of it first: the thread, done
// with the library, or a stop that could not wait for it any longer. The
// later of the two releases the run.
enum RunHandoff : LONG { kRunHeld = 0, kRunThreadDone, kRunStopGone };

// Who writes each field: a start writes everything before it creates the
// notifier's thread (a claimed phase keeps starts and stops apart, so no lock
// is needed for that); while the run lasts, the notifier's thread alone writes
// the watched device's presence and the pending event, from its window
// procedure; whichever of the thread and a stop lets go of the run last
// releases the description and the done event (the handoff decides which).
struct NotificationState {
    // The client's window; non-zero exactly while notification is active.
    // Written under the context lock, by the start once its thread has its
    // window and by the end of the run; read without it.
    HWND volatile clientWindow = nullptr;
    // The notifier's hidden window; set and cleared by its thread, read by a stop.
    HWND volatile hiddenWindow = nullptr;
    // The start's own copy of the watched description, or none. Written by the
    // start; released by the end of the run.
    HeapBlock watchedDescription;
    // Manual-reset event through which the thread tells a waiting start that
    // it has decided; the start's, and exists only while the start waits.
    HANDLE volatile threadEvent = nullptr;
    // Where the start found the watched device, and whether it was present:
    // written by the start, then by the notifier's thread alone.
    DWORD watchedDevnode = 0;
    DWORD lastPresence = 0;
    // The broadcasts waiting for the debounce timer: reset by the start, then
    // the notifier's thread's alone.
    DWORD pendingCount = 0;
    DWORD pendingEvent = 0;
    // The records posted by address with NOTIFY_MESSAGE; the process's own,
    // never freed (notification_records.cpp). Null until the first start,
    // which sets it.
    NotificationRing* records = nullptr;
    // Interlocked: what keeps starts, stops and the thread apart (NotifierPhase).
    volatile LONG phase = kNotifierInactive;
    // Manual-reset event that the thread signals once it is done with the
    // library, however its run ended; from a successful start to the end of
    // the run.
    KernelHandle doneEvent;
    // Interlocked: which end of a stopped run lets go first (RunHandoff).
    volatile LONG handoff = kRunHeld;
};
