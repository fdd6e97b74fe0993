// The applet's hold on QvLensor.dll: loaded from the applet's own folder,
// opened, and told to post its notifications to the applet's window.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "QvLensor.h"
#include "internal/tool_support.h"

struct CameraRow {
    std::string name;
    DWORD status;   // from Plug and Play; 0 for a camera with a plug-in
    bool byPlugIn;  // its plug-in tells whether it is there (doctor asks it)
};

// Runs on the applet's window thread only.
class CameraManager {
public:
    explicit CameraManager(std::string libraryPath) : libraryPath_(std::move(libraryPath)) {}
    ~CameraManager() { Disconnect(); }
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // A fresh library: one loaded while the database did not exist, or before
    // another program deleted and made it again, holds keys that no longer
    // lead to it. Notification runs when the manager could be opened.
    void Connect(HWND notified);
    // Stops notification and closes the manager, and lets the library go:
    // the notifier's thread, which holds it too, is waited for.
    void Disconnect();

    // Every registered camera, from the database, with its status from Plug
    // and Play (MSG_GET_DEVICE_STATUS) where it has no status plug-in. A
    // camera's plug-in is never loaded into this process: doctor asks it in
    // a child process (a plug-in that hangs would hang the window). False,
    // with `problem_` in words, when they cannot be listed.
    bool List(std::vector<CameraRow>* rows);

    // Whether the database exists now, whatever the library saw.
    static bool DatabaseExists();

    bool loaded() const { return entry_ != nullptr; }
    bool notifying() const { return notifying_; }
    // Why the last Connect or List came short, in words; empty when it did not.
    const std::string& problem() const { return problem_; }

private:
    std::string libraryPath_;
    LoadedModule library_;
    QvLensorEntryPointFn entry_ = nullptr;
    bool open_ = false;
    bool notifying_ = false;
    std::string problem_;
};

