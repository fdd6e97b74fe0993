// Blocks that are no blocks: null, wild addresses and a page that cannot be
// accessed, for every message that takes a block, and blocks that go away
// while their message runs. Each answers RES_INVALID_PARAMETER; no fault
// reaches the host, whose own guard stands around every call; the database
// is unchanged; and nothing stays held: the last closing that follows
// returns at once (it waits 2 s for an operation that still holds the keys)
// and closes the keys.
#include <cstdio>

#include "db_check.h"
#include "host_guard.h"
#include "hostile_blocks.h"

namespace {

// A last closing that returns within this did not wait for a key user.
constexpr DWORD kAtOnceMs = 1000;

// The handles of this process, where the system counts them: Windows XP and
// later do; Wine answers 0.
bool HandleCount(DWORD* count) {
    using Query = BOOL(WINAPI*)(HANDLE, DWORD*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetProcessHandleCount")));
    return query && query(GetCurrentProcess(), count) && *count != 0;
}

// Checks that the last closing returns at once, RES_OK, and that it closed
// the keys of the opening: the process holds as many handles as before it.
void CheckLastClosing(Library& lib, DWORD closing, bool countsHandles, DWORD handlesBefore, Caller caller = {}) {
    QV_CALLED_FROM(caller);
    const DWORD start = GetTickCount();
    const Result closed = closing == MSG_CLOSE ? lib.Run(MSG_CLOSE) : lib.Install(IMSG_END_INSTALL);
    const DWORD elapsed = GetTickCount() - start;
    CHECK(closed == Result(RES_OK));
    CHECK_MESSAGE(elapsed < kAtOnceMs, "the last closing waited " << elapsed << " ms for a user of the keys");
    DWORD handlesAfter = 0;
    if (countsHandles && HandleCount(&handlesAfter)) CHECK_MESSAGE(handlesAfter == handlesBefore, "keys left open");
}

struct Message {
    const char* name;
    DWORD code;
};

const Message kBlockMessages[] = {
    {"MSG_GET_VERSION", MSG_GET_VERSION},
    {"MSG_GET_RESERVED", MSG_GET_RESERVED},
    {"MSG_OPEN_INTERFACE", MSG_OPEN_INTERFACE},
    {"MSG_ENUM_DEVICES", MSG_ENUM_DEVICES},
    {"MSG_GET_DEVICE_COUNT", MSG_GET_DEVICE_COUNT},
    {"MSG_START_NOTIFICATION", MSG_START_NOTIFICATION},
    {"MSG_GET_DEVICE_STATUS", MSG_GET_DEVICE_STATUS},
    {"MSG_GET_STATUS_COUNT", MSG_GET_STATUS_COUNT},
    {"MSG_ENUM_DEVICE_STATUS", MSG_ENUM_DEVICE_STATUS},
    {"IMSG_REGISTER_INTERFACES", IMSG_REGISTER_INTERFACES},
    {"IMSG_UNREGISTER_INTERFACES", IMSG_UNREGISTER_INTERFACES},
    {"IMSG_REGISTER_DEVICE", IMSG_REGISTER_DEVICE},
    {"IMSG_UNREGISTER_DEVICE", IMSG_UNREGISTER_DEVICE},
};

// The database of LayGround, left by a finished installation: an
// application's opening (MSG_OPEN) is then the only one.
void LayInstalledGround() {
    Library lib;
    LayGround(lib);
    REQUIRE(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
}

constexpr char kPlugInFile[] = "rel_protecting_plugin.dll";
constexpr char kProtectVariable[] = "QV_PROTECT_PAGE";
constexpr char kGuardedDevice[] = "Guarded Cam";

}  // namespace

TEST_CASE("a null, wild or inaccessible block answers RES_INVALID_PARAMETER for every message that takes one") {
    EdgeOfMemory memory;
    struct Pointer {
        const char* what;
        void* address;
    };
    std::vector<Pointer> pointers = {
        {"NULL", nullptr},
        {"0x1", reinterpret_cast<void*>(0x1)},
        {"0xDEADBEEF", reinterpret_cast<void*>(0xDEADBEEF)},
        {"0x80000000", reinterpret_cast<void*>(0x80000000)},
        {"0xFFFFFFF0", reinterpret_cast<void*>(0xFFFFFFF0)},
    };
    if (ReadsOfInaccessiblePagesFault())
        pointers.push_back({"a no-access page", memory.Inaccessible()});
    else
        MESSAGE("an inaccessible page can be read where Wine emulates Windows 9x: that row is left out");

    DWORD cases = 0, faultsReachingHost = 0, wrongResults = 0, changedDatabases = 0, slowClosings = 0;
    for (const Message& m : kBlockMessages) {
        for (const Pointer& p : pointers) {
            const std::string message = m.name, pointer = p.what;
            CAPTURE(message);
            CAPTURE(pointer);
            Library lib;
            LayGround(lib);
            const Snapshot before = TakeSnapshot();
            const Result result = CallUnderHostGuard(lib, m.code, p.address);
            ++cases;
            if (result == Result(kFaultReachedHost)) ++faultsReachingHost;
            if (result != Result(RES_INVALID_PARAMETER)) ++wrongResults;
            CHECK(result == Result(RES_INVALID_PARAMETER));
            const std::vector<std::string> changes = Differences(before, TakeSnapshot());
            for (const std::string& line : changes) FAIL_CHECK(line);
            if (!changes.empty()) ++changedDatabases;
            for (const std::string& problem : DatabaseInconsistencies()) FAIL_CHECK(problem);
            const DWORD start = GetTickCount();
            CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
            const DWORD elapsed = GetTickCount() - start;
            CHECK_MESSAGE(elapsed < kAtOnceMs, "the last closing waited " << elapsed << " ms for a user of the keys");
            if (elapsed >= kAtOnceMs) ++slowClosings;
        }
    }
    std::printf("bad pointers: %lu cases, %lu faults that reached the host, %lu unexpected results, "
                "%lu changed databases, %lu last closings that waited for a key user\n",
                cases, faultsReachingHost, wrongResults, changedDatabases, slowClosings);
    std::fflush(stdout);
}

TEST_CASE("a call with a bad block under the host's own guard leaves no key user held") {
    LayInstalledGround();
    EdgeOfMemory memory;
    // The lists and the status query use the keys of the manager's opening.
    for (const DWORD message : {MSG_ENUM_DEVICES, MSG_ENUM_DEVICE_STATUS, MSG_GET_DEVICE_COUNT, MSG_GET_DEVICE_STATUS}) {
        CAPTURE(message);
        Library lib(false);
        DWORD handlesBefore = 0;
        const bool countsHandles = HandleCount(&handlesBefore);
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        CHECK(CallUnderHostGuard(lib, message, memory.Inaccessible()) == Result(RES_INVALID_PARAMETER));
        CheckLastClosing(lib, MSG_CLOSE, countsHandles, handlesBefore);
    }
}

TEST_CASE("a block that goes away while its message runs answers RES_INVALID_PARAMETER and leaves nothing held") {
    // A device whose status plug-in makes the caller's block inaccessible
    // while the manager asks it.
    {
        Library lib;
        LayGround(lib);
        const Bytes device = DeviceBlock(ByNameDraft(kGuardedDevice, {{"Capture"}}, INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN,
                                                    ProgramFolder() + kPlugInFile));
        REQUIRE(lib.Install(IMSG_REGISTER_DEVICE, const_cast<BYTE*>(device.data())) == Result(RES_OK));
        // Only the guarded device is listed.
        Bytes unregistration = UnregistrationBlock(DATABASE_VERSION, "", "", kCamera);
        REQUIRE(lib.Install(IMSG_UNREGISTER_DEVICE, unregistration.data()) == Result(RES_OK));
        REQUIRE(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    }
    struct Case {
        const char* what;
        DWORD message;
        Bytes block;
    };
    Bytes record(sizeof(DeviceStatusRecord), 0);
    PutField(record.data(), QV_DEVICE_NAME_LEN, kGuardedDevice);
    Bytes list(DEVICE_STATUS_LIST_BLOCK_SIZE(1), 0);
    Put(list, 0, DWORD(1));
    const Case cases[] = {
        {"MSG_GET_DEVICE_STATUS", MSG_GET_DEVICE_STATUS, record},
        {"MSG_ENUM_DEVICE_STATUS", MSG_ENUM_DEVICE_STATUS, list},
    };
    for (const Case& c : cases) {
        const std::string message = c.what;
        CAPTURE(message);
        Library lib(false);
        EdgeOfMemory memory;
        void* block = AtEdge(memory, c.block);
        char page[16];
        std::snprintf(page, sizeof(page), "%lx", reinterpret_cast<unsigned long>(memory.At(EdgeOfMemory::kPage)));
        DWORD handlesBefore = 0;
        const bool countsHandles = HandleCount(&handlesBefore);
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        SetEnvironmentVariableA(kProtectVariable, page);
        const Result result = CallUnderHostGuard(lib, c.message, block);
        SetEnvironmentVariableA(kProtectVariable, nullptr);
        CHECK(result == Result(RES_INVALID_PARAMETER));
        CHECK_MESSAGE(GetModuleHandleA(kPlugInFile) == nullptr, "the plug-in stayed loaded");
        CheckLastClosing(lib, MSG_CLOSE, countsHandles, handlesBefore);
    }
}
