#include "camera_manager.h"

#include "cameras_cpl/camera_details.h"
#include "internal/tool_support.h"

void CameraManager::Connect(HWND notified) {
    Disconnect();
    library_.reset(LoadLibraryA(libraryPath_.c_str()));
    if (!library_) {
        problem_ = "QvLensor.dll cannot be loaded from " + libraryPath_ + " (error " + std::to_string(GetLastError()) +
                   "). Install it beside this applet.";
        return;
    }
    entry_ = reinterpret_cast<QvLensorEntryPointFn>(
        reinterpret_cast<void*>(GetProcAddress(library_.get(), "QvLensorEntryPoint")));
    if (!entry_) {
        problem_ = libraryPath_ + " is not the camera device manager: it has no QvLensorEntryPoint.";
        library_.reset();
        return;
    }
    problem_.clear();
    // Without a database the manager cannot be opened: no camera is
    // registered, and none can arrive until something is installed.
    open_ = entry_(nullptr, MSG_OPEN, nullptr) == RES_OK;
    if (!open_) return;
    NotificationRequestBlock request = {};
    request.clientWindow = notified;
    notifying_ = entry_(nullptr, MSG_START_NOTIFICATION, &request) == RES_OK;
}

namespace {

// How long a disconnect waits for the notifier's thread to end. The thread
// has nothing left to do but give the library back; the bound is for a
// thread that the loader keeps waiting, as the library's own stop has one.
constexpr DWORD kNotifierEndMs = 5000;

// The thread of this process's notifier: the library's hidden window, of the
// class and title that every program can find. Null where the system cannot
// open a thread (Windows 95, 98 and NT 4 have no OpenThread).
KernelHandle OpenNotifierThread() {
    using OpenThreadFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
    const auto openThread = reinterpret_cast<OpenThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "OpenThread")));
    if (!openThread) return KernelHandle();
    for (HWND window = FindWindowExA(nullptr, nullptr, "LensorDevNotification", "Device Notification Window"); window;
         window = FindWindowExA(nullptr, window, "LensorDevNotification", "Device Notification Window")) {
        DWORD process = 0;
        const DWORD thread = GetWindowThreadProcessId(window, &process);
        if (process == GetCurrentProcessId()) return KernelHandle(openThread(SYNCHRONIZE, FALSE, thread));
    }
    return KernelHandle();
}

}  // namespace

void CameraManager::Disconnect() {
    // The notifier's thread holds the library until it has ended, a moment
    // after the stop returns: a library loaded again before that is the same
    // one, with the keys of the database it was first loaded beside.
    KernelHandle notifier = notifying_ ? OpenNotifierThread() : KernelHandle();
    if (notifying_) entry_(nullptr, MSG_STOP_NOTIFICATION, nullptr);
    if (open_) entry_(nullptr, MSG_CLOSE, nullptr);
    notifying_ = false;
    open_ = false;
    entry_ = nullptr;
    library_.reset();
    if (notifier) WaitForSingleObject(notifier.get(), kNotifierEndMs);
}

bool CameraManager::List(std::vector<CameraRow>* rows) {
    rows->clear();
    if (!entry_) return false;
    RegKey root = db::OpenForRead(HKEY_LOCAL_MACHINE, db::kRootPath);
    if (!root) {
        problem_.clear();
        return true;  // no database: nothing is registered
    }
    RegKey devices = db::OpenForRead(root.get(), db::kDevicesKey);
    if (!devices) {
        problem_ = "The cameras cannot be listed: the database has no list of devices. Reinstall the cameras' software.";
        return false;
    }
    for (const std::string& name : SubkeyNames(devices.get())) {
        RegKey device = db::OpenForRead(devices.get(), name.c_str());
        char plugIn[db::kStringBufferSize];
        CameraRow row{name, 0, device && db::ReadString(device.get(), db::kPlugIn, plugIn) && plugIn[0] != '\0'};
        if (!row.byPlugIn) {
            // Plug and Play answers for a camera without a plug-in: nothing
            // of the camera's own is loaded to ask it.
            DeviceStatusRecord record = {};
            lstrcpynA(record.deviceName, name.c_str(), QV_DEVICE_NAME_LEN);
            if (entry_(nullptr, MSG_GET_DEVICE_STATUS, &record) == RES_OK) row.status = record.status;
        }
        rows->push_back(row);
    }
    problem_.clear();
    return true;
}

bool CameraManager::DatabaseExists() {
    return static_cast<bool>(db::OpenForRead(HKEY_LOCAL_MACHINE, db::kRootPath));
}
