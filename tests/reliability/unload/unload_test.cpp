// The library loaded and unloaded many times in one process, as applications
// do, with a clean shutdown and with every kind of unclean one: notification
// still running, the manager still open, an interface handle still open.
// After each unload no thread of the library may be left running its code,
// its hidden window and window class must be gone, and over all rounds the
// process's handles and memory must not grow.
#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "camera_ground.h"
#include "notify/notify_support.h"
#include "os_emulation.h"
#include "process_figures.h"

namespace {

constexpr char kLibraryFile[] = "QvLensor.dll";
constexpr char kCameraFile[] = "camera_module.dll";
constexpr DWORD kSettleMs = 5000;      // how long an unload may take to complete
constexpr DWORD kCameraMessage = 0x51; // an interface message the camera answers with 0

// The camera ground's registrations ("Camera" on "Cam 1", camera_module.dll,
// among them), installed once.
void WriteDatabase() {
    Library lib;
    InstallStandardRegistrations(lib);
}

bool LibraryLoaded() { return GetModuleHandleA(kLibraryFile) != nullptr; }
bool NotifierClassRegistered(HMODULE formerBase) {
    WNDCLASSA windowClass;
    return GetClassInfoA(reinterpret_cast<HINSTANCE>(formerBase), kNotifierClass, &windowClass) != 0;
}

// Takes what the test thread was sent without reading the notification
// records, which belong to a library that may be gone.
void DrainMessages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        if (message.message != NOTIFY_MESSAGE) DispatchMessageA(&message);
}

// Which of its openings the caller ends before FreeLibrary, and whether
// another program closed the notifier's window first (its thread then ends
// on its own).
struct Shutdown {
    const char* name;
    bool stopNotification;
    bool closeInterface;
    bool closeManager;
    bool windowClosedFirst;
};

constexpr Shutdown kShutdowns[] = {
    {"clean shutdown", true, true, true, false},
    {"notification running", false, true, true, false},
    {"manager open", true, true, false, false},
    {"interface handle open", true, false, true, false},
    {"nothing ended", false, false, false, false},
    {"window closed by another program, then stopped", true, true, true, true},
    {"window closed by another program, not stopped", false, true, true, true},
};
constexpr unsigned kShutdownCount = sizeof kShutdowns / sizeof kShutdowns[0];

// What went wrong over a series of rounds; every count must stay 0.
struct Faults {
    unsigned failedCalls = 0;
    unsigned notHeldByThread = 0;   // unloaded with notification running, its thread still there
    unsigned stillLoaded = 0;       // still mapped when nothing held it any more
    unsigned threadsLeft = 0;
    unsigned windowsLeft = 0;
    unsigned classesLeft = 0;
    const char* firstFailure = nullptr;

    void Expect(bool good, const char* what) {
        if (good) return;
        ++failedCalls;
        if (!firstFailure) firstFailure = what;
    }
    unsigned Total() const {
        return failedCalls + notHeldByThread + stillLoaded + threadsLeft + windowsLeft + classesLeft;
    }
};

void PrintFaults(const char* label, unsigned rounds, const Faults& f) {
    std::printf("%s: %u rounds, %u failed calls, %u unloads not held by the running thread, %u libraries left "
                "loaded, %u threads left, %u windows left, %u window classes left%s%s\n",
                label, rounds, f.failedCalls, f.notHeldByThread, f.stillLoaded, f.threadsLeft, f.windowsLeft,
                f.classesLeft, f.firstFailure ? "; first failure: " : "", f.firstFailure ? f.firstFailure : "");
    std::fflush(stdout);
}

// The library loaded, the manager opened, an interface of the camera opened
// and sent messages, notification started with a broadcast pending; then
// ended as `shutdown` says and unloaded, and the unload followed to its end.
void RunRound(const Shutdown& shutdown, HWND client, DWORD threadsBefore, Faults& faults) {
    HMODULE library = LoadLibraryA(kLibraryFile);
    faults.Expect(library != nullptr, "LoadLibraryA");
    if (!library) return;
    auto entry = reinterpret_cast<QvLensorEntryPointFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "QvLensorEntryPoint")));
    faults.Expect(entry != nullptr, "GetProcAddress");
    if (!entry) return (void)FreeLibrary(library);

    faults.Expect(entry(nullptr, MSG_OPEN, nullptr) == RES_OK, "MSG_OPEN");
    OpenInterfaceBlock open = {};
    std::strcpy(open.interfaceName, kCamera);
    std::strcpy(open.deviceName, kCam1);
    faults.Expect(entry(nullptr, MSG_OPEN_INTERFACE, &open) == RES_OK && open.handle, "MSG_OPEN_INTERFACE");
    DWORD block[4] = {};
    for (int i = 0; i < 3 && open.handle; ++i)
        faults.Expect(entry(open.handle, kCameraMessage, block) == 0, "interface message");
    NotificationRequestBlock request = Request(client);
    faults.Expect(entry(nullptr, MSG_START_NOTIFICATION, &request) == RES_OK, "MSG_START_NOTIFICATION");
    HWND notifier = FindNotifier();
    faults.Expect(notifier != nullptr, "notifier window");
    // A burst in progress: the debounce timer runs at the unload. Every
    // Windows family handles a devnode's arrival.
    static const DEV_BROADCAST_DEVNODE kSomeDevice = DevnodeHeader(7);
    if (notifier) SendMessageA(notifier, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&kSomeDevice));
    // The thread check below means something only where the snapshot shows threads.
    faults.Expect(ThreadCount() > threadsBefore, "the notifier's thread in the thread snapshot");

    if (shutdown.windowClosedFirst && notifier) PostMessageA(notifier, WM_CLOSE, 0, 0);
    if (shutdown.stopNotification)
        faults.Expect(entry(nullptr, MSG_STOP_NOTIFICATION, nullptr) == RES_OK, "MSG_STOP_NOTIFICATION");
    if (shutdown.closeInterface && open.handle)
        faults.Expect(entry(open.handle, MSG_CLOSE_INTERFACE, nullptr) == RES_OK, "MSG_CLOSE_INTERFACE");
    // The last closing reports the handles still open.
    const DWORD closed = shutdown.closeInterface ? RES_OK : RES_INTERFACES_OPEN;
    if (shutdown.closeManager) faults.Expect(entry(nullptr, MSG_CLOSE, nullptr) == closed, "MSG_CLOSE");
    FreeLibrary(library);

    if (!shutdown.stopNotification && !shutdown.windowClosedFirst) {
        // The notifier's thread holds its own reference: the library stays
        // until that thread ends. Another program closes its window.
        if (!LibraryLoaded() || !FindNotifier()) ++faults.notHeldByThread;
        HWND stillThere = FindNotifier();
        if (stillThere) PostMessageA(stillThere, WM_CLOSE, 0, 0);
    }
    if (!WaitFor([] { return !LibraryLoaded(); }, kSettleMs)) ++faults.stillLoaded;
    if (!WaitFor([&] { return ThreadCount() <= threadsBefore; }, kSettleMs)) ++faults.threadsLeft;
    if (FindWindowA(kNotifierClass, nullptr)) ++faults.windowsLeft;
    if (NotifierClassRegistered(library)) ++faults.classesLeft;
    DrainMessages();
}

// The same number of loads of a DLL that does nothing: what Wine's loader
// itself keeps per load, to tell it apart from what the library keeps.
void RunControlRound() {
    HMODULE plain = LoadLibraryA("plain_module.dll");
    if (plain) FreeLibrary(plain);
}

long Delta(SIZE_T end, SIZE_T start) { return static_cast<long>(end) - static_cast<long>(start); }

// Growth allowed over a whole run, whatever its number of rounds: what the
// process's first uses of windows, threads and the heap may settle at.
constexpr long kHandleSlack = 8;
constexpr long kHeapSlack = 16 * 1024;
constexpr long kCommittedSlack = 512 * 1024;
// What one interface handle left open at an unload may keep of the heap.
constexpr long kOpenHandleBytes = 512;

// The handle figure that this platform answers: the count, else the system's
// list, else the value of a fresh handle (which grows with the table only).
long HandleGrowth(const ProcessFigures& start, const ProcessFigures& end, const char** means) {
    if (start.handleCount != 0) {
        *means = "GetProcessHandleCount";
        return Delta(end.handleCount, start.handleCount);
    }
    if (start.listedHandles != 0) {
        *means = "the system handle list";
        return Delta(end.listedHandles, start.listedHandles);
    }
    *means = "the value of a fresh handle";
    return (Delta(end.freshHandleValue, start.freshHandleValue)) / 4;
}

}  // namespace

TEST_CASE("the library loaded and unloaded over and over, with clean and unclean shutdowns") {
    const unsigned rounds = LongForm() ? 1000 : 10;  // per shutdown
    WriteDatabase();
    // The configuration manager is a system library that stays loaded; the
    // test folder's stand-in for it, loaded and unloaded with the library,
    // would add a semaphore handle and some 20 KB of committed memory of its
    // own to every round.
    HMODULE configurationManager = LoadLibraryA("cfgmgr32.dll");
    REQUIRE(configurationManager != nullptr);
    ClientWindow client;
    // Control: Wine's own cost of loading and unloading a DLL.
    for (int i = 0; i < 3; ++i) RunControlRound();
    ProcessFigures controlStart = MeasureProcess();
    for (unsigned i = 0; i < rounds * kShutdownCount; ++i) RunControlRound();
    ProcessFigures controlEnd = MeasureProcess();
    const char* controlMeans = nullptr;
    const long controlHandles = HandleGrowth(controlStart, controlEnd, &controlMeans);
    std::printf("unload control: a plain DLL loaded and unloaded %u times: handles %+ld (by %s), heap busy %+ld, "
                "committed private %+ld\n",
                rounds * kShutdownCount, controlHandles, controlMeans,
                Delta(controlEnd.heapBusy, controlStart.heapBusy),
                Delta(controlEnd.committedPrivate, controlStart.committedPrivate));

    // One clean round first: the process's first window, thread and
    // notification settle what they keep for good.
    const DWORD threadsBefore = ThreadCount();
    Faults warmUp;
    RunRound(kShutdowns[0], client.get(), threadsBefore, warmUp);
    REQUIRE(warmUp.Total() == 0);

    const ProcessFigures start = MeasureProcess();
    PrintFigures("unload start", start);
    unsigned leakedModuleReferences = 0;
    for (const Shutdown& shutdown : kShutdowns) {
        CAPTURE(shutdown.name);
        const ProcessFigures before = MeasureProcess();
        Faults faults;
        for (unsigned i = 0; i < rounds; ++i) RunRound(shutdown, client.get(), threadsBefore, faults);
        const ProcessFigures after = MeasureProcess();
        char label[96];
        std::snprintf(label, sizeof label, "unload, %s", shutdown.name);
        PrintFaults(label, rounds, faults);
        const char* means = nullptr;
        const long handles = HandleGrowth(before, after, &means);
        const long heap = Delta(after.heapBusy, before.heapBusy);
        std::printf("%s: handles %+ld (by %s), heap busy %+ld (%ld per round), committed private %+ld, threads %lu\n",
                    label, handles, means, heap, heap / long(rounds),
                    Delta(after.committedPrivate, before.committedPrivate), static_cast<unsigned long>(after.threads));
        CHECK(faults.Total() == 0);
        CHECK(handles <= kHandleSlack);
        // A handle left open keeps its block, by design; nothing else stays.
        CHECK(heap <= kHeapSlack + (shutdown.closeInterface ? 0 : long(rounds) * kOpenHandleBytes));
        // A handle left open keeps its module: the detach hook closes no
        // handle and releases no module.
        if (!shutdown.closeInterface) {
            leakedModuleReferences += rounds;
            CHECK(GetModuleHandleA(kCameraFile) != nullptr);
        } else if (leakedModuleReferences == 0) {
            CHECK(GetModuleHandleA(kCameraFile) == nullptr);
        }
    }
    // The references of the handles left open, given back by the test.
    for (unsigned i = 0; i < leakedModuleReferences; ++i) FreeLibrary(GetModuleHandleA(kCameraFile));
    CHECK(GetModuleHandleA(kCameraFile) == nullptr);

    const ProcessFigures end = MeasureProcess();
    PrintFigures("unload end", end);
    const char* means = nullptr;
    const long handles = HandleGrowth(start, end, &means);
    const long heap = Delta(end.heapBusy, start.heapBusy);
    const long committed = Delta(end.committedPrivate, start.committedPrivate);
    std::printf("unload: %u rounds, handle growth %+ld (by %s), private bytes %+ld%s, committed private %+ld, "
                "process heap busy %+ld, threads %lu -> %lu\n",
                rounds * kShutdownCount, handles, means, Delta(end.privateUsage, start.privateUsage),
                start.privateUsage ? "" : " (not answered here)", committed, heap,
                static_cast<unsigned long>(start.threads), static_cast<unsigned long>(end.threads));
    std::fflush(stdout);
    CHECK(end.threads == start.threads);
    CHECK(handles <= kHandleSlack);
    // The blocks of the handles left open are all that may grow with the rounds.
    const long leakedBlocks = long(leakedModuleReferences) * kOpenHandleBytes;
    CHECK(committed <= kCommittedSlack + leakedBlocks);
    CHECK(heap <= kHeapSlack + leakedBlocks);
    FreeLibrary(configurationManager);
}

// The library's own start and end (its globals built and torn down at every
// load and unload) leave nothing: what a load keeps, a thousand loads keep a
// thousand times over.
TEST_CASE("the library loaded and unloaded a thousand times, used or not, keeps nothing") {
    constexpr unsigned kLoads = 1000;
    WriteDatabase();
    HMODULE configurationManager = LoadLibraryA("cfgmgr32.dll");
    REQUIRE(configurationManager != nullptr);
    for (bool used : {false, true}) {
        CAPTURE(used);
        auto cycle = [used] {
            HMODULE library = LoadLibraryA(kLibraryFile);
            if (!library) return false;
            bool ok = true;
            if (used) {
                auto entry = reinterpret_cast<QvLensorEntryPointFn>(
                    reinterpret_cast<void*>(GetProcAddress(library, "QvLensorEntryPoint")));
                DWORD count = 0;
                ok = entry && entry(nullptr, MSG_OPEN, nullptr) == RES_OK &&
                     entry(nullptr, MSG_GET_DEVICE_COUNT, &count) == RES_OK &&
                     entry(nullptr, MSG_CLOSE, nullptr) == RES_OK;
            }
            FreeLibrary(library);
            return ok;
        };
        for (int i = 0; i < 3; ++i) REQUIRE(cycle());
        const ProcessFigures before = MeasureProcess();
        unsigned failed = 0;
        for (unsigned i = 0; i < kLoads; ++i) failed += cycle() ? 0 : 1;
        const ProcessFigures after = MeasureProcess();
        const char* means = nullptr;
        const long handles = HandleGrowth(before, after, &means);
        const long heap = Delta(after.heapBusy, before.heapBusy);
        std::printf("%u loads and unloads%s: %u failed, handles %+ld (by %s), heap busy %+ld\n", kLoads,
                    used ? " with MSG_OPEN, MSG_GET_DEVICE_COUNT and MSG_CLOSE" : "", failed, handles, means, heap);
        CHECK(failed == 0);
        CHECK(!LibraryLoaded());
        CHECK(handles <= kHandleSlack);
        CHECK(heap <= kHeapSlack);
    }
    FreeLibrary(configurationManager);
}

TEST_CASE("a library loaded again while its notification thread still holds it") {
    WriteDatabase();
    ClientWindow client;
    const DWORD threadsBefore = ThreadCount();
    Library first(false);
    REQUIRE(first.Run(MSG_OPEN) == Result(RES_OK));
    NotificationRequestBlock request = Request(client.get());
    REQUIRE(first.Run(MSG_START_NOTIFICATION, &request) == Result(RES_OK));
    const HMODULE base = first.module();
    first.Unload();
    // Still loaded by the thread's reference, its window still serving.
    CHECK(GetModuleHandleA(kLibraryFile) == base);
    REQUIRE(FindNotifier() != nullptr);
    BroadcastSomeChange();

    // The same library and context again: the notification is the one
    // still running, and this load stops it.
    Library second(false);
    CHECK(second.module() == base);
    CHECK(second.Run(MSG_START_NOTIFICATION, &request) == Result(RES_ALREADY_ACTIVE));
    CHECK(second.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
    CHECK(FindNotifier() == nullptr);
    CHECK(second.Run(MSG_CLOSE) == Result(RES_OK));
    second.Unload();
    CHECK(WaitFor([] { return !LibraryLoaded(); }, kSettleMs));
    CHECK(WaitFor([&] { return ThreadCount() <= threadsBefore; }, kSettleMs));
    CHECK_FALSE(NotifierClassRegistered(base));
    DrainMessages();
}

TEST_CASE("an interface handle left open across an unload") {
    WriteDatabase();
    // The test's own reference, for the module's log.
    auto camera = std::make_unique<CameraModule>();
    void* handle = nullptr;
    {
        Library lib(false);
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        OpenInterfaceBlock open = {};
        std::strcpy(open.interfaceName, kCamera);
        std::strcpy(open.deviceName, kCam1);
        REQUIRE(lib.Run(MSG_OPEN_INTERFACE, &open) == Result(RES_OK));
        handle = open.handle;
        DWORD block[4] = {};
        REQUIRE(lib.Run(handle, kCameraMessage, block) == Result(0));
    }
    // The library is gone; the handle's reference keeps the module loaded.
    CHECK_FALSE(LibraryLoaded());
    HMODULE module = GetModuleHandleA(kCameraFile);
    REQUIRE(module != nullptr);

    // A new load knows nothing of the old handle and never calls through it.
    const DWORD calls = camera->log().calls;
    {
        Library lib(false);
        DWORD block[4] = {};
        CHECK(lib.Run(handle, kCameraMessage, block) == Result(RES_INVALID_HANDLE));
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        CHECK(lib.Run(handle, MSG_CLOSE_INTERFACE, nullptr) == Result(RES_INVALID_HANDLE));
        CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
    CHECK(camera->log().calls == calls);
    // What stays is the old handle's one reference: given back, the module
    // goes once the test's own reference goes too.
    FreeLibrary(module);
    CHECK(GetModuleHandleA(kCameraFile) != nullptr);
    camera.reset();
    CHECK(GetModuleHandleA(kCameraFile) == nullptr);
}

namespace {

// In a child process: everything started, a broadcast pending, and the
// process left to end with it all still running, the library loaded by the
// caller or by the notifier's thread alone.
void StartEverything(bool unloadFirst) {
    WriteDatabase();
    static ClientWindow client;  // lives to the process's end
    HMODULE library = LoadLibraryA(kLibraryFile);
    REQUIRE(library != nullptr);
    auto entry = reinterpret_cast<QvLensorEntryPointFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "QvLensorEntryPoint")));
    REQUIRE(entry(nullptr, MSG_OPEN, nullptr) == RES_OK);
    OpenInterfaceBlock open = {};
    std::strcpy(open.interfaceName, kCamera);
    std::strcpy(open.deviceName, kCam1);
    REQUIRE(entry(nullptr, MSG_OPEN_INTERFACE, &open) == RES_OK);
    NotificationRequestBlock request = Request(client.get());
    REQUIRE(entry(nullptr, MSG_START_NOTIFICATION, &request) == RES_OK);
    BroadcastSomeChange();
    if (unloadFirst) {
        FreeLibrary(library);
        CHECK(LibraryLoaded());
    }
}

// The exit code of a child in which a fault was raised after its test body:
// at the process's end, in the library's detach path or its thread's, where
// the loader would otherwise swallow it and the child would end with 0.
constexpr DWORD kFaultAtExit = 0xFA0E;

LONG CALLBACK ReportFault(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode >= 0xC0000000) TerminateProcess(GetCurrentProcess(), kFaultAtExit);
    return EXCEPTION_CONTINUE_SEARCH;
}

// From here to the process's end, a fault ends the process with kFaultAtExit.
void ReportFaultsUntilExit() { AddVectoredExceptionHandler(1, ReportFault); }

}  // namespace

TEST_CASE("child: the process ends with everything open" * doctest::skip()) {
    StartEverything(false);
    ReportFaultsUntilExit();
}
TEST_CASE("child: the process ends with its notification thread holding the library" * doctest::skip()) {
    StartEverything(true);
    ReportFaultsUntilExit();
}
TEST_CASE("child: a DLL faults in its detach at the process's end" * doctest::skip()) {
    REQUIRE(LoadLibraryA("exit_fault.dll") != nullptr);
    ReportFaultsUntilExit();
}

TEST_CASE("the process ends while the library's notification runs") {
    // The children see a fault at their end: one that the loader swallows.
    CHECK(RunEmulated("win7", "child: a DLL faults in its detach at the process's end") == kFaultAtExit);
    CHECK(RunEmulated("win7", "child: the process ends with everything open") == 0);
    CHECK(RunEmulated("win7", "child: the process ends with its notification thread holding the library") == 0);
}
