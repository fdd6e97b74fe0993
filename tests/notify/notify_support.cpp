/*
 * Puts a test's client window on the thread that creates it and drives the notifier's hidden
 * window from the same process. ClientWindow's procedure appends each notification to a list, and
 * the pump functions give that thread the chance to receive messages while a test waits.
 * Broadcasts go the other way, to whatever window FindNotifier finds at that moment, so a
 * notification must be running first. Notification ties a start to its stop, while RunWithin and
 * the window count serve tests that look for hangs and leftovers.
 */
#include "notify_support.h"

#include <cfgmgr32.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kClientClass[] = "QvNotifyTestClient";

void RegisterClientClass() {
    static bool registered = false;
    if (registered) return;
    WNDCLASSA windowClass = {};
    // CreateWindowExA already sends messages such as WM_NCCREATE, before the window carries its
    // object, so the class starts with the default procedure and the constructor puts in Proc
    // afterwards.
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kClientClass;
    REQUIRE(RegisterClassA(&windowClass) != 0);
    registered = true;
}

}  // namespace

ClientWindow::ClientWindow() {
    RegisterClientClass();
    window_ = CreateWindowExA(0, kClientClass, "client", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    REQUIRE_MESSAGE(window_ != nullptr, "cannot create the client window: " << GetLastError());
    // The object's address goes in before the procedure that reads it.
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrA(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ClientWindow::Proc));
}

ClientWindow::~ClientWindow() { DestroyWindow(window_); }

LRESULT CALLBACK ClientWindow::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<ClientWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == NOTIFY_MESSAGE && self) {
        const auto* record = reinterpret_cast<const NotificationRecord*>(wParam);
        // A null record is still counted, with event code 0 and an empty description.
        Received received = {GetTickCount(), wParam, lParam, 0, std::string()};
        if (record) {
            received.eventCode = record->eventCode;
            // The bound keeps the read inside the field when it has no NUL.
            received.description.assign(record->description, strnlen(record->description, QV_DESCRIPTION_LEN));
        }
        self->received_.push_back(received);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void PumpFor(DWORD ms) {
    DWORD start = GetTickCount();
    for (;;) {
        // Unsigned subtraction survives the tick count's wrap: from 0xFFFFFFF0 to 0x10 it gives
        // 0x20, 32 ms.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms) return;
        // The wait wakes for new input only, so the loop below must empty the queue before the
        // next wait.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }
}

bool PumpUntil(const ClientWindow& window, size_t count, DWORD ms) {
    DWORD start = GetTickCount();
    // The count is tested before the time, so notifications already recorded since the last Clear
    // succeed even with `ms` 0.
    while (window.received().size() < count) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }
    return true;
}

HWND FindNotifier() { return FindWindowA(kNotifierClass, kNotifierTitle); }

DEV_BROADCAST_DEVNODE DevnodeHeader(DWORD devnode) {
    DEV_BROADCAST_DEVNODE header = {};
    header.dbcd_size = sizeof header;
    header.dbcd_devicetype = DBT_DEVTYP_DEVNODE;
    header.dbcd_devnode = devnode;
    return header;
}

DEV_BROADCAST_HDR OtherHeader(DWORD deviceType) {
    DEV_BROADCAST_HDR header = {};
    header.dbch_size = sizeof header;
    header.dbch_devicetype = deviceType;
    return header;
}

LRESULT Broadcast(WPARAM event, const void* header) {
    HWND notifier = FindNotifier();
    REQUIRE_MESSAGE(notifier != nullptr, "no notification window");
    // SendMessageA returns after the window has handled the message, so a header on the caller's
    // stack lives long enough.
    return SendMessageA(notifier, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(header));
}

LiveDevices::LiveDevices() : set_(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES)) {
    REQUIRE(set_ != INVALID_HANDLE_VALUE);
}

LiveDevices::~LiveDevices() { SetupDiDestroyDeviceInfoList(set_); }

DWORD LiveDevices::Devnode(const std::string& instanceId) const {
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set_, i, &data); ++i) {
        char found[MAX_DEVICE_ID_LEN];
        // The match is exact, including case.
        if (SetupDiGetDeviceInstanceIdA(set_, &data, found, sizeof found, nullptr) && instanceId == found)
            return data.DevInst;
    }
    FAIL("no device " << instanceId.c_str());
    return 0;
}

void AnnounceDevice(WPARAM event, const std::string& instanceId) {
    CHECK(Broadcast(DBT_DEVNODES_CHANGED) == 0);
    if (RunningFamily() == Family::kNt) return;
    // The set stays open until the broadcast has returned, so the devnode is still valid while it
    // is handled.
    LiveDevices live;
    const DEV_BROADCAST_DEVNODE header = DevnodeHeader(live.Devnode(instanceId));
    CHECK(Broadcast(event, &header) == 0);
}

void BroadcastSomeChange() {
    CHECK(Broadcast(DBT_DEVNODES_CHANGED) == 0);
    if (RunningFamily() == Family::kNt) return;
    static const DEV_BROADCAST_DEVNODE kSomeDevice = DevnodeHeader(7);
    CHECK(Broadcast(DBT_DEVICEARRIVAL, &kSomeDevice) == 0);
}

NotificationRequestBlock Request(HWND client, const char* description) {
    NotificationRequestBlock block = {};
    block.clientWindow = client;
    if (description) {
        block.deviceNamed = 1;
        // Cuts a longer description to QV_DESCRIPTION_LEN - 1 characters and ends it with a NUL.
        lstrcpynA(block.description, description, QV_DESCRIPTION_LEN);
    }
    return block;
}

Notification::Notification(Library& lib, const NotificationRequestBlock& request)
    : lib_(lib), started_(lib.Run(MSG_START_NOTIFICATION, const_cast<NotificationRequestBlock*>(&request))) {}

Notification::~Notification() {
    // A start that failed, for instance with RES_ALREADY_ACTIVE, must not stop a notification that
    // someone else started.
    if (started_ == Result(RES_OK) && !stopped_) lib_.Run(MSG_STOP_NOTIFICATION);
}

Result Notification::Stop() {
    // Set whatever the stop answers, so the destructor does not try a second time.
    stopped_ = true;
    return lib_.Run(MSG_STOP_NOTIFICATION);
}

// The caller closes the handle. Open it while the window exists, since a destroyed window no
// longer leads to its thread.
HANDLE OpenWindowThread(HWND window) {
    DWORD id = GetWindowThreadProcessId(window, nullptr);
    return id ? OpenThread(SYNCHRONIZE, FALSE, id) : nullptr;
}

namespace {

struct Body {
    void (*body)(void*);
    void* argument;
};

DWORD WINAPI RunBody(void* parameter) {
    const Body& body = *static_cast<const Body*>(parameter);
    body.body(body.argument);
    return 0;
}

}  // namespace

void RunWithin(DWORD ms, const char* what, void (*body)(void*), void* argument) {
    // The thread uses this stack variable, which holds because the function returns only after the
    // thread has ended.
    Body run = {body, argument};
    HANDLE thread = CreateThread(nullptr, 0, RunBody, &run, 0, nullptr);
    REQUIRE(thread != nullptr);
    // This wait dispatches no messages, so a body that sends one to a window of the calling thread
    // blocks until the time runs out.
    if (WaitForSingleObject(thread, ms) != WAIT_OBJECT_0) {
        std::printf("HANG: %s did not return within %lu ms\n", what, static_cast<unsigned long>(ms));
        // TerminateProcess does not flush stdio, and it ends the process without calling any
        // DllMain, which a stuck loader lock would block.
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(thread);
}

int NotifierWindowCount() {
    int count = 0;
    // Searches by class alone, whatever the title, each time from behind the window found last.
    for (HWND window = FindWindowExA(nullptr, nullptr, kNotifierClass, nullptr); window;
         window = FindWindowExA(nullptr, window, kNotifierClass, nullptr))
        ++count;
    return count;
}

