// MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT and MSG_ENUM_DEVICES: the names of
// the registered devices, with the manager open and not open.
#include <cstring>
#include <vector>

#include "status_ground.h"

namespace {

// A device list block of `capacity` slots and one slot more beyond it, every
// byte 0xCC.
class DeviceListBuffer {
public:
    // The block is allocated for capacity + 1 slots while its count says capacity, so a write one
    // slot too far lands in memory the test owns and shows up in untouched(capacity).
    explicit DeviceListBuffer(DWORD capacity) : bytes_(DEVICE_LIST_BLOCK_SIZE(capacity + 1), 0xCC) {
        block()->count = capacity;
    }
    DeviceListBlock* block() { return reinterpret_cast<DeviceListBlock*>(bytes_.data()); }
    // An index equal to the capacity is valid and gives the extra slot; anything higher points
    // outside the vector.
    const char* name(DWORD index) { return &block()->names[0][0] + index * QV_DEVICE_NAME_LEN; }
    // Looks at the whole slot rather than its first byte, so a lone NUL or a partly written name
    // counts as touched too.
    bool untouched(DWORD index) {
        const BYTE* bytes = reinterpret_cast<const BYTE*>(name(index));
        for (DWORD i = 0; i < QV_DEVICE_NAME_LEN; ++i)
            if (bytes[i] != 0xCC) return false;
        return true;
    }

private:
    std::vector<BYTE> bytes_;
};

// Creates a subkey of Devices relative to the Devices key (a path from the
// root would be too long for the longest names).
void AddDeviceKey(const std::string& name) {
    HKEY devices = nullptr, device = nullptr;
    REQUIRE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kDevicesPath)).c_str(), 0, KEY_ALL_ACCESS,
                          &devices) == ERROR_SUCCESS);
    LONG status = RegCreateKeyExA(devices, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &device, nullptr);
    // Closed before the result is checked: a failing REQUIRE leaves the function at once, and the
    // parent handle would stay open.
    RegCloseKey(devices);
    REQUIRE(status == ERROR_SUCCESS);
    RegCloseKey(device);
}

}  // namespace

TEST_CASE("the device list: capacities, the registry's order, slots beyond untouched") {
    const std::string longest(255, 'L');
    // The names are neither sorted nor in one case, and the 255-character one fills a
    // 256-character buffer exactly once its NUL is added.
    const std::vector<std::string> devices = {"Delta", "alpha", longest, "bravo", "Echo"};
    const DWORD n = static_cast<DWORD>(devices.size());
    struct Case {
        DWORD capacity;
        Result expected;
        DWORD listed;
    };
    // With five devices the capacities are 0, 4, 5 and 6. At 4 the call answers RES_MORE_DATA yet
    // fills four slots; at 6 it answers RES_OK and leaves slots 5 and 6 as they were.
    const Case kCases[] = {{0, RES_MORE_DATA, 0}, {n - 1, RES_MORE_DATA, n - 1}, {n, RES_OK, n}, {n + 1, RES_OK, n}};
    StatusDatabase database;
    for (const std::string& name : devices) AddDeviceKey(name);
    // The expected order comes from RegisteredNames, not from the order of creation above.
    const std::vector<std::string> order = RegisteredNames();
    REQUIRE(order.size() == n);
    for (bool open : {true, false}) {
        Library lib(false);
        if (open) REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        for (const Case& c : kCases) {
            CAPTURE(open);
            CAPTURE(c.capacity);
            DeviceListBuffer list(c.capacity);
            CHECK(lib.Run(MSG_ENUM_DEVICES, list.block()) == c.expected);
            // A REQUIRE, because an unfilled slot holds no NUL: reading it as a string below would
            // run on through the 0xCC bytes.
            REQUIRE(list.block()->count == c.listed);
            for (DWORD i = 0; i < c.listed; ++i) CHECK(std::string(list.name(i)) == order[i]);
            // The bound is inclusive, so the slot beyond the capacity is checked as well.
            for (DWORD i = c.listed; i <= c.capacity; ++i) CHECK(list.untouched(i));
        }
        for (DWORD message : {MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT}) {
            CAPTURE(message);
            DWORD count = 0xCCCCCCCC;
            CHECK(lib.Run(message, &count) == Result(RES_OK));
            CHECK(count == n);
        }
    }
}

TEST_CASE("the counts follow the registered devices") {
    StatusDatabase database;
    Library lib(false);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    // The manager stays open over all rounds, so a count remembered from MSG_OPEN would still be 0
    // in the second round.
    for (DWORD registered = 0; registered < 3; ++registered) {
        CAPTURE(registered);
        DWORD devices = 0xCCCCCCCC, statuses = 0xCCCCCCCC;
        CHECK(lib.Run(MSG_GET_DEVICE_COUNT, &devices) == Result(RES_OK));
        CHECK(lib.Run(MSG_GET_STATUS_COUNT, &statuses) == Result(RES_OK));
        CHECK(devices == registered);
        CHECK(statuses == registered);
        // A block without slots is enough for an empty list and gives RES_OK; with one or two
        // devices it gives RES_MORE_DATA and a count of 0.
        DeviceListBuffer list(0);
        CHECK(lib.Run(MSG_ENUM_DEVICES, list.block()) == (registered ? Result(RES_MORE_DATA) : Result(RES_OK)));
        CHECK(list.block()->count == 0);
        CHECK(list.untouched(0));
        AddDevice("Cam" + std::to_string(registered));
    }
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("without a database the queries fail and touch nothing") {
    Library lib;
    for (DWORD message : {MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT}) {
        DWORD count = 0xCCCCCCCC;
        CHECK(lib.Run(message, &count) == Result(RES_REGISTRY_ERROR));
        CHECK(count == 0xCCCCCCCC);
    }
    DeviceListBuffer list(2);
    CHECK(lib.Run(MSG_ENUM_DEVICES, list.block()) == Result(RES_REGISTRY_ERROR));
    // On this failure the count keeps the capacity that was passed in; it is not set to 0.
    CHECK(list.block()->count == 2);
    CHECK(list.untouched(0));
}

TEST_CASE("with the manager not open, each query opens Devices for itself and leaves no key open") {
    StatusDatabase database;
    AddDevice("Cam");
    Library lib(false);
    DWORD count = 0;
    // A first query runs before the handle is noted, so that whatever a first call sets up is not
    // taken for a leak.
    REQUIRE(lib.Run(MSG_GET_DEVICE_COUNT, &count) == Result(RES_OK));
    const HANDLE before = NextHandle();
    for (int i = 0; i < 3; ++i) {
        CHECK(lib.Run(MSG_GET_DEVICE_COUNT, &count) == Result(RES_OK));
        CHECK(lib.Run(MSG_GET_STATUS_COUNT, &count) == Result(RES_OK));
        DeviceListBuffer list(1);
        CHECK(lib.Run(MSG_ENUM_DEVICES, list.block()) == Result(RES_OK));
        CHECK(std::string(list.name(0)) == "Cam");
    }
    // A key left open by one of the nine queries would occupy a handle and change what NextHandle
    // gives.
    CHECK(NextHandle() == before);
}

TEST_CASE("a name that cannot be read is left out") {
    // The registry here takes a key name of 256 characters, which the list's
    // 256-character buffer cannot hold with its NUL.
    StatusDatabase database;
    AddDeviceKey("A");
    // The long name is created between two short ones, so the checks below show that the listing
    // goes on past it and leaves no gap.
    AddDeviceKey(std::string(256, 'M'));
    AddDeviceKey("Z");
    Library lib(false);
    DWORD count = 0;
    REQUIRE(lib.Run(MSG_GET_DEVICE_COUNT, &count) == Result(RES_OK));
    // Shows that the registry did take the long key: the count includes it, although the list
    // below returns two names.
    REQUIRE(count == 3);
    DeviceListBuffer list(3);
    CHECK(lib.Run(MSG_ENUM_DEVICES, list.block()) == Result(RES_OK));
    REQUIRE(list.block()->count == 2);
    CHECK(std::string(list.name(0)) == "A");
    CHECK(std::string(list.name(1)) == "Z");
    CHECK(list.untouched(2));
}

TEST_CASE("a Devices key deleted under the held handle ends the list with RES_REGISTRY_ERROR") {
    StatusDatabase database;
    AddDevice("A");
    AddDevice("B");
    Library lib(false);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    // The manager already holds Devices open here, so the enumeration itself fails, unlike a query
    // that finds no database.
    DeleteKeyTree(std::string(kDevicesPath));
    DeviceListBuffer list(2);
    CHECK(lib.Run(MSG_ENUM_DEVICES, list.block()) == Result(RES_REGISTRY_ERROR));
    CHECK(list.untouched(0));
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
}
