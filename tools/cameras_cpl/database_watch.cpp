#include "database_watch.h"

#include <string>

#include "cameras_cpl/camera_details.h"
#include "manager/registry.h"

namespace {

// What the poll compares: whether the database is there and the names of
// its cameras, in the registry's order.
std::string Snapshot() {
    RegKey root = db::OpenForRead(HKEY_LOCAL_MACHINE, db::kRootPath);
    if (!root) return std::string();
    std::string names = "database\n";
    RegKey devices = db::OpenForRead(root.get(), db::kDevicesKey);
    for (const std::string& name : SubkeyNames(devices.get())) names += name + '\n';
    return names;
}

}  // namespace

bool DatabaseWatch::Start(HWND window, UINT message) {
    Stop();
    window_ = window;
    message_ = message;
    // Windows 95's advapi32 has no RegNotifyChangeKeyValue: looked up, not
    // imported, so that the applet loads there too.
    HMODULE advapi = GetModuleHandleA("advapi32.dll");
    notify_ = advapi ? reinterpret_cast<NotifyFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "RegNotifyChangeKeyValue")))
                     : nullptr;
    stop_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    changed_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!stop_ || !changed_) return false;
    thread_.reset(CreateThread(nullptr, 0, Thread, this, 0, nullptr));
    return static_cast<bool>(thread_);
}

void DatabaseWatch::Stop() {
    if (thread_) {
        SetEvent(stop_.get());
        WaitForSingleObject(thread_.get(), INFINITE);
    }
    thread_.reset();
    stop_.reset();
    changed_.reset();
}

DWORD WINAPI DatabaseWatch::Thread(void* self) {
    static_cast<DatabaseWatch*>(self)->Watch();
    return 0;
}

void DatabaseWatch::Watch() {
    std::string last = Snapshot();
    const HANDLE events[] = {stop_.get(), changed_.get()};
    for (;;) {
        // A notification is tied to the key handle and to this thread: both
        // live until the next round, which arms a new one.
        RegKey root = db::OpenForRead(HKEY_LOCAL_MACHINE, db::kRootPath);
        const bool armed = notify_ && root &&
                           notify_(root.get(), TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed_.get(),
                                   TRUE) == ERROR_SUCCESS;
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, armed ? INFINITE : kPollMs);
        if (woke == WAIT_OBJECT_0) return;
        if (woke == WAIT_OBJECT_0 + 1) {
            last = Snapshot();
            PostMessageA(window_, message_, 0, 0);
            continue;
        }
        std::string now = Snapshot();
        if (now == last) continue;
        last = now;
        PostMessageA(window_, message_, 0, 0);
    }
}
