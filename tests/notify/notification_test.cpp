// Device notification without a watched device: the start and the stop, the
// hidden window and its thread, the debounce of bursts, the inputs that are
// ignored, refused requests, and the library's life around its thread.
#include <cstring>

#include "notify_support.h"
#include "reliability/unload/process_figures.h"

namespace {

// One message for the hidden window. The text in what serves only CAPTURE. lParam is kept as a
// pointer so that a table can mix header addresses with nullptr; Send casts it to LPARAM.
struct Input {
    const char* what;
    UINT message;
    WPARAM wParam;
    const void* lParam;
};

// Looks the window up anew on each call, so no handle goes stale across a stop and a new start.
// SendMessageA returns only when the window's thread has processed the message, so the effect of
// one input is in place before the next is sent, and the window procedure's answer can be checked.
LRESULT Send(const Input& input) {
    HWND notifier = FindNotifier();
    REQUIRE(notifier != nullptr);
    return SendMessageA(notifier, input.message, input.wParam, reinterpret_cast<LPARAM>(input.lParam));
}

// At namespace scope because the tables and broadcasts below pass its address; the record has to
// stay valid while a message that points at it is being handled.
const DEV_BROADCAST_DEVNODE kDevnode = DevnodeHeader(7);

// Window classes are registered per module, so the lookup has to use the library's own handle; the
// test program's instance would not find the class. Only the result counts, so what is filled into
// windowClass is not read.
bool ClassRegistered(HMODULE library) {
    WNDCLASSA windowClass;
    return GetClassInfoA(library, kNotifierClass, &windowClass) != FALSE;
}

}  // namespace

TEST_CASE("without a watched device each burst of handled broadcasts gives one notification with code 1") {
    Library lib;
    ClientWindow client;
    Notification notification(lib, Request(client.get()));
    REQUIRE(notification.started() == Result(RES_OK));

    const Input devnodes = {"devnodes changed", WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, nullptr};
    const Input arrival = {"arrival of a devnode", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &kDevnode};
    const Input removal = {"removal of a devnode", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, &kDevnode};
    struct Burst {
        const char* what;
        std::vector<Input> inputs;
        // One expectation for each Windows family; Running() picks the one for the system the test
        // runs on.
        ByFamily<bool> notified;
    };
    // Windows 98 and Me send DBT_DEVNODES_CHANGED for every change of the
    // device tree; the library follows only their arrivals and removals.
    const Burst bursts[] = {
        {"devnodes changed", {devnodes}, {true, true, false}},
        {"arrival", {arrival}, {true, true, true}},
        {"removal", {removal}, {true, true, true}},
        {"all three, twice", {arrival, devnodes, removal, removal, devnodes, arrival}, {true, true, true}},
    };
    // Stays 0 until a burst has produced a notification, so the first one is compared with
    // nothing. A burst that expects none leaves it untouched.
    WPARAM recordAddress = 0;
    for (const Burst& burst : bursts) {
        CAPTURE(burst.what);
        CAPTURE(FamilyName(RunningFamily()));
        client.Clear();
        DWORD last = 0;
        for (const Input& input : burst.inputs) {
            CHECK(Send(input) == 0);
            // Taken after the message was handled and overwritten for each input, so after the
            // loop it marks the last message of the burst.
            last = GetTickCount();
            // The longest burst has six messages with five gaps of about 30 ms, some 150 ms in
            // all. That is well below 350 ms, so the whole burst has to merge into one
            // notification.
            PumpFor(30);
        }
        // Where nothing is expected, there is nothing to wait for, so the test pumps for three
        // delays, 1050 ms, which is ample for an unwanted notification to show up.
        if (!burst.notified.Running()) {
            PumpFor(3 * kDebounceMs);
            CHECK(client.received().empty());
            continue;
        }
        REQUIRE(PumpUntil(client, 1, 5000));
        PumpFor(2 * kDebounceMs);  // nothing more comes of this burst
        // REQUIRE and not CHECK, since the next step takes element 0 of the list.
        REQUIRE(client.received().size() == 1);
        const Received& got = client.received()[0];
        CHECK(got.eventCode == NOTIFY_DEVICES_CHANGED);
        CHECK(got.lParam == 0);
        // With a delay of 350 ms this accepts 340 ms or more. The slack covers the coarse steps of
        // GetTickCount, and the timer starting slightly before last is read.
        CHECK(got.tick - last >= kDebounceMs - 10);
        // Each notification has a record of its own; the one before stays as it was.
        if (recordAddress) CHECK(got.wParam != recordAddress);
        recordAddress = got.wParam;
    }
}

TEST_CASE("broadcasts closer than 350 ms merge into one notification after the last of them") {
    Library lib;
    ClientWindow client;
    Notification notification(lib, Request(client.get()));
    REQUIRE(notification.started() == Result(RES_OK));

    // Read before the first broadcast, while last is read after each one, so the two bracket the
    // whole series.
    DWORD first = GetTickCount();
    DWORD last = first;
    for (int i = 0; i < 5; ++i) {
        // No wait before the first broadcast, so five broadcasts have four gaps of 200 ms. Each
        // gap is shorter than the 350 ms delay, so every new broadcast has to find the timer still
        // waiting and put it off again.
        if (i) PumpFor(200);
        BroadcastSomeChange();
        last = GetTickCount();
    }
    REQUIRE(PumpUntil(client, 1, 5000));
    PumpFor(2 * kDebounceMs);
    REQUIRE(client.received().size() == 1);
    CHECK(client.received()[0].eventCode == NOTIFY_DEVICES_CHANGED);
    CHECK(client.received()[0].tick - last >= kDebounceMs - 10);
    // Four gaps make at least 800 ms, so the bound is 800 + 350 - 10 = 1140 ms. A delay counted
    // from the first broadcast would end near 350 ms and fail here.
    CHECK(client.received()[0].tick - first >= 800 + kDebounceMs - 10);
}

TEST_CASE("other device-change events, other headers and other timers change nothing") {
    Library lib;
    ClientWindow client;
    Notification notification(lib, Request(client.get()));
    REQUIRE(notification.started() == Result(RES_OK));

    // Static, so the headers are built once, although the test body runs again from its top for
    // each SUBCASE.
    static const DEV_BROADCAST_HDR kOem = OtherHeader(DBT_DEVTYP_OEM);
    static const DEV_BROADCAST_HDR kVolume = OtherHeader(DBT_DEVTYP_VOLUME);
    static const DEV_BROADCAST_HDR kPort = OtherHeader(DBT_DEVTYP_PORT);
    static const DEV_BROADCAST_HDR kInterface = OtherHeader(DBT_DEVTYP_DEVICEINTERFACE);
    static const DEV_BROADCAST_HDR kHandle = OtherHeader(DBT_DEVTYP_HANDLE);
    // The query and the pending removal carry the devnode record that does count with an arrival
    // or a completed removal, so only the event code can be the reason for ignoring them. In the
    // arrivals and removals it is the header's type, and in the WM_TIMER rows the timer's number
    // in wParam.
    const Input ignored[] = {
        {"arrival of a volume", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &kVolume},
        {"arrival of a port", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &kPort},
        {"arrival of an interface", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &kInterface},
        {"arrival of an OEM device", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &kOem},
        {"removal of a volume", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, &kVolume},
        {"removal of a handle", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, &kHandle},
        {"query remove", WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, &kDevnode},
        {"remove pending", WM_DEVICECHANGE, DBT_DEVICEREMOVEPENDING, &kDevnode},
        {"configuration changed", WM_DEVICECHANGE, DBT_CONFIGCHANGED, nullptr},
        {"custom event", WM_DEVICECHANGE, DBT_CUSTOMEVENT, &kHandle},
        {"timer 1", WM_TIMER, 1, nullptr},
        {"timer 0x887", WM_TIMER, 0x887, nullptr},
    };

    SUBCASE("while idle, none of them leads to a notification") {
        for (const Input& input : ignored) {
            CAPTURE(input.what);
            CHECK(Send(input) == 0);
        }
        // The inputs are sent back to back and waited for once: if even one of them had started
        // the timer, its notification would arrive within these 1050 ms.
        PumpFor(3 * kDebounceMs);
        CHECK(client.received().empty());
    }
    SUBCASE("while a notification waits, none of them puts it off") {
        BroadcastSomeChange();
        // Uses up part of the delay. The notification is then due about 200 ms after the mark,
        // clearly apart from the 350 ms or more that a restart would take.
        PumpFor(150);
        // Has to be read before the first ignored input, so that a restart by whichever of them
        // would end at least one full delay after it.
        DWORD mark = GetTickCount();
        for (const Input& input : ignored) {
            CAPTURE(input.what);
            CHECK(Send(input) == 0);
        }
        REQUIRE(PumpUntil(client, 1, 5000));
        // A restarted timer would have fired no earlier than 350 ms after the mark.
        CHECK(client.received()[0].tick - mark < kDebounceMs);
        CHECK(client.received()[0].eventCode == NOTIFY_DEVICES_CHANGED);
        PumpFor(2 * kDebounceMs);
        CHECK(client.received().size() == 1);
    }
}

TEST_CASE("a stop within 350 ms of a broadcast posts nothing, and its thread ends") {
    Library lib;
    ClientWindow client;
    // Both are below 350 ms: the stop comes once directly after the broadcast and once at 200 ms,
    // with the notification still waiting in both cases.
    const DWORD waits[] = {0, 200};
    for (DWORD wait : waits) {
        CAPTURE(wait);
        client.Clear();
        Notification notification(lib, Request(client.get()));
        REQUIRE(notification.started() == Result(RES_OK));
        // Opened before the stop, because the thread is found through its window, which is gone
        // afterwards. The open handle also keeps the thread object valid for the wait after the
        // thread has ended.
        HANDLE thread = OpenWindowThread(FindNotifier());
        REQUIRE(thread != nullptr);
        BroadcastSomeChange();
        PumpFor(wait);
        CHECK(notification.Stop() == Result(RES_OK));
        // The stop returns once the thread is done with the library; it then
        // ends as soon as it has given back its reference to the library.
        CHECK(WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        CHECK(FindNotifier() == nullptr);
        // Twice the delay, counted from the stop, so a timer that had outlived the window would
        // have had time to post.
        PumpFor(2 * kDebounceMs);
        CHECK(client.received().empty());
    }
}

TEST_CASE("start, stop and start again: each run has its own window and class") {
    Library lib;
    ClientWindow client;
    // Loading the library alone does not register the class; it exists only between a start and
    // the end of that run.
    CHECK_FALSE(ClassRegistered(lib.module()));
    // Repeated, because a class left behind by one run would make the next registration fail, and
    // the next start with it.
    for (int run = 0; run < 3; ++run) {
        CAPTURE(run);
        client.Clear();
        Notification notification(lib, Request(client.get()));
        REQUIRE(notification.started() == Result(RES_OK));
        // The start returns only once the window exists.
        HWND notifier = FindNotifier();
        REQUIRE(notifier != nullptr);
        CHECK(ClassRegistered(lib.module()));
        CHECK_FALSE(IsWindowVisible(notifier));
        BroadcastSomeChange();
        // The wait has to come before the stop, since a stop drops a notification that is still
        // waiting.
        CHECK(PumpUntil(client, 1, 5000));
        CHECK(notification.Stop() == Result(RES_OK));
        CHECK(FindNotifier() == nullptr);
        CHECK_FALSE(ClassRegistered(lib.module()));
    }
}

TEST_CASE("the hidden window's class: the system's arrow cursor, the white stock brush, and nothing else") {
    Library lib;
    ClientWindow client;
    Notification notification(lib, Request(client.get()));
    REQUIRE(notification.started() == Result(RES_OK));
    WNDCLASSA windowClass = {};
    REQUIRE(GetClassInfoA(lib.module(), kNotifierClass, &windowClass));
    // Both values are held as UINT_PTR, so that integers, handles and pointers fit one table and
    // one comparison.
    struct Field {
        const char* what;
        UINT_PTR got;
        UINT_PTR expected;
    };
    // Comparing handles works for the cursor and the brush because both are shared system objects:
    // LoadCursorA with a null instance and GetStockObject hand out the same handle each time.
    const Field kFields[] = {
        {"style", windowClass.style, 0},
        {"class bytes", static_cast<UINT_PTR>(windowClass.cbClsExtra), 0},
        {"window bytes", static_cast<UINT_PTR>(windowClass.cbWndExtra), 0},
        {"icon", reinterpret_cast<UINT_PTR>(windowClass.hIcon), 0},
        {"cursor", reinterpret_cast<UINT_PTR>(windowClass.hCursor), reinterpret_cast<UINT_PTR>(LoadCursorA(nullptr, IDC_ARROW))},
        {"background", reinterpret_cast<UINT_PTR>(windowClass.hbrBackground),
         reinterpret_cast<UINT_PTR>(GetStockObject(WHITE_BRUSH))},
        {"menu", reinterpret_cast<UINT_PTR>(windowClass.lpszMenuName), 0},
        {"instance", reinterpret_cast<UINT_PTR>(windowClass.hInstance), reinterpret_cast<UINT_PTR>(lib.module())},
    };
    for (const Field& field : kFields) {
        CAPTURE(field.what);
        CHECK(field.got == field.expected);
    }
    // The comparison above would also pass if both sides were null, so these two checks make sure
    // that there really is a cursor and a brush.
    CHECK(windowClass.hCursor != nullptr);
    CHECK(windowClass.hbrBackground != nullptr);
}

TEST_CASE("a second start leaves the first notification running") {
    Library lib;
    ClientWindow first;
    ClientWindow second;
    Notification notification(lib, Request(first.get()));
    REQUIRE(notification.started() == Result(RES_OK));
    // Kept to tell the same window from a new one: a second start that replaced the first would
    // also leave a window to be found.
    HWND notifier = FindNotifier();

    // Differs from the first request in both window and description. Had the refused start
    // overwritten the stored request, the broadcast below would reach the second client or be
    // judged by the other description.
    NotificationRequestBlock again = Request(second.get(), "Another camera");
    CHECK(lib.Run(MSG_START_NOTIFICATION, &again) == Result(RES_ALREADY_ACTIVE));
    CHECK(FindNotifier() == notifier);
    Broadcast(DBT_DEVICEARRIVAL, &kDevnode);
    REQUIRE(PumpUntil(first, 1, 5000));
    PumpFor(2 * kDebounceMs);
    CHECK(first.received().size() == 1);
    CHECK(first.received()[0].eventCode == NOTIFY_DEVICES_CHANGED);
    CHECK(second.received().empty());

    CHECK(notification.Stop() == Result(RES_OK));
    CHECK(FindNotifier() == nullptr);
    // One stop more than there were starts; the refused start has not left anything to be stopped.
    CHECK(lib.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
}

TEST_CASE("a stop while inactive returns RES_OK and does nothing") {
    Library lib;
    // Sent once on a freshly loaded library and once after another stop; the answer is the same.
    CHECK(lib.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
    CHECK(lib.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
    CHECK(FindNotifier() == nullptr);
}

TEST_CASE("requests are read no further than their description's NUL") {
    Library lib;
    ClientWindow client;
    // Places each block so that its last byte is the last accessible one. Reading a single byte
    // too many then faults and does not pass unnoticed.
    EdgeOfMemory memory;
    // Size of the fields before the text. A block of just this size has no description at all, so
    // touching its first character would already fault.
    const size_t header = offsetof(NotificationRequestBlock, description);

    struct Case {
        const char* what;
        HWND window;
        LONG deviceNamed;
        size_t length;   // characters of the description, 'C' each
        bool nul;        // the description ends with a NUL, and so does the block
        Result expected;
    };
    const Case cases[] = {
        {"no client window", nullptr, 0, 0, false, RES_INVALID_PARAMETER},
        {"no client window, with a device", nullptr, 1, 5, true, RES_INVALID_PARAMETER},
        {"no device named: the description is not read", client.get(), 0, 0, false, RES_OK},
        {"a short description, the block ending at its NUL", client.get(), 1, 5, true, RES_OK},
        {"an empty description", client.get(), 1, 0, true, RES_OK},
        {"335 characters, the block ending at the NUL", client.get(), 1, 335, true, RES_OK},
        {"336 characters without a NUL", client.get(), 1, 336, false, RES_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // Five characters with a NUL give header + 6 bytes, and 336 without one give header + 336.
        // In the last case the library has to give up after 336 characters, as a 337th read would
        // leave the block.
        const size_t size = header + c.length + (c.nul ? 1 : 0);
        auto* block = static_cast<NotificationRequestBlock*>(memory.At(size));
        // The fields are written one by one, because the block may end before the full structure
        // does; assigning a whole NotificationRequestBlock would write past the edge.
        block->clientWindow = c.window;
        block->deviceNamed = c.deviceNamed;
        char* text = reinterpret_cast<char*>(block) + header;
        memset(text, 'C', c.length);
        if (c.nul) text[c.length] = '\0';
        CHECK(lib.Run(MSG_START_NOTIFICATION, block) == c.expected);
        CHECK((FindNotifier() != nullptr) == (c.expected == Result(RES_OK)));
        // Sent after refused starts too, where it has nothing to stop and still answers RES_OK.
        // Each case therefore begins inactive, and no start can be refused as already active.
        CHECK(lib.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
        CHECK(FindNotifier() == nullptr);
    }
}

TEST_CASE("a thread that cannot make its window fails the start and ends") {
    Library lib;
    ClientWindow client;
    // The class name taken for the library's instance: the thread cannot register it.
    WNDCLASSA taken = {};
    taken.lpfnWndProc = DefWindowProcA;
    taken.hInstance = lib.module();
    taken.lpszClassName = kNotifierClass;
    // Has to happen before the start. The name is then taken for this instance, and the start
    // reports what its thread ran into, not merely that a thread was created.
    REQUIRE(RegisterClassA(&taken) != 0);
    NotificationRequestBlock request = Request(client.get(), "Some camera");
    CHECK(lib.Run(MSG_START_NOTIFICATION, &request) == Result(RES_REGISTRY_ERROR));
    CHECK(FindNotifier() == nullptr);
    CHECK(lib.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
    // Needed before the second start, which would otherwise meet the same taken name.
    REQUIRE(UnregisterClassA(kNotifierClass, lib.module()));

    // Inactive, with nothing left behind: a new start works.
    {
        // Uses the very request that failed above, so the only difference is the class name. The
        // enclosing block ends this object's life before the library is unloaded below.
        Notification notification(lib, request);
        REQUIRE(notification.started() == Result(RES_OK));
        BroadcastSomeChange();
        CHECK(PumpUntil(client, 1, 5000));
    }
    // Neither thread kept its reference to the library. Each gives it back
    // as it exits, which may come just after the start or stop returned.
    lib.Unload();
    // Polls with a limit because no thread handle is at hand here to show when the last reference
    // has been given back.
    CHECK(WaitFor([] { return GetModuleHandleA("QvLensor.dll") == nullptr; }, 5000));
}

TEST_CASE("notification runs whether or not the manager is open") {
    Library lib;
    ClientWindow client;
    SUBCASE("never opened") {
        Notification notification(lib, Request(client.get()));
        REQUIRE(notification.started() == Result(RES_OK));
        BroadcastSomeChange();
        CHECK(PumpUntil(client, 1, 5000));
        CHECK(notification.Stop() == Result(RES_OK));
    }
    SUBCASE("started while open, going on after the last closing") {
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        Notification notification(lib, Request(client.get()));
        REQUIRE(notification.started() == Result(RES_OK));
        // Both closings come before the broadcast, so the notification below is debounced and
        // posted with the manager already closed.
        CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
        CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
        BroadcastSomeChange();
        CHECK(PumpUntil(client, 1, 5000));
        CHECK(notification.Stop() == Result(RES_OK));
        CHECK(FindNotifier() == nullptr);
    }
}

TEST_CASE("a hidden window closed by another program ends its thread, and a stop still returns") {
    Library lib;
    ClientWindow client;
    // The two differ: WM_CLOSE leads to the window's destruction by default, while a posted
    // WM_DESTROY is just a message, and the window still exists when it arrives. Window, class and
    // thread have to be gone after either.
    const UINT closings[] = {WM_CLOSE, WM_DESTROY};
    for (UINT closing : closings) {
        CAPTURE(closing);
        client.Clear();
        Notification notification(lib, Request(client.get()));
        REQUIRE(notification.started() == Result(RES_OK));
        HWND notifier = FindNotifier();
        HANDLE thread = OpenWindowThread(notifier);
        REQUIRE(thread != nullptr);
        // A pending notification dies with the window.
        BroadcastSomeChange();
        PostMessageA(notifier, closing, 0, 0);
        REQUIRE(WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        CHECK(FindNotifier() == nullptr);
        CHECK_FALSE(ClassRegistered(lib.module()));
        // Still marked active until the client stops it.
        NotificationRequestBlock again = Request(client.get());
        // The active state does not follow the thread: although the thread has ended, a start is
        // refused until a stop resets it. That stop must not wait for a window that no longer
        // exists.
        CHECK(lib.Run(MSG_START_NOTIFICATION, &again) == Result(RES_ALREADY_ACTIVE));
        CHECK(notification.Stop() == Result(RES_OK));
        PumpFor(2 * kDebounceMs);
        CHECK(client.received().empty());
    }
    // Everything was released: a new run works.
    Notification notification(lib, Request(client.get()));
    REQUIRE(notification.started() == Result(RES_OK));
    BroadcastSomeChange();
    CHECK(PumpUntil(client, 1, 5000));
}

TEST_CASE("the library stays loaded while its notification thread runs") {
    ClientWindow client;
    SUBCASE("unloaded by the client, it goes when another program closes the window") {
        Library lib;
        NotificationRequestBlock request = Request(client.get());
        REQUIRE(lib.Run(MSG_START_NOTIFICATION, &request) == Result(RES_OK));
        // Saved before the unload, to compare with what GetModuleHandleA finds afterwards.
        HMODULE module = lib.module();
        HANDLE thread = OpenWindowThread(FindNotifier());
        REQUIRE(thread != nullptr);
        // Gives up the client's reference only. The one held by the notification thread keeps the
        // code mapped, which the check on the next line shows by finding the same module.
        lib.Unload();
        CHECK(GetModuleHandleA("QvLensor.dll") == module);
        // The window procedure is still there, and so is the record.
        BroadcastSomeChange();
        REQUIRE(PumpUntil(client, 1, 5000));
        CHECK(client.received()[0].eventCode == NOTIFY_DEVICES_CHANGED);
        // The thread gives back the last reference as it exits.
        PostMessageA(FindNotifier(), WM_CLOSE, 0, 0);
        REQUIRE(WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        // Needs no polling: the thread has been waited for, and its reference was given back
        // before it ended.
        CHECK(GetModuleHandleA("QvLensor.dll") == nullptr);
    }
    SUBCASE("unloaded and loaded again, it is stopped through the new load") {
        HANDLE thread = nullptr;
        {
            // The start is sent directly and no stop follows in this block, so the library object
            // goes away while the thread is running.
            Library lib;
            NotificationRequestBlock request = Request(client.get());
            REQUIRE(lib.Run(MSG_START_NOTIFICATION, &request) == Result(RES_OK));
            thread = OpenWindowThread(FindNotifier());
            REQUIRE(thread != nullptr);
        }
        Library again(false);
        NotificationRequestBlock request = Request(client.get());
        // Refused, because the module never left memory: the new load is one more reference to the
        // same module, with its active state intact.
        CHECK(again.Run(MSG_START_NOTIFICATION, &request) == Result(RES_ALREADY_ACTIVE));
        CHECK(again.Run(MSG_STOP_NOTIFICATION) == Result(RES_OK));
        // Waited for before the unload, so that the thread's reference is gone and the unload
        // below drops the last one.
        CHECK(WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        again.Unload();
        CHECK(GetModuleHandleA("QvLensor.dll") == nullptr);
    }
}

namespace {

// Access violations raised by the library's own code. A vectored handler
// sees each fault first, before any frame handler: also a fault that the
// system's message dispatch would catch and hide.
struct LibraryFaults {
    // Static, because a vectored handler is given nothing but the exception and no pointer to an
    // object. Only one LibraryFaults may therefore live at a time.
    static BYTE* base;
    static SIZE_T size;
    static volatile LONG count;

    // Runs on whichever thread faulted, hence the interlocked count. ExceptionAddress is the
    // faulting instruction, not the data it tried to reach, so a bad address probed by system code
    // on the library's behalf lies outside the range and is not counted.
    static LONG CALLBACK Seen(EXCEPTION_POINTERS* pointers) {
        const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
        const BYTE* at = static_cast<const BYTE*>(record->ExceptionAddress);
        if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && at >= base && at < base + size)
            InterlockedIncrement(&count);
        // The handler only counts; the search goes on, so the frame handlers see the fault just as
        // they would without it.
        return EXCEPTION_CONTINUE_SEARCH;
    }

    // A module handle is the address of its mapped image, so the size can be read from the headers
    // there: e_lfanew leads to the NT headers, which hold SizeOfImage. Range and count are set
    // before the handler is added, as it may be called from then on.
    explicit LibraryFaults(HMODULE library) {
        base = reinterpret_cast<BYTE*>(library);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        size = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew)->OptionalHeader.SizeOfImage;
        count = 0;
        handler_ = AddVectoredExceptionHandler(1, Seen);
        REQUIRE(handler_ != nullptr);
    }
    // Removed at the end of each pass, so that the next object does not add a second handler and
    // count each fault twice.
    ~LibraryFaults() { RemoveVectoredExceptionHandler(handler_); }

private:
    void* handler_ = nullptr;
};
BYTE* LibraryFaults::base = nullptr;
SIZE_T LibraryFaults::size = 0;
volatile LONG LibraryFaults::count = 0;

}  // namespace

TEST_CASE("arrival and removal broadcasts whose record cannot be read, or is too short, are ignored") {
    Library lib;
    ClientWindow client;
    // Each of the three records needs memory of its own, since each has to end exactly at an edge
    // and all three are in use together.
    EdgeOfMemory memory;
    // A devnode header of 12 bytes that says so, at the end of accessible memory.
    auto* shortHeader = memory.As<DEV_BROADCAST_HDR>(sizeof(DEV_BROADCAST_HDR));
    *shortHeader = OtherHeader(DBT_DEVTYP_DEVNODE);
    // One that claims the size of a devnode record, with 12 bytes readable.
    EdgeOfMemory memory2;
    auto* cutHeader = memory2.As<DEV_BROADCAST_HDR>(sizeof(DEV_BROADCAST_HDR));
    *cutHeader = OtherHeader(DBT_DEVTYP_DEVNODE);
    // Claims 16 bytes where 12 are readable, so trusting the size field and reading the last
    // member would fault.
    cutHeader->dbch_size = sizeof(DEV_BROADCAST_DEVNODE);
    // Only its size and type readable.
    EdgeOfMemory memory3;
    // Two DWORDs, which are the first two members of the header. Even the header's third member
    // already lies beyond the edge.
    auto* typeOnly = memory3.As<DWORD>(8);
    typeOnly[0] = sizeof(DEV_BROADCAST_DEVNODE);
    typeOnly[1] = DBT_DEVTYP_DEVNODE;
    struct Case {
        const char* what;
        const void* lParam;
    };
    const Case cases[] = {
        {"lParam 1", reinterpret_cast<const void*>(1)},
        {"lParam 0xDEADBEEF", reinterpret_cast<const void*>(0xDEADBEEF)},
        {"lParam 0x80000000", reinterpret_cast<const void*>(0x80000000)},
        {"an inaccessible page", memory.Inaccessible()},
        {"a devnode header of 12 bytes, its size 12", shortHeader},
        {"a devnode header of 12 bytes, its size 16", cutHeader},
        {"8 readable bytes", typeOnly},
    };
    // Every record is tried both without a watched device and with one.
    const char* const watching[] = {nullptr, "Some camera"};
    for (const char* watched : watching) {
        CAPTURE((watched ? watched : "no watched device"));
        Notification notification(lib, Request(client.get(), watched));
        REQUIRE(notification.started() == Result(RES_OK));
        client.Clear();
        // Created after the start, so only faults during the broadcasts count, and destroyed
        // before the notification because it is declared later.
        LibraryFaults faults(lib.module());
        for (const Case& c : cases) {
            CAPTURE(c.what);
            CHECK(Broadcast(DBT_DEVICEARRIVAL, c.lParam) == 0);
            CHECK(Broadcast(DBT_DEVICEREMOVECOMPLETE, c.lParam) == 0);
            // Checked after every case and not once at the end, so that the captured text names
            // the record that caused a fault.
            CHECK(faults.count == 0);
        }
        PumpFor(3 * kDebounceMs);
        CHECK(client.received().empty());
        // The window goes on as before.
        Broadcast(DBT_DEVICEARRIVAL, &kDevnode);
        // The same kind of broadcast with a complete record gives a notification in both passes,
        // so the silence before it was not that of a dead window.
        CHECK(PumpUntil(client, 1, 5000));
        CHECK(faults.count == 0);
    }
}
