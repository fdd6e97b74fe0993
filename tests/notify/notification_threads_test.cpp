// Notification started and stopped where the caller cannot wait for another
// thread (from a DllMain, behind the loader's lock), and on many threads at
// once. Nothing may hang, and every run leaves no window, thread or handle
// behind. A hang ends the program (RunWithin).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "notify/dllmain_caller.h"
#include "notify_support.h"
#include "os_emulation.h"
#include "reliability/unload/process_figures.h"

namespace {

constexpr DWORD kHangMs = 30000;
// A broadcast that every Windows family handles.
const DEV_BROADCAST_DEVNODE kAnyDevice = DevnodeHeader(7);
constexpr char kCallerInterface[] = "Caller";
constexpr char kCallerDevice[] = "Caller Cam";

// The "Caller" interface on "Caller Cam", bound to the DllMain caller.
void WriteCallerDatabase() {
    const std::string root = kRootPath;
    SetDword(root + "\\Info", "Version", DATABASE_VERSION);
    const std::string iface = std::string(kInterfacesPath) + "\\Caller";
    SetDword(iface, "R1OValue", 4);
    SetDword(iface, "R2OValue", 260);
    SetDword(iface, "MOCValue", 0x50);
    const std::string binding = std::string(kDevicesPath) + "\\Caller Cam\\Caller";
    SetDword(binding, "ModuleType", MODULE_TYPE_DLL);
    SetString(binding, "ModuleName", ProgramFolder() + kCallerFile);
    SetString(binding, "ModuleEP", kCallerEntryName);
}

// What the fixture's DllMain is to send, and what it got.
void SetCallerActions(const char* onAttach, const char* onDetach, HWND client) {
    SetEnvironmentVariableA(kCallerOnAttach, onAttach);
    SetEnvironmentVariableA(kCallerOnDetach, onDetach);
    char text[16];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(client)));
    SetEnvironmentVariableA(kCallerClient, text);
    SetEnvironmentVariableA(kCallerResults, nullptr);
}

// What the fixture's messages answered, by name, comma-separated.
std::string CallerResults() {
    char results[1024] = {};
    GetEnvironmentVariableA(kCallerResults, results, sizeof results);
    std::string names;
    for (const char* code = results; *code;) {
        char* end = nullptr;
        names += (names.empty() ? "" : ",") + ResultText(std::strtoul(code, &end, 16));
        code = *end == ',' ? end + 1 : end;
    }
    return names;
}

// How the fixture comes and goes: loaded by the program itself, as a
// component, or as the module of an interface the library opens and closes.
enum class Loading { kComponent, kModule };

struct DllMainCase {
    const char* what;
    Loading loading;
    bool running;             // notification runs before the fixture is loaded
    bool windowClosedFirst;   // another program closed the notifier's window before
    bool threadNeedsLoader;   // a hook of the notifier's thread loads a DLL as it takes WM_CLOSE
    const char* onAttach;
    const char* onDetach;
    const char* results;      // what the fixture's messages answered, by name
};

struct DllMainRun {
    Library* lib;
    const DllMainCase* c;
    Result opened = RES_OK;
    Result closed = RES_OK;
};

// A hook of the notifier's thread, as a program's global hook DLL would be:
// it loads a DLL as the thread takes WM_CLOSE, which needs the loader's lock.
LRESULT CALLBACK LoadOnClose(int code, WPARAM wParam, LPARAM lParam) {
    const MSG* message = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && message->message == WM_CLOSE) {
        HMODULE loaded = LoadLibraryA("version.dll");
        if (loaded) FreeLibrary(loaded);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void LoadAndUnload(void* parameter) {
    DllMainRun& run = *static_cast<DllMainRun*>(parameter);
    if (run.c->loading == Loading::kComponent) {
        HMODULE component = LoadLibraryA(kCallerFile);
        if (component) FreeLibrary(component);
        return;
    }
    OpenInterfaceBlock block = {};
    std::strcpy(block.interfaceName, kCallerInterface);
    std::strcpy(block.deviceName, kCallerDevice);
    run.opened = run.lib->Run(MSG_OPEN_INTERFACE, &block);
    if (block.handle) run.closed = run.lib->Run(block.handle, MSG_CLOSE_INTERFACE, nullptr);
}

}  // namespace

TEST_CASE("notification started or stopped from a DllMain returns, and leaves nothing behind") {
    const DllMainCase cases[] = {
        {"a component's detach stops notification", Loading::kComponent, true, false, false, "", "stop", "RES_OK"},
        {"a component's detach stops notification whose window another program closed", Loading::kComponent, true,
         true, false, "", "stop", "RES_OK"},
        {"a component's detach stops notification whose thread waits for the loader", Loading::kComponent, true,
         false, true, "", "stop", "RES_OK"},
        {"a component's attach starts notification", Loading::kComponent, false, false, false, "start", "", "RES_REGISTRY_ERROR"},
        {"a module's attach starts notification during MSG_OPEN_INTERFACE", Loading::kModule, false, false, false,
         "start", "", "RES_REGISTRY_ERROR"},
        {"a module's detach stops notification during MSG_CLOSE_INTERFACE", Loading::kModule, true, false, false, "",
         "stop", "RES_OK"},
        {"a module's attach and detach start and stop notification", Loading::kModule, false, false, false, "start",
         "stop", "RES_REGISTRY_ERROR,RES_OK"},
    };
    DeleteDatabase();
    WriteCallerDatabase();
    Library lib(false);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    ClientWindow client;
    const DWORD threadsBefore = ThreadCount();
    for (const DllMainCase& c : cases) {
        CAPTURE(c.what);
        client.Clear();
        NotificationRequestBlock request = Request(client.get());
        HANDLE thread = nullptr;
        if (c.running) {
            REQUIRE(lib.Run(MSG_START_NOTIFICATION, &request) == Result(RES_OK));
            thread = OpenWindowThread(FindNotifier());
            REQUIRE(thread != nullptr);
        }
        if (c.windowClosedFirst) {
            PostMessageA(FindNotifier(), WM_CLOSE, 0, 0);
            REQUIRE(WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0);
        }
        HHOOK hook = nullptr;
        if (c.threadNeedsLoader) {
            hook = SetWindowsHookExA(WH_GETMESSAGE, LoadOnClose, nullptr, GetWindowThreadProcessId(FindNotifier(), nullptr));
            REQUIRE(hook != nullptr);
        }
        SetCallerActions(c.onAttach, c.onDetach, client.get());
        DllMainRun run = {&lib, &c};
        RunWithin(kHangMs, c.what, LoadAndUnload, &run);
        CHECK(CallerResults() == c.results);
        CHECK(run.opened == Result(RES_OK));
        CHECK(run.closed == Result(RES_OK));
        // The notifier's thread ends as soon as the loader lets it.
        if (thread) CHECK(WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0);
        if (thread) CloseHandle(thread);
        if (hook) UnhookWindowsHookEx(hook);
        CHECK(WaitFor([] { return NotifierWindowCount() == 0; }, 5000));
        CHECK(WaitFor([&] { return ThreadCount() <= threadsBefore; }, 5000));
        CHECK(lib.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
        // Nothing is left held: a start from an ordinary thread works.
        Notification notification(lib, request);
        CHECK(notification.started() == Result(RES_OK));
        Broadcast(DBT_DEVICEARRIVAL, &kAnyDevice);
        CHECK(PumpUntil(client, 1, 5000));
    }
    SetCallerActions("", "", nullptr);
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("child: the process ends and a component's detach stops notification" * doctest::skip()) {
    auto* lib = new Library;  // never unloaded: the process ends with it
    static ClientWindow client;
    NotificationRequestBlock request = Request(client.get());
    REQUIRE(lib->Run(MSG_START_NOTIFICATION, &request) == Result(RES_OK));
    SetCallerActions("", "stop", client.get());
    // Unloaded by the process's end, after its other threads were ended.
    REQUIRE(LoadLibraryA(kCallerFile) != nullptr);
}

TEST_CASE("a process whose component stops notification as the process ends, ends") {
    CHECK(RunEmulated("winxp", "child: the process ends and a component's detach stops notification", 20000) == 0);
}

namespace {

constexpr int kStarters = 8;

struct Race {
    Race(Library& library, HWND window) : lib(&library), client(window), go(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        REQUIRE(go != nullptr);
    }
    ~Race() { CloseHandle(go); }
    Library* lib;
    HWND client;
    HANDLE go;                 // manual-reset: every thread begins at once
    volatile LONG ready = 0;
    DWORD untilTick = 0;       // the racing threads' end
    Result results[kStarters] = {RES_OK, RES_OK, RES_OK, RES_OK, RES_OK, RES_OK, RES_OK, RES_OK};
    volatile LONG unexpected = 0;  // results outside those allowed
    volatile DWORD lastUnexpected = RES_OK;  // the last of them, or a thread that did not end: RES_OK
    volatile LONG starts = 0;
    volatile LONG stops = 0;
};

// The handle figure that this platform answers: the count, else the
// system's list, else the value of a fresh handle (which grows with the
// table only).
long HandleFigure(const ProcessFigures& figures) {
    if (figures.handleCount) return static_cast<long>(figures.handleCount);
    if (figures.listedHandles) return static_cast<long>(figures.listedHandles);
    return static_cast<long>(figures.freshHandleValue / 4);
}

struct Racer {
    Race* race;
    int index;
};

DWORD WINAPI StartOnce(void* parameter) {
    const Racer& racer = *static_cast<const Racer*>(parameter);
    Race& race = *racer.race;
    NotificationRequestBlock request = Request(race.client);
    InterlockedIncrement(&race.ready);
    WaitForSingleObject(race.go, INFINITE);
    race.results[racer.index] = race.lib->Run(MSG_START_NOTIFICATION, &request);
    return 0;
}

DWORD WINAPI StartAndStop(void* parameter) {
    const Racer& racer = *static_cast<const Racer*>(parameter);
    Race& race = *racer.race;
    NotificationRequestBlock request = Request(race.client);
    unsigned seed = static_cast<unsigned>(racer.index) * 2654435761u + 1;
    WaitForSingleObject(race.go, INFINITE);
    while (GetTickCount() - race.untilTick > 0x80000000u) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) & 1) {
            const DWORD result = race.lib->Run(MSG_START_NOTIFICATION, &request).code;
            if (result != RES_OK && result != RES_ALREADY_ACTIVE) {
                race.lastUnexpected = result;
                InterlockedIncrement(&race.unexpected);
            }
            InterlockedIncrement(&race.starts);
        } else {
            const DWORD result = race.lib->Run(MSG_STOP_NOTIFICATION).code;
            if (result != RES_OK) {
                race.lastUnexpected = result;
                InterlockedIncrement(&race.unexpected);
            }
            InterlockedIncrement(&race.stops);
        }
        if ((seed >> 20) & 1) Sleep((seed >> 24) & 3);
    }
    return 0;
}

struct Threads {
    HANDLE handles[kStarters] = {};
    Racer racers[kStarters] = {};
    Threads(Race& race, LPTHREAD_START_ROUTINE body) {
        for (int i = 0; i < kStarters; ++i) {
            racers[i] = {&race, i};
            handles[i] = CreateThread(nullptr, 0, body, &racers[i], 0, nullptr);
            REQUIRE(handles[i] != nullptr);
        }
    }
    // False when one of them did not end in time.
    bool Join(DWORD ms) {
        bool all = WaitForMultipleObjects(kStarters, handles, TRUE, ms) == WAIT_OBJECT_0;
        for (HANDLE handle : handles) CloseHandle(handle);
        return all;
    }
};

void RaceStarts(void* parameter) {
    Race& race = *static_cast<Race*>(parameter);
    race.ready = 0;
    ResetEvent(race.go);
    Threads threads(race, StartOnce);
    while (race.ready != kStarters) Sleep(1);
    SetEvent(race.go);
    if (!threads.Join(kHangMs)) InterlockedIncrement(&race.unexpected);
}

void RaceStartsAndStops(void* parameter) {
    Race& race = *static_cast<Race*>(parameter);
    ResetEvent(race.go);
    Threads threads(race, StartAndStop);
    race.untilTick = GetTickCount() + 3000;
    SetEvent(race.go);
    if (!threads.Join(kHangMs)) InterlockedIncrement(&race.unexpected);
}

}  // namespace

TEST_CASE("of starts on several threads at once exactly one wins, and the others find notification active") {
    Library lib;
    ClientWindow client;
    const DWORD threadsBefore = ThreadCount();
    Race race(lib, client.get());
    for (int round = 0; round < 10; ++round) {
        CAPTURE(round);
        RunWithin(kHangMs, "starts on eight threads", RaceStarts, &race);
        CHECK(race.unexpected == 0);
        int won = 0;
        int active = 0;
        std::string results;
        for (const Result& result : race.results) {
            if (result == Result(RES_OK)) ++won;
            if (result == Result(RES_ALREADY_ACTIVE)) ++active;
            results += (results.empty() ? "" : ",") + ResultText(result.code);
        }
        CAPTURE(results);
        CHECK(won == 1);
        CHECK(active == kStarters - 1);
        CHECK(NotifierWindowCount() == 1);
        // The winner's notification is delivered and stopped as any other.
        client.Clear();
        Broadcast(DBT_DEVICEARRIVAL, &kAnyDevice);
        CHECK(PumpUntil(client, 1, 5000));
        CHECK(lib.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
        CHECK(NotifierWindowCount() == 0);
        CHECK(WaitFor([&] { return ThreadCount() <= threadsBefore; }, 5000));
    }
}

TEST_CASE("starts and stops racing on several threads never hang and leave no window, thread or handle") {
    Library lib;
    ClientWindow client;
    // One run first: what the process keeps for good of its first window and thread.
    {
        Notification notification(lib, Request(client.get()));
        REQUIRE(notification.started() == Result(RES_OK));
    }
    const DWORD threadsBefore = ThreadCount();
    Race race(lib, client.get());
    const ProcessFigures before = MeasureProcess();
    for (int round = 0; round < 3; ++round) {
        CAPTURE(round);
        RunWithin(kHangMs, "starts and stops on eight threads", RaceStartsAndStops, &race);
        INFO("the last unexpected result: " << ResultText(race.lastUnexpected));
        CHECK(race.unexpected == 0);
        CHECK(lib.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
        CHECK(NotifierWindowCount() == 0);
        CHECK(WaitFor([&] { return ThreadCount() <= threadsBefore; }, 5000));
        // Nothing held: a new run works.
        Notification notification(lib, Request(client.get()));
        CHECK(notification.started() == Result(RES_OK));
        CHECK(NotifierWindowCount() == 1);
    }
    CHECK(WaitFor([&] { return ThreadCount() <= threadsBefore; }, 5000));
    const ProcessFigures after = MeasureProcess();
    const long handles = HandleFigure(after) - HandleFigure(before);
    std::printf("starts and stops racing: %ld starts, %ld stops, handles %+ld\n", race.starts, race.stops, handles);
    CHECK(handles <= 2);
}
