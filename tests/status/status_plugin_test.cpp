// Device status from status plug-ins: which plug-ins are asked, what their
// answers (and failures, and faults) make of the status, and that every
// plug-in is released before the query returns. No Plug and Play device
// carries these devices' names, so a device whose plug-in does not answer is
// not found by the single query and listed as absent.
#include <cstring>

#include "placed_files.h"
#include "status_ground.h"

namespace {

// Any non-zero value serves here: it keeps a status taken from a plug-in apart from the 0 that
// stands for an absent device.
constexpr DWORD kReported = 0x1234;

// One row gives the PlugIn value and what both queries must make of it. The two statuses are kept
// apart because the single query and the list can differ for the same plug-in.
struct PlugInCase {
    const char* what;
    std::string plugIn;       // fixture kind, a path, or "" for no PlugIn value
    DWORD faultOn;            // for the faulting plug-in
    Result singleResult;      // MSG_GET_DEVICE_STATUS
    DWORD singleStatus;
    DWORD listedStatus;       // MSG_ENUM_DEVICE_STATUS
    // Counted for one query; the test runs two, so it compares the plug-in's counter with twice
    // this number.
    DWORD statusCalls;        // PMSG_QUERY_STATUS calls per query
};

// The failing_status row is the one where the queries differ. That plug-in writes 0x1234 into the
// record and then returns 1: the single query discards the value and answers 0 with "not found",
// while the list keeps 0x1234 in its record.
const PlugInCase kPlugInCases[] = {
    {"a plug-in that reports status", "reporter", 0, RES_OK, kReported, kReported, 1},
    {"a plug-in that fails the status query", "failing_status", 0, RES_DEVICE_NOT_FOUND, 0, kReported, 1},
    {"a plug-in whose caps declare no status", "no_status", 0, RES_DEVICE_NOT_FOUND, 0, 0, 0},
    {"a plug-in that fails the caps query", "failing_caps", 0, RES_DEVICE_NOT_FOUND, 0, 0, 0},
    {"a DLL without the entry point", "no_export", 0, RES_DEVICE_NOT_FOUND, 0, 0, 0},
    {"a plug-in that faults in the caps query", "faulting", PMSG_QUERY_CAPS, RES_DEVICE_NOT_FOUND, 0, 0, 0},
    {"a plug-in that faults in the status query", "faulting", PMSG_QUERY_STATUS, RES_DEVICE_NOT_FOUND, 0, 0, 1},
    {"a path that names no DLL", "C:\\nowhere\\missing.dll", 0, RES_DEVICE_NOT_FOUND, 0, 0, 0},
    {"no PlugIn value", "", 0, RES_DEVICE_NOT_FOUND, 0, 0, 0},
};

// Fills the record with 0xCC before setting the name, so status starts as 0xCCCCCCCC. A status of
// 0 after a query was therefore written by the library and is not just left over. The name must
// fit deviceName with its NUL, as strcpy does not check.
DeviceStatusRecord Named(const char* name) {
    DeviceStatusRecord record;
    memset(&record, 0xCC, sizeof(record));
    strcpy(record.deviceName, name);
    return record;
}

}  // namespace

TEST_CASE("each kind of plug-in in both status queries") {
    for (const PlugInCase& c : kPlugInCases) {
        const std::string what = c.what;
        CAPTURE(what);
        // The call counts checked below are exact, and "faulting" has two rows, so each row has to
        // start with its counters at zero.
        StatusDatabase database;
        AddDevice("Cam", c.plugIn);
        // Set for rows whose plug-in is not asked as well, so that a 0 from those shows the
        // configured value did not reach the record.
        SetPlugInStatus("Cam", kReported);
        SetPlugInConfig("FaultOn", c.faultOn);
        Library lib(false);
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));

        DeviceStatusRecord single = Named("Cam");
        CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == c.singleResult);
        CHECK(single.status == c.singleStatus);
        CHECK(std::string(single.deviceName) == "Cam");

        // Room for two records with one device registered: the spare slot shows whether the list
        // writes past what it reports.
        StatusListBuffer list(2);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
        REQUIRE(list.block()->count == 1);
        CHECK(std::string(list.record(0).deviceName) == "Cam");
        CHECK(list.record(0).status == c.listedStatus);
        CHECK(list.untouched(1));

        // A backslash marks the row that holds a path, and the empty string the row without a
        // PlugIn value. Neither has a fixture DLL whose calls or loading could be looked up.
        const bool isFixture = c.plugIn.find('\\') == std::string::npos && !c.plugIn.empty();
        if (isFixture && c.plugIn != "no_export") {
            // One caps call for each of the two queries. The fixture counts a call before it
            // faults or fails, so those rows reach 2 as well. The no_export DLL is left out
            // because it has no code that counts.
            CHECK(PlugInCalls(c.plugIn, "caps") == 2);
            CHECK(PlugInCalls(c.plugIn, "status") == 2 * c.statusCalls);
        }
        // Checked before MSG_CLOSE, so a DLL that was released only on closing would fail here.
        if (isFixture) CHECK_FALSE(PlugInLoaded(c.plugIn));
        CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
}

// The fixture looks its status up by the name in the record it is handed. Registry value names
// ignore case too, so the lookup works with either spelling.
TEST_CASE("a name given in other case finds the device's plug-in, whose value is delivered unchanged") {
    StatusDatabase database;
    AddDevice("Camera One", "reporter");
    SetPlugInStatus("camera one", 0xFFFFFFFF);
    Library lib(false);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    // The device key is found without regard to case.
    DeviceStatusRecord single = Named("camera one");
    CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_OK));
    // All bits set could be mistaken for an error marker; it has to come back as an ordinary
    // status.
    CHECK(single.status == 0xFFFFFFFF);
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("a PlugIn value stored without its NUL names the same DLL") {
    StatusDatabase database;
    const std::string path = PlugInPath("reporter");
    AddDevice("Cam");
    // size() leaves out the terminating NUL, so the stored bytes end with the last letter of the
    // path. The registry returns them just as stored, and a reader that relied on a NUL would run
    // on into whatever follows in its buffer.
    SetStringBytes(DevicePath("Cam"), "PlugIn", path.data(), static_cast<DWORD>(path.size()));
    SetPlugInStatus("Cam", 7);
    Library lib(false);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    DeviceStatusRecord single = Named("Cam");
    CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_OK));
    CHECK(single.status == 7);
    CHECK_FALSE(PlugInLoaded("reporter"));
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("a plug-in named by a relative path is never loaded from the current directory") {
    PlacedFiles files;
    // The file names are appended directly, so the folder must come with its trailing backslash.
    const std::string current = files.NewFolder();
    files.Place(PlugInPath("reporter"), current + "qv_planted_plugin.dll");
    files.Place(PlugInPath("reporter"), current + "qv_sub\\qv_planted_plugin.dll");
    // The two places a bare name may be found in: the program's own folder and the system folder.
    // Each DLL has a name of its own, so a row can succeed through one place only.
    files.Place(PlugInPath("reporter"), ProgramFolder() + "qv_beside_plugin.dll");
    files.Place(PlugInPath("reporter"), SystemFolder() + "qv_system_plugin.dll");
    struct Case {
        const char* plugIn;
        bool consulted;
    };
    // The planted copies are tried with and without the extension, with a leading dot and through
    // a subfolder. The last row leaves out ".dll" to show that a name without it still finds the
    // file in the system folder.
    const Case kCases[] = {
        {"qv_planted_plugin.dll", false},
        {"qv_planted_plugin", false},
        {".\\qv_planted_plugin.dll", false},
        {"qv_sub\\qv_planted_plugin.dll", false},
        {"qv_beside_plugin.dll", true},
        {"qv_system_plugin", true},
    };
    for (const Case& c : kCases) {
        const std::string plugIn = c.plugIn;
        CAPTURE(plugIn);
        StatusDatabase database;
        AddDevice("Cam");
        // Written as it stands, so that the library receives the relative name and not the full
        // path of a fixture.
        SetString(DevicePath("Cam"), "PlugIn", c.plugIn);
        SetPlugInStatus("Cam", kReported);
        Library lib(false);
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        // In force for both queries, so a load that searched the current directory would find the
        // planted copy.
        CurrentDirectory inPlanted(current);
        DeviceStatusRecord single = Named("Cam");
        CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == (c.consulted ? RES_OK : RES_DEVICE_NOT_FOUND));
        CHECK(single.status == (c.consulted ? kReported : 0));
        StatusListBuffer list(1);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
        CHECK(list.record(0).status == (c.consulted ? kReported : 0));
        // Every copy is the reporter DLL, whose counter name is compiled in, so a planted copy
        // would count under "reporter" whatever its file is called. The 2 is one caps call for
        // each query.
        CHECK(PlugInCalls("reporter", "caps") == (c.consulted ? 2u : 0u));
        CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
}

TEST_CASE("without MSG_OPEN the single query consults no plug-in, the list does") {
    StatusDatabase database;
    AddDevice("Cam", "reporter");
    SetPlugInStatus("Cam", 5);
    Library lib(false);
    DeviceStatusRecord single = Named("Cam");
    CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_DEVICE_NOT_FOUND));
    CHECK(single.status == 0);
    // Read before the list runs, so the single call counted at the end belongs to the list.
    CHECK(PlugInCalls("reporter", "caps") == 0);

    StatusListBuffer list(1);
    CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
    REQUIRE(list.block()->count == 1);
    CHECK(list.record(0).status == 5);
    CHECK(PlugInCalls("reporter", "caps") == 1);
    CHECK_FALSE(PlugInLoaded("reporter"));
}

TEST_CASE("the status list: capacities, the registry's order, slots beyond untouched") {
    // Mixed case and out of alphabetical order, so that a list in creation order does not pass for
    // one in the registry's order.
    const char* const kDevices[] = {"Delta", "alpha", "Charlie", "bravo", "Echo"};
    const DWORD n = 5;
    struct Case {
        DWORD capacity;
        Result expected;
        DWORD listed;
    };
    // With five devices the capacities are 0, 4, 5 and 6. A capacity of 4 gives four records and
    // RES_MORE_DATA; 5 is an exact fit and must already be RES_OK.
    const Case kCases[] = {{0, RES_MORE_DATA, 0}, {n - 1, RES_MORE_DATA, n - 1}, {n, RES_OK, n}, {n + 1, RES_OK, n}};
    for (bool open : {true, false}) {
        for (const Case& c : kCases) {
            CAPTURE(open);
            CAPTURE(c.capacity);
            StatusDatabase database;
            // The devices get 100 to 104, one value each, so a status placed in another device's
            // record is noticed.
            DWORD value = 100;
            for (const char* name : kDevices) {
                AddDevice(name, "reporter");
                SetPlugInStatus(name, value++);
            }
            const std::vector<std::string> order = RegisteredNames();
            REQUIRE(order.size() == n);
            Library lib(false);
            if (open) REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
            StatusListBuffer list(c.capacity);
            CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == c.expected);
            REQUIRE(list.block()->count == c.listed);
            for (DWORD i = 0; i < c.listed; ++i) {
                CHECK(std::string(list.record(i).deviceName) == order[i]);
                // Looked up by name, since the position in the list does not follow the order in
                // which the values were given out.
                DWORD expected = 0;
                GetDword("Software\\QvLensorTest\\PlugInStatus", order[i].c_str(), &expected);
                CHECK(list.record(i).status == expected);
            }
            // Goes one slot beyond the capacity: with capacity 4 it checks slot 4, with capacity 6
            // slots 5 and 6, and with capacity 0 slot 0.
            for (DWORD i = c.listed; i < c.capacity + 1; ++i) CHECK(list.untouched(i));
            // Only the listed devices' plug-ins are loaded, each once, and all released.
            CHECK(PlugInCalls("reporter", "caps") == c.listed);
            CHECK(PlugInCalls("reporter", "status") == c.listed);
            CHECK_FALSE(PlugInLoaded("reporter"));
        }
    }
}

TEST_CASE("the status list without devices, and without a database") {
    {
        // An empty database is a complete answer with no records, unlike the missing one below,
        // which is an error.
        StatusDatabase database;
        Library lib(false);
        StatusListBuffer list(3);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
        CHECK(list.block()->count == 0);
        CHECK(list.untouched(0));
    }
    {
        Library lib;
        StatusListBuffer list(3);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_REGISTRY_ERROR));
        // count carries the capacity in and the number of records out. On this failure it still
        // holds the 3 passed in, so a caller must look at the result before reading records.
        CHECK(list.block()->count == 3);
        CHECK(list.untouched(0));
        // The single query does not tell a missing database from an unknown device, and still sets
        // the status to 0.
        DeviceStatusRecord single = Named("Cam");
        CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_DEVICE_NOT_FOUND));
        CHECK(single.status == 0);
    }
}

TEST_CASE("a status list whose Devices key is deleted under it ends and says so") {
    // The first device's plug-in deletes the Devices key while the list is
    // being read, as a setup program removing the database would: every
    // further index fails.
    for (bool open : {true, false}) {
        CAPTURE(open);
        StatusDatabase database;
        for (const char* name : {"A", "B", "C", "D"}) {
            AddDevice(name, "reporter");
            SetPlugInStatus(name, 9);
        }
        // The deletion happens inside A's caps call, before its status call. A still answers 9
        // because the fixture's own settings lie under a different key.
        SetPlugInConfig("DeleteOnCaps", 1);
        Library lib(false);
        if (open) REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        StatusListBuffer list(4);
        // An error and not RES_OK, so that the caller does not take the one record for the whole
        // list.
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_REGISTRY_ERROR));
        // The records listed before the deletion are still answered.
        REQUIRE(list.block()->count == 1);
        CHECK(std::string(list.record(0).deviceName) == "A");
        CHECK(list.record(0).status == 9);
        CHECK(list.untouched(1));
        CHECK_FALSE(PlugInLoaded("reporter"));
        if (open) CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
}

TEST_CASE("with the manager not open, the status list opens Devices for itself and leaves no key open") {
    StatusDatabase database;
    AddDevice("Cam", "reporter");
    SetPlugInStatus("Cam", 3);
    Library lib(false);
    // This first list runs before the handle is noted, so that anything a first call opens and
    // keeps is not taken for a leak.
    StatusListBuffer warm(1);
    REQUIRE(lib.Run(MSG_ENUM_DEVICE_STATUS, warm.block()) == Result(RES_OK));
    const HANDLE before = NextHandle();
    // Repeated so that a handle left open by either query has several chances to change the value
    // compared at the end.
    for (int i = 0; i < 3; ++i) {
        StatusListBuffer list(1);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
        CHECK(std::string(list.record(0).deviceName) == "Cam");
        CHECK(list.record(0).status == 3);
        DeviceStatusRecord single = Named("Cam");
        CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_DEVICE_NOT_FOUND));
    }
    CHECK(NextHandle() == before);
}

TEST_CASE("a status list on a Devices key deleted before the call fails and touches nothing") {
    StatusDatabase database;
    AddDevice("A", "reporter");
    Library lib(false);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    // Deleted after MSG_OPEN, so the manager is already open when its key goes. Here the very
    // first index fails, whereas in the earlier deletion test one record had been listed.
    DeleteKeyTree(std::string(kDevicesPath));
    StatusListBuffer list(2);
    CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_REGISTRY_ERROR));
    CHECK(list.untouched(0));
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
}
