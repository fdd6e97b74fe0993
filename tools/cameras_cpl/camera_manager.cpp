/*
 * Holds the device manager library loaded and asks it for the registered cameras. Connect loads
 * the library, finds its one entry point, opens the manager and starts notification, and it begins
 * with Disconnect, so calling it again gives a fresh start. Later calls go through `entry_`, and
 * `open_` and `notifying_` remember what has to be undone. List works with a loaded library even
 * when the opening failed, which is how a missing database comes to read as an empty list.
 */
#include "camera_manager.h"

#include "common/result_names.h"
#include "manager/registry.h"

namespace {

std::string Describe(DWORD result) {
    char scratch[16];
    const ResultInfo* info = FindResultInfo(result);
    return std::string(ResultName(result, scratch)) + (info ? std::string(": ") + info->meaning : "");
}

}  // namespace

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

void CameraManager::Disconnect() {
    // Undone in reverse order, each step only if it was reached, so a second call does nothing.
    if (notifying_) entry_(nullptr, MSG_STOP_NOTIFICATION, nullptr);
    if (open_) entry_(nullptr, MSG_CLOSE, nullptr);
    notifying_ = false;
    open_ = false;
    // Cleared with the library, since it points into the library's code.
    entry_ = nullptr;
    library_.reset();
}

bool CameraManager::List(std::vector<CameraRow>* rows) {
    rows->clear();
    if (!entry_) return false;
    // Room for one more than counted: a camera registered meanwhile shows
    // as RES_MORE_DATA, and the list is asked again with more room.
    std::vector<BYTE> block;
    DeviceStatusListBlock* list = nullptr;
    DWORD result = RES_MORE_DATA;
    // Room grows over at most four tries: with 3 cameras counted each time, the blocks hold 4, 7,
    // 19 and 67 records. If the last is still too small, RES_MORE_DATA is reported as the problem.
    for (DWORD extra = 1; result == RES_MORE_DATA && extra <= 64; extra *= 4) {
        DWORD count = 0;
        result = entry_(nullptr, MSG_GET_STATUS_COUNT, &count);
        if (result != RES_OK) break;
        block.assign(DEVICE_STATUS_LIST_BLOCK_SIZE(count + extra), 0);
        list = reinterpret_cast<DeviceStatusListBlock*>(block.data());
        list->count = count + extra;
        result = entry_(nullptr, MSG_ENUM_DEVICE_STATUS, list);
    }
    if (result == RES_REGISTRY_ERROR && !open_) {
        problem_.clear();
        return true;  // no database: nothing is registered
    }
    if (result != RES_OK) {
        problem_ = "The cameras cannot be listed: " + Describe(result) + ".";
        return false;
    }
    for (DWORD i = 0; i < list->count; ++i) {
        // Ends the name inside its field before it is read as a string.
        list->records[i].deviceName[QV_DEVICE_NAME_LEN - 1] = '\0';
        rows->push_back({list->records[i].deviceName, list->records[i].status});
    }
    problem_.clear();
    return true;
}

bool CameraManager::DatabaseExists() {
    return static_cast<bool>(db::OpenForRead(HKEY_LOCAL_MACHINE, db::kRootPath));
}

std::string StateWords(DWORD status) {
    if (status == 1) return "Present";
    if (status == 0) return "Absent";
    char text[48];
    wsprintfA(text, "Plug-in status 0x%lX", status);
    return text;
}
