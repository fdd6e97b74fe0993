// The DeviceNotifier's thread: its window class, its hidden window and its
// message loop.
#include <windows.h>

#include "notify/notifier.h"

#include "manager/trace.h"
#include "notify/hidden_window.h"

// The class of a plain top-level window, though the window is never shown:
// another program that finds it sees an ordinary class. Without GDI32 the
// class has no brush; nothing draws in it.
ATOM RegisterNotificationClass(HINSTANCE instance) {
    WNDCLASSA windowClass = {};
    windowClass.style = 0;
    windowClass.lpfnWndProc = NotificationWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = WindowCalls().LoadCursorA(nullptr, IDC_ARROW);
    if (const on_demand::Gdi* gdi = on_demand::GdiTable())
        windowClass.hbrBackground = static_cast<HBRUSH>(gdi->GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = kNotificationClassName;
    return WindowCalls().RegisterClassA(&windowClass);
}

void UnregisterNotificationClass(HINSTANCE instance) { WindowCalls().UnregisterClassA(kNotificationClassName, instance); }

namespace {

// The thread's answer to its start, once the window exists or could not be
// made; false when the start gave up waiting and this run is no one's.
bool TellStart(NotificationState& state, bool windowMade) {
    const LONG decided = windowMade ? kNotifierWindowReady : kNotifierWindowFailed;
    return __sync_val_compare_and_swap(&state.phase, kNotifierStarting, decided) == kNotifierStarting;
}

HWND MakeWindow(Notifier& notifier, HINSTANCE instance) {
    if (!on_demand::UserTable()) return nullptr;
    if (!RegisterNotificationClass(instance)) {
        QV_TRACE(kErrors, "the window class %s cannot be registered: error %E", kNotificationClassName, GetLastError());
        return nullptr;
    }
    HWND window = WindowCalls().CreateWindowExA(0, kNotificationClassName, kNotificationWindowTitle, WS_OVERLAPPEDWINDOW,
                                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                                                nullptr, instance, &notifier);
    if (!window) {
        QV_TRACE(kErrors, "the hidden window cannot be created: error %E", GetLastError());
        UnregisterNotificationClass(instance);
        return nullptr;
    }
    QV_TRACE(kDecisions, "hidden window %p \"%s\" created; the notifier waits for broadcasts", window,
             kNotificationWindowTitle);
    return window;
}

void DestroyRunWindow(HWND window, HINSTANCE instance) {
    WindowCalls().DestroyWindow(window);  // normally gone already
    UnregisterNotificationClass(instance);
}

}  // namespace

// One run of the notifier: the class and the window exist only within it, so
// that start, stop and start again registers the class anew.
void Notifier::Run(HINSTANCE instance) {
    NotificationState& state = state_;
    // A start that has given up already is not waited for by anyone.
    HWND window = state.phase == kNotifierStarting ? MakeWindow(*this, instance) : nullptr;
    if (!TellStart(state, window != nullptr)) {
        if (window) DestroyRunWindow(window, instance);
        // The start that gave up left the phase to this thread.
        __sync_val_compare_and_swap(&state.phase, kNotifierAbandoned, kNotifierInactive);
        return;
    }
    state.hiddenWindow = window;
    // The start may go on; the event is the start's, and is not touched again.
    SetEvent(state.threadEvent);
    if (!window) return;
    const on_demand::User& calls = WindowCalls();
    MSG message;
    while (calls.GetMessageA(&message, nullptr, 0, 0) > 0) {
        calls.TranslateMessage(&message);
        calls.DispatchMessageA(&message);
    }
    DestroyRunWindow(window, instance);
    state.hiddenWindow = nullptr;
    QV_TRACE(kDecisions, "hidden window %p gone; the notifier thread ends", window);
    // A stop that could not wait for this thread left the run to it.
    if (InterlockedExchange(&state.handoff, kRunThreadDone) == kRunStopGone) return EndRun();
    // Nothing of the library's state is used after this.
    SetEvent(state.doneEvent.get());
}

DWORD WINAPI NotificationThread(void* parameter) {
    Notifier& notifier = *static_cast<Notifier*>(parameter);
    HINSTANCE library = notifier.library_;
    notifier.Run(library);
    // Gives back the reference the start took for this thread, without
    // returning into the library that it may unload.
    FreeLibraryAndExitThread(library, 0);
    return 0;
}
