#include "database_watch.h"

#include <string>

#include "cameras_cpl/camera_details.h"
#include "internal/tool_support.h"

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

bool DatabaseWatch::Arm(RegKey* watched) const {
    if (!notify_) return false;
    // The key above the database's: it sees the database made and deleted,
    // and every change inside it. A key that is itself deleted need not
    // signal its watcher.
    const std::string root(db::kRootPath);
    const std::string parent = root.substr(0, root.find_last_of('\\'));
    const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    // The same handle is armed again each time: closing a watched handle
    // signals its event, and a new handle each round would wake the thread
    // for ever. A handle whose key was deleted and made again is opened anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!*watched) *watched = db::OpenForRead(HKEY_LOCAL_MACHINE, parent.c_str());
        if (!*watched) return false;
        if (notify_(watched->get(), TRUE, filter, changed_.get(), TRUE) == ERROR_SUCCESS) return true;
        watched->reset();
    }
    return false;
}

void DatabaseWatch::Watch() {
    std::string last = Snapshot();
    const HANDLE events[] = {stop_.get(), changed_.get()};
    RegKey watched;
    bool armed = Arm(&watched);
    for (;;) {
        // Armed or not, the names are looked at every kPollMs as well: under
        // Wine a database deleted below the watched key went unnoticed.
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, kPollMs);
        if (woke == WAIT_OBJECT_0) return;
        // Armed again before the window reads the database, so that a change
        // made meanwhile is told too.
        if (woke == WAIT_OBJECT_0 + 1 || !armed) armed = Arm(&watched);
        std::string now = Snapshot();
        if (woke != WAIT_OBJECT_0 + 1 && now == last) continue;
        last = now;
        PostMessageA(window_, message_, 0, 0);
    }
}
