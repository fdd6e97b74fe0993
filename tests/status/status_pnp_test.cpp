// Device status from Plug and Play: a registered device stands for the Plug
// and Play device whose description equals its name, and is present when that
// device's driver is loaded. Devices of the test ground, answered by the test
// folder's configuration manager.
#include <windows.h>
#include <cfgmgr32.h>

#include <cstring>
#include <optional>

#include "child_process.h"
#include "pnp_ground.h"
#include "status_ground.h"

namespace {

// {5B2D8E14-3C7A-4F61-A0D2-9E8C1B7F2042}
constexpr GUID kClass = {0x5b2d8e14, 0x3c7a, 0x4f61, {0xa0, 0xd2, 0x9e, 0x8c, 0x1b, 0x7f, 0x20, 0x42}};
constexpr DWORD kLoaded = DN_DRIVER_LOADED | DN_STARTED;
constexpr DWORD kFailedInstall = 0x40;

// A Plug and Play device ROOT\<name>\0000 described as `description`, with a
// hardware identifier and readable config flags unless told otherwise.
PnpDeviceDraft PnpDevice(const std::string& name, const std::string& description, std::optional<DWORD> status,
                        std::optional<DWORD> configFlags = 0) {
    PnpDeviceDraft wanted;
    wanted.name = name;
    wanted.setupClass = kClass;
    wanted.hardwareIds = std::vector<std::string>{"QV\\STATUS_" + name};
    wanted.description = description;
    wanted.configFlags = configFlags;
    wanted.status = status;
    return wanted;
}

DeviceStatusRecord Named(const std::string& name) {
    DeviceStatusRecord record;
    memset(&record, 0xCC, sizeof(record));
    strcpy(record.deviceName, name.c_str());
    return record;
}

// The status of `name` in a full status list, or 0xDEAD when it is not listed.
DWORD ListedStatus(StatusListBuffer& list, const std::string& name) {
    for (DWORD i = 0; i < list.block()->count; ++i)
        if (name == list.record(i).deviceName) return list.record(i).status;
    return 0xDEAD;
}

}  // namespace

TEST_CASE("one device in both queries, by what Plug and Play knows of it") {
    struct Case {
        const char* what;
        std::vector<PnpDeviceDraft> pnp;   // in set order (names sort as created)
        const char* registered;
        Result singleResult;
        DWORD status;                     // in both queries
    };
    const Case kCases[] = {
        {"present", {PnpDevice("QVS_A", "QvStatus Cam", kLoaded)}, "QvStatus Cam", RES_OK, 1},
        {"driver not loaded", {PnpDevice("QVS_A", "QvStatus Cam", DN_STARTED)}, "QvStatus Cam", RES_OK, 0},
        {"status cannot be read", {PnpDevice("QVS_A", "QvStatus Cam", std::nullopt)}, "QvStatus Cam", RES_OK, 0},
        {"descriptions compared without case", {PnpDevice("QVS_A", "QvStatus Cam", kLoaded)}, "qvSTATUS cAM",
         RES_OK, 1},
        {"no device of that description", {PnpDevice("QVS_A", "QvStatus Other", kLoaded)}, "QvStatus Cam",
         RES_DEVICE_NOT_FOUND, 0},
        // Only the letters A to Z are taken without their case; every other
        // byte is compared as it is, by no language's rules.
        {"letters beyond A to Z in the same case", {PnpDevice("QVS_A", "Stra\xDF" "e Cam", kLoaded)},
         "STRA\xDF" "E cam", RES_OK, 1},
        {"a sharp s is no ss", {PnpDevice("QVS_A", "Stra\xDF" "e Cam", kLoaded)}, "Strasse Cam",
         RES_DEVICE_NOT_FOUND, 0},
        {"ss is no sharp s", {PnpDevice("QVS_A", "Strasse Cam", kLoaded)}, "Stra\xDF" "e Cam",
         RES_DEVICE_NOT_FOUND, 0},
        {"a soft hyphen is a character", {PnpDevice("QVS_A", "QvSta\xAD" "tus Cam", kLoaded)}, "QvStatus Cam",
         RES_DEVICE_NOT_FOUND, 0},
        {"an ash is no ae", {PnpDevice("QVS_A", "QvStatus C\xE6m", kLoaded)}, "QvStatus Caem",
         RES_DEVICE_NOT_FOUND, 0},
        {"accented letters keep their case", {PnpDevice("QVS_A", "QvStatus Cam\xC9", kLoaded)}, "QvStatus Cam\xE9",
         RES_DEVICE_NOT_FOUND, 0},
        {"a failed installation never matches", {PnpDevice("QVS_A", "QvStatus Cam", kLoaded, kFailedInstall)},
         "QvStatus Cam", RES_DEVICE_NOT_FOUND, 0},
        {"config flags that cannot be read never match", {PnpDevice("QVS_A", "QvStatus Cam", kLoaded, std::nullopt)},
         "QvStatus Cam", RES_DEVICE_NOT_FOUND, 0},
        {"a failed installation is passed over for the next device",
         {PnpDevice("QVS_A", "QvStatus Cam", kLoaded, kFailedInstall | 0x1), PnpDevice("QVS_B", "QvStatus Cam", kLoaded)},
         "QvStatus Cam", RES_OK, 1},
        {"the first of two devices decides",
         {PnpDevice("QVS_A", "QvStatus Cam", 0), PnpDevice("QVS_B", "QvStatus Cam", kLoaded)}, "QvStatus Cam",
         RES_OK, 0},
    };
    for (const Case& c : kCases) {
        const std::string what = c.what;
        CAPTURE(what);
        PnpGround ground;
        for (const PnpDeviceDraft& wanted : c.pnp) ground.Add(wanted);
        for (bool open : {true, false}) {
            CAPTURE(open);
            StatusDatabase database;
            AddDevice(c.registered);
            Library lib(false);
            if (open) REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
            DeviceStatusRecord single = Named(c.registered);
            CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == c.singleResult);
            CHECK(single.status == c.status);
            StatusListBuffer list(1);
            CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
            REQUIRE(list.block()->count == 1);
            CHECK(std::string(list.record(0).deviceName) == c.registered);
            CHECK(list.record(0).status == c.status);
        }
    }
}

// In a process where the configuration manager cannot be loaded, a device
// that Plug and Play has is found as where Windows' calls cannot read it.
TEST_CASE("child: no configuration manager" * doctest::skip()) {
    StatusDatabase database;
    AddDevice("QvStatus Cam");
    Library lib(false);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    DeviceStatusRecord single = Named("QvStatus Cam");
    CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_DEVICE_NOT_FOUND));
    CHECK(single.status == 0);
    StatusListBuffer list(1);
    CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
    REQUIRE(list.block()->count == 1);
    CHECK(list.record(0).status == 0);
    CHECK(GetModuleHandleA("cfgmgr32.dll") == nullptr);
}

TEST_CASE("without the configuration manager a present device is not found, and nothing fails") {
    PnpGround ground;
    ground.Add(PnpDevice("QVS_A", "QvStatus Cam", kLoaded));
    {
        // The same device is present where the configuration manager answers.
        StatusDatabase database;
        AddDevice("QvStatus Cam");
        Library lib(false);
        DeviceStatusRecord single = Named("QvStatus Cam");
        CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_OK));
        CHECK(single.status == 1);
    }
    // The test folder's configuration manager then refuses to load.
    ChildOptions options;
    options.environment = {{"QV_PNP_NO_CONFIG_MANAGER", "1"}};
    CHECK(RunChild(TestCaseCommand("child: no configuration manager"), 60000, options).exitCode == 0);
}

TEST_CASE("a plug-in that reports status wins over a present Plug and Play device") {
    struct Case {
        const char* plugIn;
        DWORD single;
        DWORD listed;
    };
    // The plug-ins answer 0 where Plug and Play would say 1; the failing one
    // leaves 0x77 in the record.
    const Case kCases[] = {
        {"reporter", 0, 0},
        {"failing_status", 1, 0x77},
        {"no_status", 1, 1},
        {"faulting", 1, 0},
    };
    PnpGround ground;
    ground.Add(PnpDevice("QVS_A", "QvStatus Cam", kLoaded));
    for (const Case& c : kCases) {
        const std::string plugIn = c.plugIn;
        CAPTURE(plugIn);
        StatusDatabase database;
        AddDevice("QvStatus Cam", c.plugIn);
        SetPlugInStatus("QvStatus Cam", c.listed == 0x77 ? 0x77 : 0);
        SetPlugInConfig("FaultOn", PMSG_QUERY_STATUS);
        Library lib(false);
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        DeviceStatusRecord single = Named("QvStatus Cam");
        CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_OK));
        CHECK(single.status == c.single);
        StatusListBuffer list(1);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
        REQUIRE(list.block()->count == 1);
        CHECK(list.record(0).status == c.listed);
        CHECK_FALSE(PlugInLoaded(c.plugIn));
    }
}

TEST_CASE("the status list: capacities with Plug and Play statuses, slots beyond untouched") {
    PnpGround ground;
    const char* const kNames[] = {"QvStatus A", "QvStatus B", "QvStatus C", "QvStatus D"};
    const DWORD n = 4;
    ground.Add(PnpDevice("QVS_A", kNames[0], kLoaded));
    ground.Add(PnpDevice("QVS_B", kNames[1], 0));
    ground.Add(PnpDevice("QVS_C", kNames[2], kLoaded));
    // D has no Plug and Play device.
    struct Case {
        DWORD capacity;
        Result expected;
        DWORD listed;
    };
    const Case kCases[] = {{0, RES_MORE_DATA, 0}, {n - 1, RES_MORE_DATA, n - 1}, {n, RES_OK, n}, {n + 1, RES_OK, n}};
    StatusDatabase database;
    for (const char* name : kNames) AddDevice(name);
    const std::vector<std::string> order = RegisteredNames();
    for (bool open : {true, false}) {
        Library lib(false);
        if (open) REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        for (const Case& c : kCases) {
            CAPTURE(open);
            CAPTURE(c.capacity);
            StatusListBuffer list(c.capacity);
            CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == c.expected);
            REQUIRE(list.block()->count == c.listed);
            for (DWORD i = 0; i < c.listed; ++i) {
                CAPTURE(order[i]);
                CHECK(std::string(list.record(i).deviceName) == order[i]);
                const DWORD expected = (order[i] == kNames[0] || order[i] == kNames[2]) ? 1 : 0;
                CHECK(list.record(i).status == expected);
            }
            for (DWORD i = c.listed; i <= c.capacity; ++i) CHECK(list.untouched(i));
        }
    }
}

TEST_CASE("the status list's pass ends once every listed device has matched") {
    // X's first device cannot tell its status, its second is present; Y's
    // device comes after both.
    PnpGround ground;
    ground.Add(PnpDevice("QVS_A", "QvStatus X", std::nullopt));
    ground.Add(PnpDevice("QVS_B", "QvStatus X", kLoaded));
    ground.Add(PnpDevice("QVS_C", "QvStatus Y", kLoaded));
    {
        // X alone: matched by its first device, the pass ends there.
        StatusDatabase database;
        AddDevice("QvStatus X");
        Library lib(false);
        StatusListBuffer list(1);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
        CHECK(ListedStatus(list, "QvStatus X") == 0);
        DeviceStatusRecord single = Named("QvStatus X");
        CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_OK));
        CHECK(single.status == 0);
    }
    {
        // With Y still to match, the pass goes on and X's second device answers.
        StatusDatabase database;
        AddDevice("QvStatus X");
        AddDevice("QvStatus Y");
        Library lib(false);
        StatusListBuffer list(2);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
        CHECK(ListedStatus(list, "QvStatus X") == 1);
        CHECK(ListedStatus(list, "QvStatus Y") == 1);
    }
    {
        // A device whose plug-in reports status never matches, so the pass
        // runs over every device: X's second device answers here too.
        StatusDatabase database;
        AddDevice("QvStatus X");
        AddDevice("QvStatus P", "reporter");
        SetPlugInStatus("QvStatus P", 4);
        Library lib(false);
        StatusListBuffer list(2);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
        CHECK(ListedStatus(list, "QvStatus X") == 1);
        CHECK(ListedStatus(list, "QvStatus P") == 4);
    }
}
