// The manager's counted opening and closing, the database's creation and
// deletion by the installation, and the cached version.
#include <vector>

#include <cstring>

#include "notify/dllmain_caller.h"
#include "qvtest.h"

namespace {

const std::string kRoot = kRootPath;
const std::string kInfo = kRoot + "\\Info";
const std::string kInterfaces = kInterfacesPath;
const std::string kDevices = kDevicesPath;

// A database as the installation leaves it, with one interface registered.
void WriteDatabase(DWORD version = DATABASE_VERSION) {
    SetDword(kInfo, "Version", version);
    // The subkey matters more than its value: an interface under Interfaces is what keeps
    // IMSG_END_INSTALL from deleting the database.
    SetDword(kInterfaces + "\\Cam", "MOCValue", 0x400);
    CreateKey(kDevices);
}

// Checks the result and hands back the number, so one line at the caller tests both. The 0xCC
// filling proves that a failing call writes 0 itself: the callers that expect RES_REGISTRY_ERROR
// compare with 0.
DWORD Version(Library& lib, Result expected) {
    DWORD version = 0xCCCCCCCC;
    CHECK(lib.Run(MSG_GET_VERSION, &version) == expected);
    return version;
}

}  // namespace

TEST_CASE("MSG_OPEN without a database fails and leaves the manager closed") {
    Library lib;
    CHECK(lib.Run(MSG_OPEN) == Result(RES_REGISTRY_ERROR));
    // Closing with nothing open is no error. The RES_NOT_OPEN that follows shows that neither the
    // failed opening nor this closing disturbed the count.
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    // The zeroed block names no interface and no device; RES_NOT_OPEN still comes back, since the
    // opening test is made ahead of any lookup.
    OpenInterfaceBlock block = {};
    CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_NOT_OPEN));
}

TEST_CASE("MSG_OPEN fails while Interfaces or Devices is missing, and opens once both exist") {
    struct Case {
        const char* missing;
        std::string key;
    };
    const Case cases[] = {{"Interfaces", kInterfaces}, {"Devices", kDevices}};
    for (const Case& c : cases) {
        CAPTURE(c.missing);
        DeleteDatabase();
        WriteDatabase();
        // Just one of the two keys goes. The root key stays, so the library loaded next can open
        // the database later without an installation.
        DeleteKeyTree(c.key);
        Library lib(false);
        CHECK(lib.Run(MSG_OPEN) == Result(RES_REGISTRY_ERROR));
        OpenInterfaceBlock block = {};
        // The failed MSG_OPEN must not be counted; otherwise this would get past the opening test,
        // and the single closing below would not be enough.
        CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_NOT_OPEN));
        CreateKey(c.key);
        // The same library tries again, so the failure above must have left nothing behind that
        // blocks a later opening.
        CHECK(lib.Run(MSG_OPEN) == Result(RES_OK));
        // One opening: the first close closes the manager.
        CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
        CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_NOT_OPEN));
    }
    DeleteDatabase();
}

TEST_CASE("openings are counted: only the last closing closes the manager") {
    DeleteDatabase();
    WriteDatabase();
    Library lib(false);
    OpenInterfaceBlock block = {};
    CHECK(lib.Run(MSG_OPEN) == Result(RES_OK));
    CHECK(lib.Run(MSG_OPEN) == Result(RES_OK));
    // An installation's opening goes into the same count as MSG_OPEN: it stands at 3 here, and
    // three MSG_CLOSE bring it to 0, whichever message made each opening.
    CHECK(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    // Still open: MSG_OPEN_INTERFACE gets past the opening test.
    CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) != Result(RES_NOT_OPEN));
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_NOT_OPEN));
    // A closing while closed changes nothing.
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    // Comes with the count already at 0, as the matching closing was made by MSG_CLOSE. It still
    // answers RES_OK and leaves the registered interface alone.
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    CHECK(KeyExists(kInterfaces + "\\Cam"));
    DeleteDatabase();
}

TEST_CASE("IMSG_BEGIN_INSTALL creates an empty database; IMSG_END_INSTALL deletes it again") {
    Library lib;
    CHECK(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    CHECK(KeyExists(kInfo));
    CHECK(KeyExists(kInterfaces));
    CHECK(KeyExists(kDevices));
    // The installation creates keys but no values, so a database can exist without a version or an
    // interface count.
    CHECK_FALSE(ValueExists(kInfo, "Version"));
    CHECK_FALSE(ValueExists(kInterfaces, "InterfacesCount"));
    // No version until the first interface registration writes one.
    CHECK(Version(lib, RES_REGISTRY_ERROR) == 0);
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    // The whole tree goes, Info and Devices with it, because Interfaces has no subkey.
    CHECK_FALSE(KeyExists(kRoot));
    // The context has no root key now: MSG_OPEN fails, a new installation creates anew.
    CHECK(lib.Run(MSG_OPEN) == Result(RES_REGISTRY_ERROR));
    CHECK(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    CHECK(KeyExists(kDevices));
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    CHECK_FALSE(KeyExists(kRoot));
}

TEST_CASE("IMSG_END_INSTALL keeps a database that has an interface") {
    Library lib;
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    // The key is made directly in the registry, not by a registration message. IMSG_END_INSTALL
    // therefore has to look at Interfaces itself, and a bare subkey without values is enough to
    // keep the database.
    CreateKey(kInterfaces + "\\Cam");
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    CHECK(KeyExists(kInterfaces + "\\Cam"));
    // After an installation that keeps the database, the library can open it again without being
    // reloaded.
    CHECK(lib.Run(MSG_OPEN) == Result(RES_OK));
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("IMSG_END_INSTALL that is not the last closing still deletes an empty database") {
    Library lib;
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    // Brings the count from 2 to 1. Deletion depends on Interfaces being empty, not on this being
    // the last closing.
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    CHECK_FALSE(KeyExists(kRoot));
    // Still open on keys of the deleted tree; the last closing is quiet.
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
}

TEST_CASE("IMSG_END_INSTALL without an opening changes nothing") {
    WriteDatabase();
    // Leaves an empty Interfaces key, just what an IMSG_END_INSTALL with an opening would delete;
    // here the missing opening is the one thing that keeps the database.
    DeleteKeyTree(kInterfaces + "\\Cam");
    Library lib(false);
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    CHECK(KeyExists(kInterfaces));
    DeleteDatabase();
}

TEST_CASE("IMSG_BEGIN_INSTALL opens an existing database without recreating it") {
    WriteDatabase();
    Library lib(false);
    CHECK(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    // Checked after the opening and again after the closing: the existing interface must survive
    // both steps.
    CHECK(KeyExists(kInterfaces + "\\Cam"));
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    CHECK(KeyExists(kInterfaces + "\\Cam"));
    DeleteDatabase();
}

TEST_CASE("MSG_GET_VERSION reads once and keeps the version for the life of the library") {
    // Written before the library is loaded; the value has to differ from 0x999 below, or a second
    // read could not be told from the cache.
    WriteDatabase(0x101);
    {
        Library lib(false);
        // Works without an opening.
        CHECK(Version(lib, RES_OK) == 0x101);
        // Not read again: a changed value and even a deleted database leave the cache.
        SetDword(kInfo, "Version", 0x999);
        CHECK(Version(lib, RES_OK) == 0x101);
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        // Removing the interface while the installation is open lets the closing below delete the
        // database through the library's own path.
        DeleteKeyTree(kInterfaces + "\\Cam");
        REQUIRE(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
        REQUIRE_FALSE(KeyExists(kRoot));
        CHECK(Version(lib, RES_OK) == 0x101);
        // The cached version and the openings are independent: the version is still answered while
        // opening fails for want of a database.
        CHECK(lib.Run(MSG_OPEN) == Result(RES_REGISTRY_ERROR));
    }
    // A fresh library reads anew, and without a database reports 0.
    Library lib(false);
    CHECK(Version(lib, RES_REGISTRY_ERROR) == 0);
}

TEST_CASE("a Version value shorter than 4 bytes is the number it holds; a longer or empty one cannot be read") {
    struct Case {
        const char* what;
        DWORD type;
        // Goes together with size, since the bytes may hold NULs and a string length would stop at
        // the first one.
        const char* bytes;
        DWORD size;
        Result expected;
        DWORD version;
    };
    // The bytes are little-endian and absent high bytes count as 0: 01 01 gives 0x101 and a single
    // 07 gives 7. The registry type plays no part, as the REG_SZ row shows. Six bytes fail
    // although the first four would read as 0x101, and a failure reports 0.
    const Case kCases[] = {
        {"2 bytes", REG_BINARY, "\x01\x01", 2, RES_OK, 0x101},
        {"3 bytes", REG_BINARY, "\x01\x01\x00", 3, RES_OK, 0x101},
        {"1 byte", REG_BINARY, "\x07", 1, RES_OK, 7},
        {"2 bytes stored as REG_DWORD", REG_DWORD, "\x01\x01", 2, RES_OK, 0x101},
        {"2 bytes stored as REG_SZ", REG_SZ, "\x01\x01", 2, RES_OK, 0x101},
        {"6 bytes", REG_BINARY, "\x01\x01\x00\x00\x00\x00", 6, RES_REGISTRY_ERROR, 0},
        {"no bytes", REG_BINARY, "", 0, RES_REGISTRY_ERROR, 0},
    };
    for (const Case& c : kCases) {
        const std::string what = c.what;
        CAPTURE(what);
        DeleteDatabase();
        CreateKey(kInterfaces);
        CreateKey(kDevices);
        SetBytes(kInfo, "Version", c.type, c.bytes, c.size);
        // Loaded anew for each row, because a version once read is kept for as long as the library
        // stays loaded.
        Library lib(false);
        CHECK(Version(lib, c.expected) == c.version);
    }
    DeleteDatabase();
}

TEST_CASE("a database made by another process after loading is seen only through an installation") {
    Library lib;
    WriteDatabase();
    // The library was loaded before the database existed, and MSG_OPEN does not look for the root
    // key again.
    CHECK(lib.Run(MSG_OPEN) == Result(RES_REGISTRY_ERROR));
    CHECK(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    // The database has an interface, so this closing keeps it, and the root key found by the
    // installation serves the MSG_OPEN that follows.
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    CHECK(lib.Run(MSG_OPEN) == Result(RES_OK));
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    DeleteDatabase();
}

namespace {

// One per thread: each thread counts its own failures, so no lock is needed, and the test reads
// them after the threads have ended.
struct OpenCloseWork {
    QvLensorEntryPointFn entry;
    HANDLE start;
    int rounds;
    int failures;
};

DWORD WINAPI OpenAndClose(void* argument) {
    auto* work = static_cast<OpenCloseWork*>(argument);
    // Holds the thread until all are created, so that the rounds overlap instead of running one
    // thread after another.
    WaitForSingleObject(work->start, INFINITE);
    for (int i = 0; i < work->rounds; ++i) {
        // Whether this opening is a first one depends on the other threads. With four of them the
        // count keeps passing between 0 and 1, where keys are opened and closed.
        if (work->entry(nullptr, MSG_OPEN, nullptr) != RES_OK) ++work->failures;
        if (work->entry(nullptr, MSG_CLOSE, nullptr) != RES_OK) ++work->failures;
    }
    return 0;
}

}  // namespace

TEST_CASE("first openings and last closings on several threads are kept apart") {
    WriteDatabase();
    Library lib(false);
    // A manual-reset event, so that one SetEvent releases all four threads; an auto-reset event
    // would release just one.
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Filled to its final size before any thread starts: the threads hold pointers to the
    // elements, which a growing vector would move.
    std::vector<OpenCloseWork> work(4, OpenCloseWork{lib.entry(), start, 2000, 0});
    std::vector<HANDLE> threads;
    for (auto& w : work) threads.push_back(CreateThread(nullptr, 0, OpenAndClose, &w, 0, nullptr));
    SetEvent(start);
    REQUIRE(WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 60000) == WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(start);
    for (const auto& w : work) CHECK(w.failures == 0);
    // Balanced: the manager is closed at the end.
    OpenInterfaceBlock block = {};
    CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_NOT_OPEN));
    DeleteDatabase();
}

namespace {

// The "Caller" interface on "Caller Cam", bound to the DllMain caller, whose
// entry function sends the manager messages while the loader holds its lock.
void WriteCallerDatabase() {
    WriteDatabase();
    // These are the values a registration writes from an InterfaceEntry: R1OValue its device name
    // offset, R2OValue its context offset and MOCValue its open command.
    SetDword(kInterfaces + "\\Caller", "R1OValue", 4);
    SetDword(kInterfaces + "\\Caller", "R2OValue", 260);
    SetDword(kInterfaces + "\\Caller", "MOCValue", 0x50);
    // A module is bound to a pair: the key of the interface lies under the key of the device.
    const std::string binding = kDevices + "\\Caller Cam\\Caller";
    SetDword(binding, "ModuleType", MODULE_TYPE_DLL);
    SetString(binding, "ModuleName", ProgramFolder() + kCallerFile);
    SetString(binding, "ModuleEP", kCallerEntryName);
}

std::string CallerResults() {
    // Zeroed, so that a variable that is not set gives an empty string.
    char results[1024] = {};
    GetEnvironmentVariableA(kCallerResults, results, sizeof results);
    return results;
}

}  // namespace

TEST_CASE("a module's DllMain that closes and opens the manager within MSG_OPEN_INTERFACE does not wait for itself") {
    struct Case {
        const char* what;
        const char* onAttach;
        const char* onDetach;
        std::string results;     // what the module's messages answered
        bool leftOpen;           // the module closed the application's opening for good
    };
    // onAttach and onDetach list messages separated by commas, and results lists their answers in
    // the order they were sent, attach first. In the first row "open" at attach and "close" at
    // detach answer 0 each, which makes "0,0". In the last row the close is refused with 5006 and
    // the open then succeeds.
    const Case cases[] = {
        {"an opening of its own at attach, closed at detach", "open", "close", "0,0", false},
        {"open and close at attach", "open,close", "", "0,0", false},
        {"the application's opening closed and made again at attach", "close,open", "", "0,0", false},
        {"the application's opening closed at attach", "close", "", "0", true},
        // The handle that the closing is unloading is still counted open then.
        {"the application's opening closed and made again at detach", "", "close,open", "5006,0", false},
    };
    DeleteDatabase();
    WriteCallerDatabase();
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Library lib(false);
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        // Both variables are set before the interface is opened, since loading the module runs its
        // DllMain.
        SetEnvironmentVariableA(kCallerOnAttach, c.onAttach);
        SetEnvironmentVariableA(kCallerOnDetach, c.onDetach);
        // Deletes the answers of the previous row, which would otherwise remain if this module
        // wrote none.
        SetEnvironmentVariableA(kCallerResults, nullptr);
        OpenInterfaceBlock block = {};
        std::strcpy(block.interfaceName, "Caller");
        std::strcpy(block.deviceName, "Caller Cam");
        const DWORD start = GetTickCount();
        CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_OK));
        // A last closing that waited for its own thread's opening gave up
        // only after 2 s, leaving the keys open.
        CHECK(GetTickCount() - start < 1000);
        // The module's close at attach took the count from 1 to 0, so the application's handle
        // outlives the opening it was made under.
        if (c.leftOpen) {
            // Left open across the last closing: it closes once the manager is open again.
            CHECK(lib.Run(block.handle, MSG_CLOSE_INTERFACE, nullptr) == Result(RES_NOT_OPEN));
            REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        }
        CHECK(lib.Run(block.handle, MSG_CLOSE_INTERFACE, nullptr) == Result(RES_OK));
        // Read after the interface is closed: the answers given at detach exist only once the
        // module has been unloaded.
        CHECK(CallerResults() == c.results);
        CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
        // The openings and closings of application and module must balance in each row; one
        // opening too many would get past this test.
        CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_NOT_OPEN));
    }
    // The variables belong to the process and would steer the next load of the caller module in a
    // later test.
    SetEnvironmentVariableA(kCallerOnAttach, nullptr);
    SetEnvironmentVariableA(kCallerOnDetach, nullptr);
    DeleteDatabase();
}
