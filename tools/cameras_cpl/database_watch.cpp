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

std::string Parent(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }

bool Deleted(HKEY key) {
    return RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr) == ERROR_KEY_DELETED;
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
    if (!stop_) return false;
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
}

DWORD WINAPI DatabaseWatch::Thread(void* self) {
    static_cast<DatabaseWatch*>(self)->Watch();
    return 0;
}

void DatabaseWatch::Arm(WatchedKey* watched) const {
    if (!notify_ || !watched->changed) return;
    // Wine tells a deleted key's watcher nothing (Windows does); its handle
    // fails from then on. Closing a handle that is asked sets its event,
    // which this close is not.
    if (watched->key && Deleted(watched->key.get())) {
        watched->key.reset();
        watched->armed = false;
        ResetEvent(watched->changed.get());
    }
    if (watched->armed) return;
    if (!watched->key) watched->key = db::OpenForRead(HKEY_LOCAL_MACHINE, watched->path.c_str());
    watched->absent = !watched->key && GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!watched->key) return;
    // The same handle is asked again each time: a new handle each round
    // would close the last one, whose event would wake the thread for ever.
    watched->armed =
        notify_(watched->key.get(), watched->subtree, watched->filter, watched->changed.get(), TRUE) == ERROR_SUCCESS;
}

void DatabaseWatch::Watch() {
    // The maker's key, not the database's own: a key deleted under its
    // watcher is not told to it under Wine, and the database is deleted
    // whole when its last interface goes. The key above tells the maker's key
    // made and deleted, and nothing below it.
    WatchedKey maker;
    maker.path = Parent(db::kRootPath);
    maker.subtree = TRUE;
    maker.filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    WatchedKey above;
    above.path = Parent(maker.path);
    above.filter = REG_NOTIFY_CHANGE_NAME;
    for (WatchedKey* watched : {&maker, &above}) watched->changed.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    const HANDLE events[] = {stop_.get(), maker.changed.get(), above.changed.get()};
    std::string last = Snapshot();
    bool told = false;
    for (;;) {
        // Asked again before the window reads the database, so that a change
        // made meanwhile is told too.
        Arm(&maker);
        Arm(&above);
        std::string now = Snapshot();
        if (told || now != last) PostMessageA(window_, message_, 0, 0);
        last = now;
        const bool notified = above.armed && (maker.armed || maker.absent);
        const DWORD count = maker.changed && above.changed ? 3 : 1;
        const DWORD woke = WaitForMultipleObjects(count, events, FALSE, notified ? INFINITE : kPollMs);
        if (woke == WAIT_OBJECT_0) return;
        // A change inside the maker's key may leave the names as they were
        // (a camera's module changed): it is told to the window whatever the
        // names say.
        told = woke == WAIT_OBJECT_0 + 1;
        if (woke == WAIT_OBJECT_0 + 1) maker.armed = false;
        if (woke == WAIT_OBJECT_0 + 2) above.armed = false;
    }
}
