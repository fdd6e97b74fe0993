// The DeviceNotifier's thread: its window class, its hidden window and its
// message loop.
#include <windows.h>

#include "manager/manager_context.h"
#include "manager/trace.h"
#include "notify/notifier.h"

ATOM RegisterNotificationClass(HINSTANCE instance) {
    WNDCLASSA windowClass = {};
    windowClass.style = 0;
    windowClass.lpfnWndProc = NotificationWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = kNotificationClassName;
    return RegisterClassA(&windowClass);
}

void UnregisterNotificationClass(HINSTANCE instance) { UnregisterClassA(kNotificationClassName, instance); }

namespace {

// One run of the notifier: the class and the window exist only within it, so
// that start, stop and start again registers the class anew. False when the
// window could not be made: the start still waits to be told.
bool RunNotifier(ManagerContext& context, HINSTANCE instance) {
    NotificationState& state = context.notification;
    if (!RegisterNotificationClass(instance)) {
        QV_TRACE(kErrors, "the window class %s cannot be registered: error %E", kNotificationClassName, GetLastError());
        return false;
    }
    HWND window = CreateWindowExA(0, kNotificationClassName, kNotificationWindowTitle, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  instance, &context);
    state.hiddenWindow = window;
    if (!window) {
        QV_TRACE(kErrors, "the hidden window cannot be created: error %E", GetLastError());
        UnregisterNotificationClass(instance);
        return false;
    }
    QV_TRACE(kDecisions, "hidden window %p \"%s\" created; the notifier waits for broadcasts", window,
             kNotificationWindowTitle);
    // The start may go on; the event is the start's, and is not touched again.
    SetEvent(state.threadEvent);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    DestroyWindow(window);  // normally gone already
    state.hiddenWindow = nullptr;
    QV_TRACE(kDecisions, "hidden window %p gone; the notifier thread ends", window);
    UnregisterNotificationClass(instance);
    return true;
}

}  // namespace

DWORD WINAPI NotificationThread(void* parameter) {
    ManagerContext& context = *static_cast<ManagerContext*>(parameter);
    HINSTANCE library = g_instance;
    // A start that waits learns here that the window could not be made.
    if (!RunNotifier(context, library)) SetEvent(context.notification.threadEvent);
    // Gives back the reference the start took for this thread, without
    // returning into the library that it may unload.
    FreeLibraryAndExitThread(library, 0);
    return 0;
}
