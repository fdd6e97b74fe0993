#include "doctor_runner.h"

#include "internal/tool_support.h"

namespace {

constexpr DWORD kDoctorTimeoutMs = 300000;

}  // namespace

// Shared by the window and the thread; whichever lets go last deletes it.
// `lock` guards `window`, `done` and `outcome`; the rest is written before
// the thread starts.
struct DoctorRunner::Run {
    LONG references = 2;
    CriticalSection lock;
    HWND window = nullptr;
    UINT message = 0;
    bool done = false;
    DoctorOutcome outcome;
    std::string folder;
    std::string arguments;
    bool withText = false;
    HMODULE applet = nullptr;  // the thread's own reference to this DLL

    void Release() {
        if (InterlockedDecrement(&references) == 0) delete this;
    }
};

bool DoctorRunner::Start(HWND window, UINT message, const std::string& arguments, bool withText, DWORD tag) {
    if (running()) return false;
    Detach();
    char path[MAX_PATH] = {};
    GetModuleFileNameA(applet_, path, MAX_PATH);
    Run* run = new Run;
    run->window = window;
    run->message = message;
    run->outcome.tag = tag;
    run->folder = folder_;
    run->arguments = arguments;
    run->withText = withText;
    // The thread keeps the applet loaded until it has ended, also when the
    // window closes first and the Control Panel unloads the applet.
    run->applet = LoadLibraryA(path);
    HANDLE thread = run->applet ? CreateThread(nullptr, 0, Thread, run, 0, nullptr) : nullptr;
    if (!thread) {
        if (run->applet) FreeLibrary(run->applet);
        delete run;
        return false;
    }
    CloseHandle(thread);
    run_ = run;
    return true;
}

bool DoctorRunner::running() const {
    if (!run_) return false;
    EnterCriticalSection(&run_->lock.get());
    const bool done = run_->done;
    LeaveCriticalSection(&run_->lock.get());
    return !done;
}

bool DoctorRunner::Take(DoctorOutcome* outcome) {
    if (!run_) return false;
    EnterCriticalSection(&run_->lock.get());
    const bool done = run_->done;
    if (done) *outcome = std::move(run_->outcome);
    LeaveCriticalSection(&run_->lock.get());
    if (done) Detach();
    return done;
}

void DoctorRunner::Detach() {
    if (!run_) return;
    EnterCriticalSection(&run_->lock.get());
    run_->window = nullptr;
    LeaveCriticalSection(&run_->lock.get());
    run_->Release();
    run_ = nullptr;
}

namespace {

void RunDoctor(const std::string& folder, const std::string& arguments, bool withText, DoctorOutcome* outcome) {
    outcome->json = RunLensorctl(folder, "doctor --format json" + (arguments.empty() ? "" : " " + arguments), kDoctorTimeoutMs);
    if (withText) outcome->text = RunLensorctl(folder, "doctor" + (arguments.empty() ? "" : " " + arguments), kDoctorTimeoutMs);
}

}  // namespace

DWORD WINAPI DoctorRunner::Thread(void* parameter) {
    Run* run = static_cast<Run*>(parameter);
    HMODULE applet = run->applet;
    {
        DoctorOutcome outcome;
        outcome.tag = run->outcome.tag;
        RunDoctor(run->folder, run->arguments, run->withText, &outcome);
        EnterCriticalSection(&run->lock.get());
        run->outcome = std::move(outcome);
        run->done = true;
        if (run->window) PostMessageA(run->window, run->message, 0, 0);
        LeaveCriticalSection(&run->lock.get());
        run->Release();
    }
    FreeLibraryAndExitThread(applet, 0);
    return 0;
}
