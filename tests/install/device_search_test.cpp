// IMSG_REGISTER_DEVICE by search of a setup class, over devices of the Plug
// and Play test ground.
#include "install_blocks.h"
#include "pnp_ground.h"

namespace {

// Checks what a device registration does when it picks its devices by setup class and hardware
// identifier instead of by name. Each case puts devices on a test ground, opens an installation
// through Installation, sends a block built by Search and reads the registry to see which records
// appeared. Device and Search fit each other by default, so a case changes only the part it is
// about.
constexpr char kClassText[] = "{7A3C19E2-5D41-4B8F-9C06-2E7D4A1B3001}";
constexpr GUID kClass = {0x7a3c19e2, 0x5d41, 0x4b8f, {0x9c, 0x06, 0x2e, 0x7d, 0x4a, 0x1b, 0x30, 0x01}};
// Differs from kClass in the last byte alone, 02 against 01, so a match on part of the GUID would
// let the wrong device through.
constexpr GUID kOtherClass = {0x7a3c19e2, 0x5d41, 0x4b8f, {0x9c, 0x06, 0x2e, 0x7d, 0x4a, 0x1b, 0x30, 0x02}};
constexpr char kHardwareId[] = "QV\\CAM_0001";

PnpDeviceDraft Device(const std::string& name, const std::string& hardwareId, std::optional<std::string> driverDesc,
                     const GUID& setupClass = kClass) {
    PnpDeviceDraft wanted;
    wanted.name = name;
    wanted.setupClass = setupClass;
    // The wanted identifier stands second, so a search that compares only a device's first
    // identifier finds nothing.
    wanted.hardwareIds = std::vector<std::string>{"QV\\OTHER", hardwareId};
    wanted.description = name;
    wanted.configFlags = 0;
    wanted.driverDesc = std::move(driverDesc);
    return wanted;
}

// Without INSTALL_FLAG_BY_NAME the block asks for a search. Its device name and plug-in path are
// filled in all the same, so that a record called Named or a PlugIn value would give away their
// use. The lower-case identifier matches kHardwareId only if case is ignored.
DeviceDraft Search(DWORD version = DATABASE_VERSION, DWORD flags = 0, std::vector<ModuleDraft> modules = {{"Capture"}}) {
    DeviceDraft wanted;
    wanted.version = version;
    wanted.flags = flags;
    wanted.classGuid = kClassText;
    wanted.hardwareId = "qv\\cam_0001";
    wanted.deviceName = "Named";
    wanted.plugInPath = "plugin.dll";
    wanted.modules = std::move(modules);
    return wanted;
}

struct Installation {
    Library lib;
    // The interface Capture comes first because the module entry of the default block refers to
    // it. REQUIRE ends the test case if either step fails.
    Installation() {
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        REQUIRE(RegisterInterfaces(lib, {"Capture"}) == Result(RES_OK));
    }
    Result Register(const DeviceDraft& wanted) {
        Bytes block = DeviceBlock(wanted);
        return lib.Install(IMSG_REGISTER_DEVICE, block.data());
    }
};

// The registered device names.
std::vector<std::string> Devices() { return SubkeyNames(DevicesPath()); }

// kMissing is the answer for an absent value, so comparing with 0 proves that InstallFlag was
// written and is zero.
void CheckRegisteredBySearch(const std::string& name, Caller caller = {}) {
    QV_CALLED_FROM(caller);
    CAPTURE(name);
    CHECK(DwordOr(DevicePath(name), "InstallFlag", kMissing) == 0);
    CHECK_FALSE(ValueExists(DevicePath(name), "PlugIn"));
    CHECK(DwordOr(DeviceInterfacePath(name, "Capture"), "ModuleType", kMissing) == MODULE_TYPE_DLL);
    CHECK(ValueSize(DeviceInterfacePath(name, "Capture"), "ModuleName") == StoredFieldSize(ModuleDraft{"Capture"}.moduleName));
}

}  // namespace

TEST_CASE("a search registers each matching device of the class under its driver's description") {
    struct Case {
        const char* what;
        DeviceDraft block;
    };
    // Each block has bit 0 of the flags clear, and that makes it a search: 0xFFFFFFFE sets the
    // other 31 bits, the plug-in bit among them, and still no PlugIn value may appear.
    const Case cases[] = {
        {"current layout, no flags", Search()},
        {"current layout, plug-in flag without by-name", Search(DATABASE_VERSION, INSTALL_FLAG_PLUGIN)},
        {"current layout, other bits", Search(DATABASE_VERSION, 0xFFFFFFFE)},
        {"older layout 0x100", Search(0x100)},
        {"older layout 0", Search(0)},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        PnpGround ground;
        ground.Add(Device("QVCAMA", kHardwareId, std::string("Quorbis Camera A")));
        ground.Add(Device("QVCAMB", kHardwareId, std::nullopt));  // no driver key
        ground.Add(Device("QVCAMC", "QV\\CAM_0002", std::string("Other identifier")));
        ground.Add(Device("QVCAMD", kHardwareId, std::string("Other class"), kOtherClass));
        Installation install;
        CHECK(install.Register(c.block) == Result(RES_OK));
        CHECK(Devices() == std::vector<std::string>{"Quorbis Camera A"});
        CheckRegisteredBySearch("Quorbis Camera A");
    }
}

TEST_CASE("hardware identifiers match when they differ in the case of A to Z alone") {
    struct Case {
        const char* what;
        const char* deviceId;   // the device's hardware identifier
        const char* searched;   // the block's
        bool registered;
    };
    // The literals are split where an E follows a hex escape, since the E would be read as one
    // more hex digit. The last three rows must not match: a linguistic comparison could take the
    // sharp s for ss or drop the soft hyphen, and C9 and E9 differ by hex 20, just as A and a do.
    const Case cases[] = {
        {"case of A to Z", "QV\\CAM_0001", "qv\\Cam_0001", true},
        {"letters beyond A to Z in the same case", "QV\\GR\xDC\xDF" "E", "qv\\gR\xDC\xDF" "e", true},
        {"a sharp s is no ss", "QV\\STRA\xDF" "E", "QV\\STRASSE", false},
        {"a soft hyphen is a character", "QV\\HY\xAD" "PHEN", "QV\\HYPHEN", false},
        {"accented letters keep their case", "QV\\CAF\xC9", "QV\\CAF\xE9", false},
    };
    for (const Case& c : cases) {
        const std::string what = c.what;
        CAPTURE(what);
        PnpGround ground;
        ground.Add(Device("QVCAMA", c.deviceId, std::string("Quorbis Camera A")));
        Installation install;
        DeviceDraft block = Search();
        block.hardwareId = c.searched;
        // A mismatch is no error, so only the list of records tells the two outcomes apart.
        CHECK(install.Register(block) == Result(RES_OK));
        CHECK(Devices() == (c.registered ? std::vector<std::string>{"Quorbis Camera A"} : std::vector<std::string>{}));
    }
}

TEST_CASE("a search without a matching device writes nothing") {
    PnpGround ground;
    ground.Add(Device("QVCAMC", "QV\\CAM_0002", std::string("Other identifier")));
    Installation install;
    CHECK(install.Register(Search()) == Result(RES_OK));
    CHECK(Devices().empty());
    CHECK_FALSE(ValueExists(DevicesPath(), "InstallFlag"));
}

TEST_CASE("two matching devices with one description make one record") {
    PnpGround ground;
    ground.Add(Device("QVCAMA", kHardwareId, std::string("Twin")));
    ground.Add(Device("QVCAMB", kHardwareId, std::string("Twin")));
    ground.Add(Device("QVCAMC", kHardwareId, std::string("Single")));
    Installation install;
    CHECK(install.Register(Search(0x100)) == Result(RES_OK));
    // The second Twin writes to the key of the first, which counts as success. The names are
    // expected in alphabetical order, not in the order of the devices.
    CHECK(Devices() == std::vector<std::string>{"Single", "Twin"});
    CheckRegisteredBySearch("Twin");
    CheckRegisteredBySearch("Single");
}

TEST_CASE("a description that cannot name a record fails, and the other devices are registered") {
    for (const std::string& bad : {std::string(), std::string("Camera\\Capture")}) {
        CAPTURE(bad.size());
        PnpGround ground;
        ground.Add(Device("QVCAMA", kHardwareId, bad));
        ground.Add(Device("QVCAMB", kHardwareId, std::string("Good")));
        Installation install;
        CHECK(install.Register(Search()) == Result(RES_INSTALL_FAILED));
        CHECK(Devices() == std::vector<std::string>{"Good"});
        // An empty name joined to the devices path would lead to the devices key itself, so an
        // InstallFlag there would show that the empty description had been used.
        CHECK_FALSE(ValueExists(DevicesPath(), "InstallFlag"));
        CHECK(SubkeyCount(DevicePath("Good")) == 1);
    }
}

TEST_CASE("a device registered by search loses the flags of its registration by name") {
    PnpGround ground;
    ground.Add(Device("QVCAMA", kHardwareId, std::string("Camera")));
    Installation install;
    DeviceDraft byName = Search(DATABASE_VERSION, INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN);
    // Registry key names ignore case, so CAMERA and the driver's description Camera lead to the
    // same key, and the search rewrites the record made by name.
    byName.deviceName = "CAMERA";
    REQUIRE(install.Register(byName) == Result(RES_OK));
    CHECK(install.Register(Search()) == Result(RES_OK));
    CHECK(DwordOr(DevicePath("Camera"), "InstallFlag", kMissing) == 0);
    // The plug-in path stays: only a registration that asks for it writes it.
    CHECK(ValueExists(DevicePath("Camera"), "PlugIn"));
    CHECK(Devices().size() == 1);
}

TEST_CASE("a search block whose class or identifier fills its field is refused") {
    // As many characters as the field holds, which leaves no room for the NUL.
    const std::string full(QV_GUID_TEXT_LEN, '7');
    for (DWORD version : {DATABASE_VERSION, 0x100u}) {
        for (int field = 0; field < 2; ++field) {
            CAPTURE(version);
            CAPTURE(field);
            PnpGround ground;
            ground.Add(Device("QVCAMA", kHardwareId, std::string("Camera")));
            Installation install;
            EdgeOfMemory memory;
            DeviceDraft wanted = Search(version, 0, {});
            (field == 0 ? wanted.classGuid : wanted.hardwareId) = full;
            Bytes bytes = DeviceBlock(wanted);
            // Without entries the block ends with its count.
            CHECK(install.lib.Install(IMSG_REGISTER_DEVICE, AtEdge(memory, bytes)) == Result(RES_INSTALL_FAILED));
            CHECK(Devices().empty());
        }
    }
}

TEST_CASE("on a manager that is not open a search fails only when it finds a device") {
    struct Case {
        const char* what;
        std::string hardwareId;
        Result expected;
    };
    const Case cases[] = {
        {"no matching device", "QV\\NONE", RES_NOT_OPEN},
        {"a matching device", kHardwareId, RES_INSTALL_FAILED},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        PnpGround ground;
        ground.Add(Device("QVCAMA", kHardwareId, std::string("Camera")));
        Installation install;
        REQUIRE(install.lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
        // Without module entries the test of the interfaces has nothing to refuse. With no match
        // the closed manager then answers RES_NOT_OPEN, while a match leads to a record that
        // cannot be written and so to RES_INSTALL_FAILED.
        DeviceDraft wanted = Search(0x100, 0, {});
        wanted.hardwareId = c.hardwareId;
        CHECK(install.Register(wanted) == c.expected);
        CHECK(Devices().empty());
        // With an entry the test of the interfaces fails first.
        CHECK(install.Register(Search(0x100)) == Result(RES_INSTALL_FAILED));
    }
}
