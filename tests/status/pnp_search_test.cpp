// FindNextDevice and IsDevicePresentByDescription over devices of the test
// ground, read through the test folder's configuration manager.
#include "status/pnp_search.h"

#include <cfgmgr32.h>

#include <set>
#include <string>
#include <vector>

#include "pnp_ground.h"
#include "qvtest.h"

namespace {

// {5B2D8E14-3C7A-4F61-A0D2-9E8C1B7F2001}
constexpr GUID kClass = {0x5b2d8e14, 0x3c7a, 0x4f61, {0xa0, 0xd2, 0x9e, 0x8c, 0x1b, 0x7f, 0x20, 0x01}};
// The value for "no driver key" is INVALID_HANDLE_VALUE, as SetupDiOpenDevRegKey returns on
// failure, so a test against null would miss it.
const HKEY kNoKey = static_cast<HKEY>(INVALID_HANDLE_VALUE);

// Owns a device list that is taken when the object is made, so devices must be added to the ground
// before it. Without DIGCF_PRESENT in the flags, devices that are not present are listed too.
struct ClassSet {
    HDEVINFO set;
    explicit ClassSet(const GUID* setupClass = &kClass, DWORD flags = 0)
        : set(SetupDiGetClassDevsA(setupClass, nullptr, nullptr, flags)) {
        REQUIRE(set != INVALID_HANDLE_VALUE);
    }
    ~ClassSet() { SetupDiDestroyDeviceInfoList(set); }
    // The instance ids of the set, in set order.
    std::vector<std::string> Ids() const {
        std::vector<std::string> ids;
        SP_DEVINFO_DATA data{};
        // SetupDiEnumDeviceInfo needs cbSize set, or it fails at index 0 and the set looks empty.
        data.cbSize = sizeof(data);
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            char id[MAX_DEVICE_ID_LEN];
            REQUIRE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof(id), nullptr));
            ids.push_back(id);
        }
        return ids;
    }
};

// Fills in a draft; the device exists once ground.Add takes it. The flags are an optional value: 0
// here is a readable 0, while a case that wants unreadable flags resets them.
PnpDeviceDraft Device(const std::string& name, std::vector<std::string> hardwareIds, DWORD configFlags = 0) {
    PnpDeviceDraft wanted;
    wanted.name = name;
    wanted.setupClass = kClass;
    wanted.hardwareIds = std::move(hardwareIds);
    wanted.configFlags = configFlags;
    return wanted;
}

// The outcome of one search: result is 1 for a match and -1 at the end of the set. After a match,
// index is one past the device found, ready for the next call.
struct Found {
    LONG result;
    DWORD index;
    HKEY key;
    DWORD devnode;
};

// One call, with every out-parameter asked for and preset to a value that
// the call must replace.
Found FindOnce(const ClassSet& set, DWORD index, const char* hardwareId, const char* description = nullptr,
               LONG writeAccess = 0) {
    // The key and devnode presets differ from kNoKey and 0, the values expected on a miss, so an
    // output left unwritten shows. A real key in the result belongs to the caller, who must close
    // it.
    Found f{0, index, reinterpret_cast<HKEY>(0x1234), 0xDEADBEEF};
    f.result = FindNextDevice(set.set, &f.index, hardwareId, description, &f.key, &f.devnode, writeAccess);
    return f;
}

std::string ReadDriverDesc(HKEY key) {
    char text[260] = {};
    // Holds back the last of the 260 zeroed bytes, so the text ends in a null even when the stored
    // value does not.
    DWORD size = sizeof(text) - 1;
    if (RegQueryValueExA(key, "DriverDesc", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
        return "(none)";
    return text;
}

}  // namespace

TEST_CASE("the hardware identifier list is scanned token by token") {
    struct ScanCase {
        std::vector<std::string> list;
        const char* searched;
        bool matches;
    };
    // The count is 4087 + 1 for the first string, 6 + 1 for the second and 1 for the null that
    // ends the list: 4096. One more X makes 4097, and the match is lost.
    const std::string k4087(4087, 'X');  // with "TARGET", the list fills 4096 bytes exactly
    const ScanCase kCases[] = {
        {{"P,Q", "R"}, "q", true},
        {{"P,Q", "R"}, "P", true},
        {{"P,Q", "R"}, "r", true},
        {{"P,Q", "R"}, "P,Q", false},
        {{"P,Q", "R"}, "", false},
        {{"P,Q", "R"}, "PQ", false},
        {{"USB\\VID_0C45&PID_6001", "USB\\Class_0E"}, "usb\\vid_0c45&pid_6001", true},
        {{"USB\\VID_0C45&PID_6001"}, "USB\\VID_0C45", false},
        {{",,P"}, "P", true},
        {{"P,", "R"}, "P", true},
        {{"P,", "R"}, "R", false},  // a string that ends with a comma ends the scan
        {{",,,", "R"}, "", false},  // a string of commas holds no token
        {{",,,", "R"}, "R", true},
        {{"", "R"}, "R", false},    // a list that begins with an empty string
        {{k4087, "TARGET"}, "TARGET", true},
        {{k4087 + "X", "TARGET"}, "TARGET", false},  // 4097 bytes do not fit
    };
    for (const auto& c : kCases) {
        CAPTURE(c.list[0].substr(0, 8));
        CAPTURE(c.list.size());
        CAPTURE(c.searched);
        // A new ground for each row leaves the class with just this row's device, which the check
        // on Ids confirms.
        PnpGround ground;
        std::string id = ground.Add(Device("QVSCAN", c.list));
        ClassSet set;
        REQUIRE(set.Ids() == std::vector<std::string>{id});
        Found f = FindOnce(set, 0, c.searched);
        CHECK(f.result == (c.matches ? 1 : -1));
        // The same on both outcomes: one past the match at 0, or the end of a set of one.
        CHECK(f.index == 1);
        if (c.matches) CHECK(InstanceIdOf(f.devnode) == id);
        else CHECK(f.devnode == 0);
        CHECK(f.key == kNoKey);  // no driver key was made
    }
}

TEST_CASE("failed installs and unreadable config flags are passed over") {
    PnpGround ground;
    // Bit 0x40 marks the failed install. 0x41 has it beside another bit and 0x1 has that other bit
    // alone, so comparing the whole value with 0x40 or with 0 would fail one of the two.
    PnpDeviceDraft failed = Device("QVFLAGS_FAILED", {"CAM"}, 0x40);
    PnpDeviceDraft failedToo = Device("QVFLAGS_OTHERBITS", {"CAM"}, 0x41);
    PnpDeviceDraft unreadable = Device("QVFLAGS_NONE", {"CAM"});
    unreadable.configFlags.reset();
    PnpDeviceDraft good = Device("QVFLAGS_GOOD", {"CAM"}, 0x1);
    PnpDeviceDraft other = Device("QVFLAGS_OTHER", {"OTHER"}, 0);
    for (const auto* wanted : {&failed, &failedToo, &unreadable, &good, &other}) ground.Add(*wanted);
    ClassSet set;
    std::vector<std::string> order = set.Ids();
    REQUIRE(order.size() == 5);
    // Looks the place up in the set itself, since the set need not list devices in the order they
    // were added. FAIL ends the case; the return after it is there for the compiler and must be a
    // DWORD like the other, as the lambda's return type is deduced.
    auto position = [&](const std::string& name) {
        for (DWORD i = 0; i < order.size(); ++i)
            if (order[i] == "ROOT\\" + name + "\\0000") return i;
        FAIL("not listed: " << name.c_str());
        return DWORD(0);
    };

    // doctest runs the case again from its top for each subcase, so both start with a new ground
    // and set.
    SUBCASE("by hardware identifier, only the good device is found") {
        Found f = FindOnce(set, 0, "cam");
        REQUIRE(f.result == 1);
        CHECK(InstanceIdOf(f.devnode) == "ROOT\\QVFLAGS_GOOD\\0000");
        CHECK(f.index == position("QVFLAGS_GOOD") + 1);
        // Goes on from the index that the match left; the devices still ahead are passed over and
        // the index stops at the set's size.
        Found next = FindOnce(set, f.index, "cam");
        CHECK(next.result == -1);
        CHECK(next.index == 5);
        CHECK(next.devnode == 0);
        CHECK(next.key == kNoKey);
    }
    SUBCASE("with neither identifier nor description, every readable good device in turn") {
        std::set<std::string> found;
        DWORD index = 0;
        DWORD devnode = 0;
        DWORD calls = 0;
        // The count ends the loop after ten calls at most, should the search keep answering 1. No
        // key is asked for, so there is none to close.
        while (FindNextDevice(set.set, &index, nullptr, nullptr, nullptr, &devnode, 0) == 1 && ++calls < 10) {
            std::string id = InstanceIdOf(devnode);
            // Cuts the 5 characters of "ROOT\" and the 5 of "\0000": an id of 22 characters gives
            // the 12 of QVFLAGS_GOOD.
            CHECK(index == position(id.substr(5, id.size() - 10)) + 1);
            found.insert(id);
        }
        CHECK(index == 5);
        CHECK(found == std::set<std::string>{"ROOT\\QVFLAGS_GOOD\\0000", "ROOT\\QVFLAGS_OTHER\\0000"});
    }
}

TEST_CASE("the driver key of a match") {
    PnpGround ground;
    PnpDeviceDraft withKey = Device("QVKEY_WITH", {"KEYED"});
    // The device with a driver description is the one that has a driver key to open; the other
    // draft sets none.
    withKey.driverDesc = "Keyed Camera";
    PnpDeviceDraft withoutKey = Device("QVKEY_WITHOUT", {"UNKEYED"});
    ground.Add(withKey);
    std::string unkeyed = ground.Add(withoutKey);
    ClassSet set;
    std::vector<std::string> order = set.Ids();

    // The key must be readable whether or not write access was asked for.
    for (LONG writeAccess : {0, 1}) {
        CAPTURE(writeAccess);
        Found f = FindOnce(set, 0, "keyed", nullptr, writeAccess);
        REQUIRE(f.result == 1);
        REQUIRE(f.key != kNoKey);
        CHECK(ReadDriverDesc(f.key) == "Keyed Camera");
        RegCloseKey(f.key);
    }
    // A match whose driver key cannot be opened is still a match.
    Found f = FindOnce(set, 0, "unkeyed");
    CHECK(f.result == 1);
    CHECK(f.key == kNoKey);
    CHECK(InstanceIdOf(f.devnode) == unkeyed);
    // The index is one past the match, so the device found is at index - 1.
    CHECK(order[f.index - 1] == unkeyed);
    // Without out-parameters the search still walks.
    DWORD index = 0;
    CHECK(FindNextDevice(set.set, &index, "KEYED", nullptr, nullptr, nullptr, 0) == 1);
    // "UNKEYED" contains "KEYED" but is not equal to it, so the second call finds nothing and
    // leaves the index at 2, the size of the set.
    CHECK(FindNextDevice(set.set, &index, "KEYED", nullptr, nullptr, nullptr, 0) == -1);
    CHECK(index == 2);
}

TEST_CASE("the search ends past the last device") {
    PnpGround ground;
    ground.Add(Device("QVEND", {"END"}));
    ClassSet set;
    for (DWORD start : {1u, 2u, 1000u}) {
        CAPTURE(start);
        // With neither identifier nor description a good device would match, so the start index
        // alone causes the miss. 1 is just past the single device, and a start beyond the end
        // comes back unchanged.
        Found f = FindOnce(set, start, nullptr);
        CHECK(f.result == -1);
        CHECK(f.index == start);
        CHECK(f.key == kNoKey);
        CHECK(f.devnode == 0);
    }
}

TEST_CASE("devices are found by description") {
    PnpGround ground;
    PnpDeviceDraft plain = Device("QVDESC_PLAIN", {"D1"});
    plain.description = "Desk Camera";
    PnpDeviceDraft noIds = Device("QVDESC_NOIDS", {});
    noIds.hardwareIds.reset();
    noIds.description = "Hidden Camera";
    // 4200 characters exceed the 4096 bytes that the scan case above shows to be the limit.
    PnpDeviceDraft longIds = Device("QVDESC_LONGIDS", {std::string(4200, 'L')});
    longIds.description = "Long Camera";
    PnpDeviceDraft failed = Device("QVDESC_FAILED", {"D4"}, 0x40);
    failed.description = "Broken Camera";
    for (const auto* wanted : {&plain, &noIds, &longIds, &failed}) ground.Add(*wanted);
    ClassSet set;

    struct DescriptionCase { const char* description; const char* found; };
    // The description is compared whole and without regard to case. The last three rows give exact
    // descriptions, so their misses come from the device's identifiers or flags, not from the
    // text.
    const DescriptionCase kCases[] = {
        {"Desk Camera", "ROOT\\QVDESC_PLAIN\\0000"},
        {"DESK CAMERA", "ROOT\\QVDESC_PLAIN\\0000"},
        {"Desk Camera ", nullptr},
        {"Hidden Camera", nullptr},  // no hardware identifiers
        {"Long Camera", nullptr},    // hardware identifiers that do not fit
        {"Broken Camera", nullptr},  // installation failed
    };
    for (const auto& c : kCases) {
        CAPTURE(c.description);
        Found f = FindOnce(set, 0, nullptr, c.description);
        CHECK(f.result == (c.found ? 1 : -1));
        if (c.found) CHECK(InstanceIdOf(f.devnode) == c.found);
    }
}

TEST_CASE("a device's presence is told by its description") {
    PnpGround ground;
    PnpDeviceDraft wanted = Device("QVPRESENT", {"PRESENT"});
    wanted.description = "Presence Camera QV";
    std::string id = ground.Add(wanted);

    struct StatusCase { std::optional<DWORD> status; DWORD present; };
    const StatusCase kCases[] = {
        {DN_DRIVER_LOADED, 1},
        {DN_DRIVER_LOADED | DN_STARTED, 1},
        {DN_STARTED, 0},
        {0, 0},
        {std::nullopt, 0},  // the status cannot be read
    };
    for (const auto& c : kCases) {
        // The optional has no printable value when empty, so 0xFFFFFFFF stands for it in the
        // failure message.
        CAPTURE(c.status.value_or(0xFFFFFFFF));
        // One device serves all rows; its status is replaced or removed before each call.
        if (c.status) ground.SetStatus(id, *c.status);
        else ground.ClearStatus(id);
        // Neither 0 nor 1, so a call that writes nothing fails the check in both directions.
        DWORD present = 0xDEAD;
        IsDevicePresentByDescription("presence camera qv", &present);
        CHECK(present == c.present);
    }
    // The last row left the status unreadable. Loading the device again makes sure that the 0
    // below comes from the unknown name.
    ground.SetStatus(id, DN_DRIVER_LOADED);
    DWORD present = 0xDEAD;
    IsDevicePresentByDescription("No Such Camera QV", &present);
    CHECK(present == 0);
}

TEST_CASE("of two devices with one description, the first in set order answers") {
    PnpGround ground;
    PnpDeviceDraft a = Device("QVTWIN_A", {"TWIN"}, 0x40);  // failed installs count here
    a.description = "Twin Camera QV";
    PnpDeviceDraft b = Device("QVTWIN_B", {"TWIN"});
    b.description = "Twin Camera QV";
    std::string idA = ground.Add(a);
    std::string idB = ground.Add(b);
    // The presence call takes no set, so the order is read from a list of all classes. Devices
    // other than the twins appear there too and are skipped.
    std::vector<std::string> order = ClassSet(nullptr, DIGCF_ALLCLASSES).Ids();
    std::string first, second;
    for (const auto& id : order) {
        if (id != idA && id != idB) continue;
        (first.empty() ? first : second) = id;
    }
    // A non-empty second means that both twins were listed.
    REQUIRE_FALSE(second.empty());
    // One twin is loaded in each round and the answer must follow the first. In the round with 0
    // the second is loaded, so a search that went on to it would answer 1.
    for (DWORD firstLoaded : {1u, 0u}) {
        CAPTURE(firstLoaded);
        ground.SetStatus(first, firstLoaded ? DN_DRIVER_LOADED : 0);
        ground.SetStatus(second, firstLoaded ? 0 : DN_DRIVER_LOADED);
        DWORD present = 0xDEAD;
        IsDevicePresentByDescription("Twin Camera QV", &present);
        CHECK(present == firstLoaded);
    }
}

// It is asked for a watched description, which holds up to 335 characters.
TEST_CASE("a description longer than a watched one may be (335 characters) never tells presence") {
    struct LengthCase { size_t length; DWORD present; };
    const LengthCase kCases[] = {{259, 1}, {260, 1}, {300, 1}, {335, 1}, {336, 0}, {400, 0}};
    for (const auto& c : kCases) {
        CAPTURE(c.length);
        PnpGround ground;
        PnpDeviceDraft wanted = Device("QVLONGDESC", {"LONGDESC"});
        wanted.description = std::string(c.length, 'd');
        wanted.status = DN_DRIVER_LOADED;
        ground.Add(wanted);
        DWORD present = 0xDEAD;
        IsDevicePresentByDescription(wanted.description->c_str(), &present);
        CHECK(present == c.present);
    }
}
