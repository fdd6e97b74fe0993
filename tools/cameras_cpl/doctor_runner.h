// `lensorctl doctor` run in the background for the Cameras window: a thread
// of its own starts it as a child process (doctor loads every module and
// plug-in in children of its own, never in this process), and the window is
// posted a message when it has ended. The window never waits for it.
#pragma once

#include <windows.h>

#include <string>

#include "cameras_cpl/lensorctl_run.h"

struct DoctorOutcome {
    DWORD tag = 0;           // what the window asked for, given back
    LensorctlRun json;       // doctor --format json
    LensorctlRun text;       // doctor in words, when asked for
};

// Runs on the window's thread only.
class DoctorRunner {
public:
    DoctorRunner(HINSTANCE applet, std::string folder) : applet_(applet), folder_(std::move(folder)) {}
    // Lets go of a run in progress: it ends by itself and nobody is told.
    ~DoctorRunner() { Detach(); }
    DoctorRunner(const DoctorRunner&) = delete;
    DoctorRunner& operator=(const DoctorRunner&) = delete;

    // Starts doctor with `arguments` after "doctor --format json" (and once
    // more in words when `withText`); `message` is posted to `window` when it
    // has ended. False while a run is in progress, or when no thread starts.
    bool Start(HWND window, UINT message, const std::string& arguments, bool withText, DWORD tag);
    bool running() const;
    // On the message: the finished run's outcome; false when there is none.
    bool Take(DoctorOutcome* outcome);
    void Detach();

private:
    struct Run;
    static DWORD WINAPI Thread(void* run);

    HINSTANCE applet_;
    std::string folder_;
    Run* run_ = nullptr;
};
