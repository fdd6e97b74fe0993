// MSG_OPEN_INTERFACE and MSG_CLOSE_INTERFACE: which registrations open, what
// each failure answers, the module references a handle holds, the recognition
// of closed handles and the count of open handles.
#include <algorithm>
#include <cstring>
#include <vector>

#include "camera_ground.h"
#include "placed_files.h"

namespace {

// One row of the table of failing openings. `change` runs on a fresh Ground, so it edits the
// standard registrations, and `expected` is the exact code, not merely some failure.
struct OpenFailure {
    const char* what;
    void (*change)();           // made to the standard registrations before the opening
    const char* iface;
    const char* device;
    Result expected;
};

void NoChange() {}
void RemoveR2O() { DeleteInterfaceValue(kCamera, "R2OValue"); }
void RemoveMOC() { DeleteInterfaceValue(kCamera, "MOCValue"); }
// The first four bytes already hold 260, a usable offset, so the only thing wrong with the value
// is its length of 8 bytes. A reader that took the first four bytes and ignored the rest would
// open the interface and fail the row.
void WideR2O() {
    const DWORD wide[2] = {260, 0};
    // Binary: where Wine emulates Windows 9x, a REG_SZ is stored only up to its first NUL.
    SetBytes(InterfacePath(kCamera), "R2OValue", REG_BINARY, wide, sizeof(wide));
}
// The value exists but holds no bytes. This differs from RemoveMOC, where the lookup itself finds
// nothing; a reader that checks only whether the value is there would go on with an unset number.
void EmptyMOC() { SetBytes(InterfacePath(kCamera), "MOCValue", REG_BINARY, "", 0); }
void PlainTypeMissing() { DeleteModuleValue(kPlain, kCamera, "ModuleType"); }
void PlainType101() { RegisterModule(kPlain, kCamera, 0x101, FixturePath("plain_module.dll"), "SomethingElse"); }
void PlainNameMissing() { DeleteModuleValue(kPlain, kCamera, "ModuleName"); }
void PlainPathMissing() { RegisterModule(kPlain, kCamera, MODULE_TYPE_DLL, FixturePath("no_such_module.dll"), "SomethingElse"); }
void PlainEpMissing() { DeleteModuleValue(kPlain, kCamera, "ModuleEP"); }
// Gives a device a module under a different interface only. The module is looked up by device and
// interface together, so opening "Camera" on "Other Cam" has to fail although both names are
// registered.
void OtherInterfaceOnly() {
    RegisterInterface("Other", 4, 260, 0x60);
    RegisterModule("Other Cam", "Other", MODULE_TYPE_DLL, FixturePath("plain_module.dll"), "SomethingElse");
}

// Calls `visit` with every block in use of every heap of the process.
template <class Visit> void ForEachBusyHeapBlock(Visit visit) {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) visit(entry);
        HeapUnlock(heaps[i]);
    }
}

SIZE_T BusyHeapBytes() {
    SIZE_T busy = 0;
    ForEachBusyHeapBlock([&busy](const PROCESS_HEAP_ENTRY& entry) { busy += entry.cbData; });
    return busy;
}

// Whether the memory at `address` still holds an open handle: readable, and
// tagged "INT" where a handle holds its tag. Handles live in memory of the
// library's own, not on a heap; a released handle's slot is cleared, or its
// page is given back to the system.
bool HoldsOpenHandle(const void* address) {
    return !IsBadReadPtr(address, 8) && static_cast<const DWORD*>(address)[1] == 0x00544E49;
}

// How many of the pages that hold `addresses` are committed.
size_t CommittedPages(const std::vector<void*>& addresses) {
    std::vector<ULONG_PTR> pages;
    for (void* address : addresses) pages.push_back(reinterpret_cast<ULONG_PTR>(address) & ~ULONG_PTR(4095));
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    size_t committed = 0;
    for (ULONG_PTR page : pages) {
        MEMORY_BASIC_INFORMATION info = {};
        if (VirtualQuery(reinterpret_cast<void*>(page), &info, sizeof(info)) && info.State == MEM_COMMIT) ++committed;
    }
    return committed;
}

constexpr char kClosingCam[] = "Closing Cam";
constexpr char kDetachFaultCam[] = "Detach Fault Cam";

}  // namespace

TEST_CASE("an interface of a registered device opens to a handle that closes again") {
    Ground g;
    void* first = g.OpenOk();
    void* second = g.OpenOk("CAMERA", "cam 1");  // names are matched without regard to case
    CHECK(first != second);
    CHECK(g.Close(first) == Result(RES_OK));
    CHECK(g.Close(second) == Result(RES_OK));
    // RES_OK here also proves that both closings were counted off: with a handle still counted,
    // the last MSG_CLOSE answers RES_INTERFACES_OPEN.
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}

// Trouble with the interface's own values answers RES_REGISTRY_ERROR, trouble with the device or
// its module RES_MODULE_ERROR. The row with both names unknown fixes the order: the interface is
// looked up first, so its code wins.
TEST_CASE("an opening that fails answers its code, leaves a handle field of 0 and loads nothing") {
    const OpenFailure cases[] = {
        {"interface not registered", NoChange, "Lens", kCam1, RES_REGISTRY_ERROR},
        {"interface not registered, device unknown too", NoChange, "Lens", "Nobody", RES_REGISTRY_ERROR},
        {"interface without R2OValue", RemoveR2O, kCamera, kCam1, RES_REGISTRY_ERROR},
        {"interface without MOCValue", RemoveMOC, kCamera, kCam1, RES_REGISTRY_ERROR},
        {"R2OValue longer than 4 bytes", WideR2O, kCamera, kCam1, RES_REGISTRY_ERROR},
        {"MOCValue of no bytes", EmptyMOC, kCamera, kCam1, RES_REGISTRY_ERROR},
        {"empty interface name", NoChange, "", kCam1, RES_REGISTRY_ERROR},
        {"device not registered", NoChange, kCamera, "Nobody", RES_MODULE_ERROR},
        {"device without this interface", OtherInterfaceOnly, kCamera, "Other Cam", RES_MODULE_ERROR},
        {"empty device name", NoChange, kCamera, "", RES_MODULE_ERROR},
        {"ModuleType missing", PlainTypeMissing, kCamera, kPlain, RES_MODULE_ERROR},
        {"ModuleType 0x101", PlainType101, kCamera, kPlain, RES_MODULE_ERROR},
        {"ModuleName missing", PlainNameMissing, kCamera, kPlain, RES_MODULE_ERROR},
        {"module DLL that does not load", PlainPathMissing, kCamera, kPlain, RES_MODULE_ERROR},
        {"ModuleEP missing", PlainEpMissing, kCamera, kPlain, RES_MODULE_ERROR},
        {"ModuleEP not exported by the module", NoChange, kCamera, kPlain, RES_MODULE_ERROR},
    };
    for (const OpenFailure& c : cases) {
        const std::string what = c.what;
        CAPTURE(what);
        // Each row needs a Ground of its own. The row "device not registered" follows the one that
        // empties MOCValue, and can reach RES_MODULE_ERROR only if the standard registrations are
        // back in place.
        Ground g;
        c.change();
        void* handle = nullptr;
        CHECK(g.Open(c.iface, c.device, &handle) == c.expected);
        CHECK(handle == nullptr);
        // This matters most for the last row, where the DLL is there but lacks the entry point: by
        // then it may have been loaded, and the failed opening has to give that reference back.
        CHECK_FALSE(IsLoaded("plain_module.dll"));
        // Nothing was counted.
        CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
}

TEST_CASE("a module named without a folder is found by the platform's search rules") {
    Ground g;
    RegisterModule(kCam1, kCamera, MODULE_TYPE_DLL, "camera_module.dll", kCameraEntryName);
    CHECK(g.Close(g.OpenOk()) == Result(RES_OK));
}

TEST_CASE("a module named by a relative path is never loaded from the current directory") {
    PlacedFiles files;
    const std::string current = files.NewFolder();
    const std::string camera = FixturePath("camera_module.dll");
    // The same DLL is copied under names that tell the folders apart: qv_planted lies only below
    // the current directory, qv_beside only below the program's folder and qv_system only in the
    // system folder. An opening that succeeds therefore shows where the module was found. The
    // folder strings end in a backslash, as the names are simply appended.
    files.Place(camera, current + "qv_planted.dll");
    files.Place(camera, current + "qv_sub\\qv_planted.dll");
    files.Place(camera, ProgramFolder() + "qv_beside.dll");
    files.Place(camera, ProgramFolder() + "qv_sub\\qv_beside.dll");
    files.Place(camera, SystemFolder() + "qv_system.dll");
    struct Case {
        const char* what;
        const char* moduleName;
        std::string pathFirst;   // put before PATH's folders; empty: PATH as it is
        Result expected;
    };
    // A relative path with a folder part is taken from the program's folder.
    const Case kCases[] = {
        {"a bare name found only in the current directory", "qv_planted.dll", "", RES_MODULE_ERROR},
        {"the same without its extension", "qv_planted", "", RES_MODULE_ERROR},
        {"the current directory named by a dot", ".\\qv_planted.dll", "", RES_MODULE_ERROR},
        {"a folder of the current directory", "qv_sub\\qv_planted.dll", "", RES_MODULE_ERROR},
        {"the current directory on PATH as a dot", "qv_planted.dll", ".", RES_MODULE_ERROR},
        {"a relative folder on PATH", "qv_planted.dll", "qv_sub", RES_MODULE_ERROR},
        {"the current directory on PATH by its full path", "qv_planted.dll", current, RES_OK},
        {"a bare name beside the program", "qv_beside.dll", "", RES_OK},
        {"the same without its extension", "qv_beside", "", RES_OK},
        {"a bare name in the system folder", "qv_system.dll", "", RES_OK},
        {"a folder beside the program", "qv_sub\\qv_beside.dll", "", RES_OK},
        {"a full path", camera.c_str(), "", RES_OK},
    };
    for (const Case& c : kCases) {
        const std::string what = c.what;
        const std::string moduleName = c.moduleName;
        CAPTURE(what);
        CAPTURE(moduleName);
        Ground g;
        RegisterModule(kCam1, kCamera, MODULE_TYPE_DLL, c.moduleName, kCameraEntryName);
        CurrentDirectory inPlanted(current);
        // With no buffer the call returns the size including the final NUL, and the second call
        // returns the length without it. For a PATH of 4 characters that is 5, then 4. The resize
        // drops the NUL, which would otherwise stay inside the string. An absent PATH gives 0 both
        // times and an empty string.
        const DWORD pathSize = GetEnvironmentVariableA("PATH", nullptr, 0);
        std::string path(pathSize, '\0');
        path.resize(GetEnvironmentVariableA("PATH", &path[0], pathSize));
        EnvironmentVariable changedPath("PATH", c.pathFirst.empty() ? path : c.pathFirst + ";" + path);
        void* handle = nullptr;
        CHECK(g.Open(kCamera, kCam1, &handle) == c.expected);
        if (handle) CHECK(g.Close(handle) == Result(RES_OK));
        // The refusal alone does not settle it, because loading a DLL already runs its
        // initialisation. Both planted copies have the same base name, so one check covers the
        // current directory and its subfolder.
        if (c.expected != RES_OK) CHECK_FALSE(IsLoaded("qv_planted.dll"));
    }
}

TEST_CASE("MSG_OPEN_INTERFACE before the manager is open leaves the block untouched") {
    Library lib;
    OpenInterfaceBlock block;
    // Only a Library is made here and no MSG_OPEN is sent. The pattern fills the bytes after each
    // name and the handle field too, so even the zeroing of the handle that other failed openings
    // do would show in the comparison.
    std::memset(&block, 0x5A, sizeof(block));
    std::strcpy(block.interfaceName, kCamera);
    std::strcpy(block.deviceName, kCam1);
    OpenInterfaceBlock before = block;
    CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_NOT_OPEN));
    CHECK(std::memcmp(&block, &before, sizeof(block)) == 0);
}

TEST_CASE("a name field without a NUL is not read past its end") {
    Ground g;
    // An interface whose name is the 128 bytes of the field followed by the
    // device name: only a reading past the field could find it.
    const std::string longInterface = std::string(128, 'I') + kCam1;
    // A read that stops at the field's end gets nothing but 'I's, a name that is not registered. A
    // read that ran on into deviceName would arrive at exactly this registered name and open it,
    // so RES_REGISTRY_ERROR below is the proof that it stopped.
    RegisterInterface(longInterface, 4, 260, kCameraOpen);
    RegisterModule(kCam1, longInterface, MODULE_TYPE_DLL, FixturePath("camera_module.dll"), kCameraEntryName);
    OpenInterfaceBlock block = {};
    std::memset(block.interfaceName, 'I', sizeof(block.interfaceName));
    std::strcpy(block.deviceName, kCam1);
    CHECK(g.lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_REGISTRY_ERROR));
    CHECK(block.handle == nullptr);

    // A device name that fills its field, followed by a handle field without
    // a zero byte and then by inaccessible memory.
    EdgeOfMemory memory;
    OpenInterfaceBlock* edge = memory.As<OpenInterfaceBlock>();
    std::strcpy(edge->interfaceName, kCamera);
    std::memset(edge->deviceName, 'D', sizeof(edge->deviceName));
    // With no zero byte in the handle field, a string read of deviceName would find no end there
    // and would run on into the inaccessible page. The handle must still be cleared by the failed
    // opening, which the check below confirms.
    edge->handle = reinterpret_cast<void*>(0x77777777);
    CHECK(g.lib.Run(MSG_OPEN_INTERFACE, edge) == Result(RES_MODULE_ERROR));
    CHECK(edge->handle == nullptr);
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("device name, backslash and interface name open only when they fit in 259 characters") {
    Ground g;
    struct Case {
        size_t deviceLength;
        size_t interfaceLength;
        Result expected;
    };
    const Case cases[] = {
        {200, 58, RES_OK},              // 259 characters
        {200, 59, RES_MODULE_ERROR},    // 260
        {255, 127, RES_MODULE_ERROR},   // the longest names the registry and the fields take
        {131, 127, RES_OK},             // 259
    };
    // The backslash counts too: 200 + 1 + 58 is 259 and opens, 200 + 1 + 59 is 260 and does not.
    // The last row uses the same interface length as the refused one before it, so the sum decides
    // and not either name alone. The rows can share one Ground because each pair of lengths makes
    // its own registration.
    for (const Case& c : cases) {
        CAPTURE(c.deviceLength);
        CAPTURE(c.interfaceLength);
        const std::string device(c.deviceLength, 'd');
        const std::string iface(c.interfaceLength, 'i');
        RegisterInterface(iface, 4, 260, kCameraOpen);
        RegisterModule(device, iface, MODULE_TYPE_DLL, FixturePath("camera_module.dll"), kCameraEntryName);
        void* handle = nullptr;
        CHECK(g.Open(iface, device, &handle) == c.expected);
        CHECK((handle != nullptr) == (c.expected == Result(RES_OK)));
        if (handle) CHECK(g.Close(handle) == Result(RES_OK));
    }
}

TEST_CASE("each handle holds its own reference to the module DLL") {
    Ground g;
    REQUIRE_FALSE(IsLoaded("fault_module.dll"));
    void* first = g.OpenOk(kCamera, kFaultAv);
    void* second = g.OpenOk(kCamera, kFaultRaise);
    CHECK(IsLoaded("fault_module.dll"));
    CHECK(g.Close(first) == Result(RES_OK));
    // Windows counts a DLL's references per process: the two openings make 2, the first closing
    // leaves 1 and the second 0, which unloads it. If the handles shared one reference, this first
    // closing would unmap the code that `second` still calls.
    CHECK(IsLoaded("fault_module.dll"));
    CHECK(g.Send(second, 0x1, nullptr) == Result(RES_OK));  // answers its context, 0
    CHECK(g.Close(second) == Result(RES_OK));
    CHECK_FALSE(IsLoaded("fault_module.dll"));
}

TEST_CASE("MSG_CLOSE_INTERFACE refuses anything but an open handle and leaves the count") {
    Ground g;
    CameraModule camera;
    void* kept = g.OpenOk();
    void* closed = g.OpenOk();
    // This handle uses another DLL, so its closing unloads that module, while the module of
    // `closed` stays in memory through `kept`. The table below needs a closed handle of each sort.
    void* other = g.OpenOk(kCamera, kFaultAv);
    REQUIRE(g.Close(closed) == Result(RES_OK));
    REQUIRE(g.Close(other) == Result(RES_OK));
    REQUIRE_FALSE(IsLoaded("fault_module.dll"));

    EdgeOfMemory memory;
    DWORD* untagged = memory.As<DWORD>(64);
    untagged[1] = 0x12345678;
    // What a handle holds where it is read: a table pointer and the tag.
    DWORD* forged = memory.As<DWORD>(128);
    // The table pointer leads back into the same page, so following it does not fault, and the tag
    // is right as well. Looking at the memory cannot tell this from a handle; only a record of the
    // handles given out can.
    forged[0] = reinterpret_cast<DWORD>(forged + 8);
    forged[1] = 0x00544E49;
    struct Case {
        const char* what;
        void* handle;
    };
    const Case cases[] = {
        {"null", nullptr},
        {"unmapped memory", memory.Inaccessible()},
        {"readable memory without the tag", untagged},
        {"memory with the tag that was never a handle", forged},
        {"a handle closed already", closed},
        {"a handle closed already whose module is unloaded", other},
    };
    const DWORD callsBefore = camera.log().calls;
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CHECK(g.Close(c.handle) == Result(RES_INVALID_HANDLE));
    }
    CHECK(camera.log().calls == callsBefore);
    // One handle is still counted as open: the refusals took nothing off.
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_INTERFACES_OPEN));
    // The MSG_CLOSE above closed the manager in spite of its answer, and a handle can be closed
    // only while the manager is open. Without this MSG_OPEN the next line would get RES_NOT_OPEN.
    REQUIRE(g.lib.Run(MSG_OPEN) == Result(RES_OK));
    CHECK(g.Close(kept) == Result(RES_OK));
}

TEST_CASE("a closed handle answers RES_INVALID_HANDLE on both paths, its module untouched") {
    Ground g;
    CameraModule camera;
    void* handle = g.OpenOk();
    CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_OK));
    REQUIRE(g.Close(handle) == Result(RES_OK));
    CheckClosedHandle(g, camera, handle);

    // The same once the module has been unloaded with the handle.
    void* unloaded = g.OpenOk(kCamera, kFaultAv);
    REQUIRE(g.Close(unloaded) == Result(RES_OK));
    REQUIRE_FALSE(IsLoaded("fault_module.dll"));
    CHECK(g.Send(unloaded, 0x1, nullptr) == Result(RES_INVALID_HANDLE));
    CHECK(g.Close(unloaded) == Result(RES_INVALID_HANDLE));
}

TEST_CASE("MSG_CLOSE_INTERFACE ignores its parameter") {
    Ground g;
    EdgeOfMemory memory;
    // The parameter points to inaccessible memory, so reading or writing through it would fault
    // and the closing would not answer RES_OK.
    CHECK(g.Close(g.OpenOk(), memory.Inaccessible()) == Result(RES_OK));
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("the last MSG_CLOSE with a handle open answers RES_INTERFACES_OPEN; the handle lives on") {
    Ground g;
    CameraModule camera;
    camera.settings().result = 0x1234;
    void* handle = g.OpenOk();
    // Openings of the manager are counted. Ground has made one and this makes two, so the first
    // MSG_CLOSE goes from 2 to 1 and says nothing of the open handle; only the step from 1 to 0
    // reports it.
    CHECK(g.lib.Run(MSG_OPEN) == Result(RES_OK));
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));               // not the last closing
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_INTERFACES_OPEN));  // the last
    // Messages are still forwarded; closing needs an open manager.
    CHECK(g.Send(handle, 0x1, nullptr) == Result(0x1234));
    // The refusal must leave the handle whole, not half closed: the message after it still reaches
    // the module, and the closing after the next MSG_OPEN succeeds.
    CHECK(g.Close(handle) == Result(RES_NOT_OPEN));
    CHECK(g.Send(handle, 0x1, nullptr) == Result(0x1234));
    REQUIRE(g.lib.Run(MSG_OPEN) == Result(RES_OK));
    // The last closing set the count to 0; this closing leaves it there
    // rather than wrapping it.
    CHECK(g.Close(handle) == Result(RES_OK));
    CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_INVALID_HANDLE));
    // Had the count gone below 0 and wrapped, it would be a huge number now, and this closing
    // would answer RES_INTERFACES_OPEN.
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("two handles on one device: each is counted and closes on its own") {
    Ground g;
    void* first = g.OpenOk();
    void* second = g.OpenOk();
    REQUIRE(g.Close(first) == Result(RES_OK));
    CHECK(g.Send(second, 0x1, nullptr) == Result(RES_OK));
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_INTERFACES_OPEN));
    REQUIRE(g.lib.Run(MSG_OPEN) == Result(RES_OK));
    CHECK(g.Close(second) == Result(RES_OK));
}

namespace {

constexpr int kThreads = 8;
// 8 threads with 48 handles each have 384 handles open at the peak. The number of threads must
// stay within the 64 that WaitForMultipleObjects accepts.
constexpr int kHandlesPerThread = 48;

// What one thread did. A worker belongs to a single thread while that runs, and the main thread
// looks at it only after RunOnThreads has returned, so its members need no lock; only the Ground
// behind `ground` is shared.
struct Worker {
    Ground* ground;
    std::vector<void*> handles;
    int failures = 0;
    DWORD firstFailure = 0;
    bool keepLast = false;   // the worker of index 0 leaves its last handle open

    void Fail(DWORD code) {
        // The increment yields the old count, so only the first failure stores its code and later
        // ones, often mere consequences, do not overwrite it.
        if (failures++ == 0) firstFailure = code;
    }
};

DWORD WINAPI OpenMany(void* argument) {
    Worker& w = *static_cast<Worker*>(argument);
    for (int i = 0; i < kHandlesPerThread; ++i) {
        void* handle = nullptr;
        Result r = w.ground->Open(kCamera, kCam1, &handle);
        // A handle that did not open is left out of the list, so the size check fails too. An
        // answer of RES_OK with a null handle is counted with code 0, which is why the test checks
        // `failures` as well as `firstFailure`.
        if (r != Result(RES_OK) || !handle) { w.Fail(r.code); continue; }
        w.handles.push_back(handle);
        CameraOpenBlock block = {};
        r = w.ground->Send(handle, kCameraOpen, &block);
        if (r != Result(RES_OK)) w.Fail(r.code);
    }
    return 0;
}

DWORD WINAPI CloseMany(void* argument) {
    Worker& w = *static_cast<Worker*>(argument);
    const size_t keep = w.keepLast ? 1 : 0;
    // With 48 handles and one to keep, i ends at 46 and the handle at index 47 stays open. The sum
    // stands on the left because size() - keep would wrap to a huge number for an empty list.
    for (size_t i = 0; i + keep < w.handles.size(); ++i) {
        Result r = w.ground->Send(w.handles[i], 0x1, nullptr);
        if (r != Result(RES_OK)) w.Fail(r.code);
        r = w.ground->Close(w.handles[i]);
        if (r != Result(RES_OK)) w.Fail(r.code);
    }
    return 0;
}

// Runs the routine once per worker and returns only when every thread has ended. That makes it a
// barrier: the caller may then read the workers, and a following call starts from what this one
// left in them.
void RunOnThreads(LPTHREAD_START_ROUTINE routine, Worker* workers) {
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = CreateThread(nullptr, 0, routine, &workers[i], 0, nullptr);
        REQUIRE(threads[i] != nullptr);
    }
    REQUIRE(WaitForMultipleObjects(kThreads, threads, TRUE, 60000) == WAIT_OBJECT_0);
    for (HANDLE thread : threads) CloseHandle(thread);
}

}  // namespace

TEST_CASE("many threads opening and closing at once keep the count of open handles") {
    Ground g;
    CameraModule camera;
    // Round one: all handles but one closed on the threads; the last closing
    // of the manager must still see that one. Round two: that one closed on
    // the main thread; the last closing must see none.
    for (int round = 0; round < 2; ++round) {
        CAPTURE(round);
        Worker workers[kThreads];
        for (Worker& w : workers) w.ground = &g;
        workers[0].keepLast = true;
        // All threads finish opening before the first one closes, so the count is raced upwards
        // first and downwards afterwards. An update lost in either phase leaves a wrong total for
        // the MSG_CLOSE checks below.
        RunOnThreads(OpenMany, workers);
        RunOnThreads(CloseMany, workers);
        for (const Worker& w : workers) {
            CHECK(w.failures == 0);
            CHECK(w.firstFailure == 0);
            CHECK(w.handles.size() == static_cast<size_t>(kHandlesPerThread));
        }
        if (round == 0) {
            CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_INTERFACES_OPEN));
            REQUIRE(g.lib.Run(MSG_OPEN) == Result(RES_OK));
        }
        // In round one the last closing has already set the count to 0, and this closing leaves it
        // there. In round two it takes the count from 1 to 0, and the MSG_CLOSE after it confirms
        // that.
        CHECK(g.Close(workers[0].handles.back()) == Result(RES_OK));
        if (round == 1) CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
}

namespace {

// What the handles answer: the live ones reach the camera module (which
// answers kAnswer), the others are refused without a call of it.
constexpr DWORD kAnswer = 0x1234;

// Wrong answers are summed up instead of being checked handle by handle. A closed handle can add
// two to closedWrong, as both a message and a second closing are tried on it.
struct Answers {
    int liveWrong = 0;
    int closedWrong = 0;
};

// Sends a message to every `step`-th handle of each list and counts the wrong
// answers; the module must be called once for each live handle and never for
// a closed one.
Answers Check(Ground& g, CameraModule& camera, const std::vector<void*>& live, const std::vector<void*>& closed,
              size_t step) {
    Answers answers;
    size_t liveSent = 0;
    const DWORD callsBefore = camera.log().calls;
    // liveSent counts the messages really sent, which is the list's size divided by the step and
    // rounded up: 20000 handles with step 7 make 2858. `step` must not be 0, or the loop would not
    // advance.
    for (size_t i = 0; i < live.size(); i += step, ++liveSent)
        answers.liveWrong += g.Send(live[i], 0x1, nullptr) != Result(kAnswer);
    for (size_t i = 0; i < closed.size(); i += step) {
        answers.closedWrong += g.Send(closed[i], 0x1, nullptr) != Result(RES_INVALID_HANDLE);
        answers.closedWrong += g.Close(closed[i]) != Result(RES_INVALID_HANDLE);
    }
    CHECK(camera.log().calls - callsBefore == liveSent);
    return answers;
}

// The handles of `closed` whose addresses no live handle has taken again.
std::vector<void*> StillClosed(const std::vector<void*>& closed, const std::vector<void*>& live) {
    // A new handle may get the address of a closed one. That address is then valid again and
    // reaches the module, so expecting a refusal of it would be wrong. The live handles are sorted
    // in a copy, as binary_search needs them in order and the caller's list should keep its own.
    std::vector<void*> sorted(live);
    std::sort(sorted.begin(), sorted.end());
    std::vector<void*> still;
    for (void* handle : closed)
        if (!std::binary_search(sorted.begin(), sorted.end(), handle)) still.push_back(handle);
    return still;
}

}  // namespace

TEST_CASE("tens of thousands of handles are open at once, and each closing is recognised") {
    constexpr int kMany = 40000;
    Ground g;
    CameraModule camera;
    camera.settings().result = kAnswer;
    std::vector<void*> live;
    int refused = 0;
    for (int i = 0; i < kMany; ++i) {
        void* handle = nullptr;
        refused += g.Open(kCamera, kCam1, &handle) != Result(RES_OK);
        if (handle) live.push_back(handle);
    }
    CHECK(refused == 0);
    REQUIRE(live.size() == static_cast<size_t>(kMany));
    // Sorting brings equal addresses side by side, so adjacent_find reaching the end means that no
    // address was given to two open handles.
    std::vector<void*> distinct(live);
    std::sort(distinct.begin(), distinct.end());
    CHECK(std::adjacent_find(distinct.begin(), distinct.end()) == distinct.end());
    Answers all = Check(g, camera, live, {}, 1);
    CHECK(all.liveWrong == 0);

    // Every other handle closed: the rest still reach the module.
    std::vector<void*> kept, closed;
    int closeFailures = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        // Odd positions are closed and even ones kept, 20000 of each. Closed handles thus lie
        // among live ones throughout the opening order, and a closing that disturbed the record of
        // another handle would show in the checks below.
        if (i % 2) {
            closeFailures += g.Close(live[i]) != Result(RES_OK);
            closed.push_back(live[i]);
        } else {
            kept.push_back(live[i]);
        }
    }
    CHECK(closeFailures == 0);
    Answers half = Check(g, camera, kept, closed, 7);
    CHECK(half.liveWrong == 0);
    CHECK(half.closedWrong == 0);

    for (void* handle : kept) closeFailures += g.Close(handle) != Result(RES_OK);
    CHECK(closeFailures == 0);
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));  // none left open
}

TEST_CASE("after many openings and closings closed handles are refused and live ones reach their module") {
    Ground g;
    CameraModule camera;
    camera.settings().result = kAnswer;
    std::vector<void*> live, closed;
    // The fixed seed makes the same choices in each run, so a failure can be repeated as far as
    // the handles' addresses allow.
    DWORD seed = 0x20261223;
    int failures = 0;
    // Rounds that open a few thousand handles and close most of them again,
    // the survivors chosen at random, so that the registry sees every mix of
    // fill and history.
    for (int round = 0; round < 12; ++round) {
        CAPTURE(round);
        for (int i = 0; i < 2500; ++i) {
            void* handle = nullptr;
            failures += g.Open(kCamera, kCam1, &handle) != Result(RES_OK);
            if (handle) live.push_back(handle);
        }
        std::vector<void*> survivors;
        for (void* handle : live) {
            // A linear congruential step whose unsigned product wraps at 32 bits. The choice uses
            // bits 16 and 17, since the lowest bits of such a generator repeat after very few
            // steps. One handle in four survives on average, so the live ones settle near 833:
            // (833 + 2500) / 4 is about 833.
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 4 == 0) {
                survivors.push_back(handle);
            } else {
                failures += g.Close(handle) != Result(RES_OK);
                closed.push_back(handle);
            }
        }
        live.swap(survivors);
        // Addresses that are live again leave the list, and come back when their new handle is
        // closed. An address reused and closed within one round is listed twice, which only means
        // that it is checked twice.
        closed = StillClosed(closed, live);
        Answers answers = Check(g, camera, live, closed, 3);
        CHECK(answers.liveWrong == 0);
        CHECK(answers.closedWrong == 0);
    }
    CHECK(failures == 0);
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_INTERFACES_OPEN));
    REQUIRE(g.lib.Run(MSG_OPEN) == Result(RES_OK));
    for (void* handle : live) failures += g.Close(handle) != Result(RES_OK);
    CHECK(failures == 0);
    // No handle is live any more, so every handle in `live` counts as closed. With an empty live
    // list, Check also demands that the module is not called at all.
    Answers none = Check(g, camera, {}, StillClosed(live, {}), 1);
    CHECK(none.closedWrong == 0);
}

namespace {

// A thread that sends messages on one live handle until told to stop.
struct Sender {
    Ground* ground;
    void* handle;
    // One flag on the test's stack serves all senders. It is volatile so that each pass of the
    // loop reads it anew; the threads must have ended before the test leaves the scope that holds
    // it.
    volatile LONG* stop;
    DWORD sent = 0;
    DWORD wrong = 0;
};

DWORD WINAPI SendUntilStopped(void* argument) {
    Sender& s = *static_cast<Sender*>(argument);
    while (!*s.stop) {
        s.wrong += s.ground->Send(s.handle, 0x1, nullptr) != Result(kAnswer);
        ++s.sent;
    }
    return 0;
}

}  // namespace

TEST_CASE("messages on live handles are answered while other threads make the registry grow and shrink") {
    constexpr int kSenders = 4;
    constexpr int kHandlesPerRound = 12000;
    Ground g;
    CameraModule camera;
    camera.settings().result = kAnswer;
    volatile LONG stop = 0;
    Sender senders[kSenders];
    HANDLE threads[kSenders];
    for (int i = 0; i < kSenders; ++i) {
        senders[i].ground = &g;
        // The senders' handles are opened before the rounds begin and closed after them. Each one
        // therefore has to be found again through every change of size, while new handles come and
        // go around it.
        senders[i].handle = g.OpenOk();
        senders[i].stop = &stop;
        threads[i] = CreateThread(nullptr, 0, SendUntilStopped, &senders[i], 0, nullptr);
        REQUIRE(threads[i] != nullptr);
    }
    // Each round takes the registry through every size up to its largest, and
    // empties it again down to the senders' handles.
    int failures = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<void*> handles;
        for (int i = 0; i < kHandlesPerRound; ++i) {
            void* handle = nullptr;
            failures += g.Open(kCamera, kCam1, &handle) != Result(RES_OK);
            if (handle) handles.push_back(handle);
        }
        for (void* handle : handles) failures += g.Close(handle) != Result(RES_OK);
    }
    // The flag must be set before the wait, since the senders have no other way to end.
    InterlockedExchange(const_cast<LONG*>(&stop), 1);
    REQUIRE(WaitForMultipleObjects(kSenders, threads, TRUE, 60000) == WAIT_OBJECT_0);
    CHECK(failures == 0);
    for (int i = 0; i < kSenders; ++i) {
        CAPTURE(i);
        CloseHandle(threads[i]);
        // Without at least one message sent, a count of 0 wrong answers would prove nothing.
        CHECK(senders[i].sent > 0);
        CHECK(senders[i].wrong == 0);
        // The handle is closed only now that its thread has ended, so no message can be under way
        // on it during the closing.
        CHECK(g.Close(senders[i].handle) == Result(RES_OK));
    }
}

TEST_CASE("a module that closes its own handle inside a message of it stays loaded until the message returns") {
    struct Case {
        const char* what;
        DWORD message;
        DWORD faultAfterClose;
        Result answer;
    };
    const Case kCases[] = {
        {"an ordinary message", kCloseSelf, 0, kClosingAnswer},
        {"the open command", kCameraOpen, 0, RES_OK},
        {"a message sent inside another message of the handle", kCloseSelfNested, 0, kClosingAnswer},
        {"an ordinary message that faults after the close", kCloseSelf, 1, RES_MODULE_EXCEPTION},
    };
    for (const Case& c : kCases) {
        CAPTURE(c.what);
        Ground g;
        RegisterModule(kClosingCam, kCamera, MODULE_TYPE_DLL, FixturePath("closing_module.dll"), "ClosingEntry");
        void* handle = g.OpenOk(kCamera, kClosingCam);
        ClosingBlock block = {};
        block.handle = handle;
        block.faultAfterClose = c.faultAfterClose;
        CHECK(g.Send(handle, c.message, &block) == c.answer);
        // The close answered RES_OK, and the handle was dead at once.
        CHECK(Result(block.closeResult) == Result(RES_OK));
        CHECK(Result(block.messageAfterClose) == Result(RES_INVALID_HANDLE));
        CHECK(Result(block.secondClose) == Result(RES_INVALID_HANDLE));
        CHECK(block.ranAfterClose == 1);
        if (c.message == kCloseSelfNested) {
            CHECK(Result(block.nestedResult) == Result(kClosingAnswer));
            CHECK(block.ranAfterNested == 1);
        }
        // Released on the way out: nothing loaded, nothing counted.
        CHECK_FALSE(IsLoaded("closing_module.dll"));
        CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_INVALID_HANDLE));
        CHECK(g.Close(handle) == Result(RES_INVALID_HANDLE));
        CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
}

TEST_CASE("a module that faults as it is released gives back the handle's memory and its count") {
    Ground g;
    RegisterModule(kDetachFaultCam, kCamera, MODULE_TYPE_DLL, FixturePath("detach_fault_module.dll"), kCameraEntryName);
    std::vector<void*> released;
    auto round = [&g, &released] {
        void* handle = g.OpenOk(kCamera, kDetachFaultCam);
        released.push_back(handle);
        CHECK(HoldsOpenHandle(handle));
        CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_OK));
        // The fault is the module's; where the platform's loader catches it
        // itself (Wine's does), the release answers RES_OK.
        const Result closed = g.Close(handle);
        CHECK((closed == Result(RES_OK) || closed == Result(RES_INVALID_HANDLE)));
        CHECK_FALSE(HoldsOpenHandle(handle));
        CHECK_FALSE(IsLoaded("detach_fault_module.dll"));
        CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_INVALID_HANDLE));
        CHECK(g.Close(handle) == Result(RES_INVALID_HANDLE));
    };
    round();
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));  // no handle counted as open
    REQUIRE(g.lib.Run(MSG_OPEN) == Result(RES_OK));
    // Many rounds keep no handle: a handle is some 300 bytes, and Wine's
    // loader itself keeps 128 bytes for each unload whose detach faulted.
    const SIZE_T before = BusyHeapBytes();
    constexpr int kRounds = 32;
    for (int i = 0; i < kRounds; ++i) round();
    CHECK(BusyHeapBytes() < before + kRounds * 256);
    // Their memory went back too: of the pages that held them, at most the
    // one that handles are being made from is still committed.
    CHECK(CommittedPages(released) <= 1);
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
    // Other handles open and close as before.
    REQUIRE(g.lib.Run(MSG_OPEN) == Result(RES_OK));
    void* other = g.OpenOk();
    CHECK(g.Close(other) == Result(RES_OK));
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}
