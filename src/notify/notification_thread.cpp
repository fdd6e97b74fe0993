// The DeviceNotifier's thread: its window class, its hidden window and its
// message loop.
#include <windows.h>

#include "manager/manager_context.h"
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
// that start, stop and start again registers the class anew.
void RunNotifier(ManagerContext& context, HINSTANCE instance) {
    NotificationState& state = context.notification;
    if (!RegisterNotificationClass(instance)) return;
    HWND window = CreateWindowExA(0, kNotificationClassName, kNotificationWindowTitle, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  instance, &context);
    state.hiddenWindow = window;
    if (!window) {
        UnregisterNotificationClass(instance);
        return;
    }
    SetEvent(state.threadEvent);  // the start may go on
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    DestroyWindow(window);  // normally gone already
    state.hiddenWindow = nullptr;
    UnregisterNotificationClass(instance);
}

}  // namespace

DWORD WINAPI NotificationThread(void* parameter) {
    ManagerContext& context = *static_cast<ManagerContext*>(parameter);
    HINSTANCE library = g_instance;
    RunNotifier(context, library);
    // A start that waits learns here that the window could not be made.
    HANDLE waiting = context.notification.threadEvent;
    if (waiting) SetEvent(waiting);
    // Gives back the reference the start took for this thread, without
    // returning into the library that it may unload.
    FreeLibraryAndExitThread(library, 0);
    return 0;
}
