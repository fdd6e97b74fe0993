// The DeviceNotifier: the one notification thread of the process, with a
// hidden window that receives the device-change broadcasts and merges each
// burst into one NOTIFY_MESSAGE to the client's window.
#pragma once

#include <windows.h>

#include "QvLensor.h"
#include "manager/owners.h"
#include "notify/notification_state.h"

using ResultCode = DWORD;

class Notifier final {
public:
    // `clientWindowLock` is the context lock, under which the client window
    // is set and cleared; it outlives the notifier. `library` is this
    // library's own module, which the thread holds a reference to.
    Notifier(CriticalSection& clientWindowLock, HINSTANCE library)
        : clientWindowLock_(clientWindowLock), library_(library) {}
    // Ends a notification still running when the library is unloaded (Shutdown).
    ~Notifier() { Shutdown(); }
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // On any threads, kept apart by the notifier's phase (interlocked); the
    // context lock for the client window. A start waits at most 5 s for its
    // thread, a stop at most 5 s.
    ResultCode Start(const NotificationRequestBlock* block);  // MSG_START_NOTIFICATION
    ResultCode Stop();                                        // MSG_STOP_NOTIFICATION

private:
    friend DWORD WINAPI NotificationThread(void* notifier);
    friend LRESULT CALLBACK NotificationWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // A start that has claimed the phase: the block's description, the
    // watched device, the thread. The starting thread's, by its phase.
    ResultCode StartClaimed(const NotificationRequestBlock* block);
    ResultCode Launch(HWND client);
    ResultCode StartThread(HWND client);
    // One run of the notifier, on its own thread.
    void Run(HINSTANCE instance);
    // Releases what a stopped run held and makes notification inactive: by
    // the stop, or by the run's thread when the stop could not wait for it
    // (the handoff decides which).
    void EndRun();
    void ReleaseRun();
    // Reached with notification still active only when its thread can no
    // longer run this library's code (the library is being unloaded).
    void Shutdown();

    // The notifier's phase (interlocked) keeps starts, stops and the thread
    // apart; each field says who writes it.
    NotificationState state_;
    // The notifier's thread: written by a start once it has its
    // window, released by the end of the run.
    KernelHandle thread_;
    // Set at attach, read-only after.
    CriticalSection& clientWindowLock_;
    const HINSTANCE library_;
};
