// The applet's hold on QvLensor.dll: loaded from the applet's own folder,
// opened, and told to post its notifications to the applet's window.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "QvLensor.h"
#include "manager/owners.h"

struct CameraRow {
    std::string name;
    DWORD status;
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
    void Disconnect();

    // Every registered camera with its status (MSG_ENUM_DEVICE_STATUS).
    // False, with `problem_` in words, when they cannot be listed.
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

// "Present", "Absent", or the plug-in's own value.
std::string StateWords(DWORD status);
