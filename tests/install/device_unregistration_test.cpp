// IMSG_UNREGISTER_DEVICE through the library's install export: records
// written straight into the database, devices made by the test ground, and
// the Windows device tree of each family under an emulated version.
#include <cstring>
#include <string>
#include <vector>

#include "os_emulation.h"
#include "pnp_ground.h"
#include "qvtest.h"

namespace {

// Checks the removal of device records, by device name or by setup class and hardware identifier.
// A case writes records straight into the registry, sends a block through Installing::Unregister
// and looks which record keys are left. Removal by class is tried on devices that the Plug and
// Play search lists and on UnattachedDevices, which exist only as registry entries in the device
// trees. The tree cases come in pairs: a skipped child case does the work under an emulated
// Windows version, and a parent case starts it through RunEmulated.
const std::string kDevices = std::string(kDevicesPath) + "\\";

// {4E1F7A30-2B6C-4D95-8E07-3A9C5D1B4001} and two more of the same family.
constexpr GUID kClass = {0x4e1f7a30, 0x2b6c, 0x4d95, {0x8e, 0x07, 0x3a, 0x9c, 0x5d, 0x1b, 0x40, 0x01}};
constexpr char kClassText[] = "{4E1F7A30-2B6C-4D95-8E07-3A9C5D1B4001}";
constexpr GUID kNoKeyClass = {0x4e1f7a30, 0x2b6c, 0x4d95, {0x8e, 0x07, 0x3a, 0x9c, 0x5d, 0x1b, 0x40, 0x02}};
constexpr char kNoKeyClassText[] = "{4e1f7a30-2b6c-4d95-8e07-3a9c5d1b4002}";
constexpr GUID kNobodyClass = {0x4e1f7a30, 0x2b6c, 0x4d95, {0x8e, 0x07, 0x3a, 0x9c, 0x5d, 0x1b, 0x40, 0x03}};
constexpr char kNobodyClassText[] = "{4E1F7A30-2B6C-4D95-8E07-3A9C5D1B4003}";
constexpr GUID kEmptyDescClass = {0x4e1f7a30, 0x2b6c, 0x4d95, {0x8e, 0x07, 0x3a, 0x9c, 0x5d, 0x1b, 0x40, 0x04}};
constexpr char kEmptyDescClassText[] = "{4E1F7A30-2B6C-4D95-8E07-3A9C5D1B4004}";
// A class with no device at all.
constexpr char kEmptyClassText[] = "{4E1F7A30-2B6C-4D95-8E07-3A9C5D1B40FF}";

// A device record as registration leaves it: InstallFlag (when given) and
// one device-interface subkey with its module values.
void WriteRecord(const std::string& name, std::optional<DWORD> installFlag) {
    CreateKey(kDevices + name);
    if (installFlag) SetDword(kDevices + name, "InstallFlag", *installFlag);
    const std::string iface = kDevices + name + "\\Capture";
    SetDword(iface, "ModuleType", MODULE_TYPE_DLL);
    SetString(iface, "ModuleName", "camera.dll");
    SetString(iface, "ModuleEP", "CameraEntry");
}

// The name is joined to the path as it is, so Cam\Capture asks for the interface subkey of the
// record Cam.
bool RecordExists(const std::string& name) { return KeyExists(kDevices + name); }

// The zero fill leaves each unset field an empty text. lstrcpynA cuts a text that is too long and
// still ends it with a NUL, so a field without its NUL can only be made by overwriting the block
// afterwards.
DeviceUnregistrationBlock Block(const char* classText, const char* hardwareId, const char* name,
                                DWORD version = DATABASE_VERSION) {
    DeviceUnregistrationBlock block;
    std::memset(&block, 0, sizeof(block));
    block.version = version;
    block.flags = 0xFFFFFFFF;  // not read
    lstrcpynA(block.classGuid, classText, sizeof(block.classGuid));
    lstrcpynA(block.hardwareId, hardwareId, sizeof(block.hardwareId));
    lstrcpynA(block.deviceName, name, sizeof(block.deviceName));
    return block;
}

DeviceUnregistrationBlockLegacy LegacyBlock(DWORD version, const char* classText, const char* hardwareId) {
    DeviceUnregistrationBlockLegacy block;
    std::memset(&block, 0, sizeof(block));
    block.version = version;
    lstrcpynA(block.classGuid, classText, sizeof(block.classGuid));
    lstrcpynA(block.hardwareId, hardwareId, sizeof(block.hardwareId));
    return block;
}

// A manager opened for installation on a fresh database.
struct Installing {
    Library library;
    Installing() { REQUIRE(library.Install(IMSG_BEGIN_INSTALL) == RES_OK); }
    Result Unregister(void* block) { return library.Install(IMSG_UNREGISTER_DEVICE, block); }
};

// Instances of one hardware identifier in the device trees of both families,
// written straight into the registry as Windows leaves devices that are no
// longer attached; removed again at the end of the scope.
constexpr char kUnattachedId[] = "QVTEST\\UNATTACHED";
constexpr char kClassFolder[] = "{QV-TEST-UNATTACHED}";
struct Family {
    const char* enumRoot;      // the Enum tree
    const char* classRoot;     // the prefix of driver key paths
    const char* descriptions[2];
};
const Family kNtTree = {"System\\CurrentControlSet\\Enum\\", "System\\CurrentControlSet\\Control\\Class\\",
                        {"NT One", "NT Two"}};
const Family k98Tree = {"Enum\\", "System\\CurrentControlSet\\Services\\Class\\", {"Nine One", "Nine Two"}};

class UnattachedDevices {
public:
    // Writes the same nine instances into both trees. In the NT tree, instance 0000 below
    // Enum\QVTEST\UNATTACHED holds the Driver value {QV-TEST-UNATTACHED}\0000, and the key of that
    // path below Control\Class holds the DriverDesc NT One. Only 0000 and 0001 lead to a record;
    // the other seven lack a link of this chain or end in a text that names no record.
    UnattachedDevices() {
        for (const Family* family : {&kNtTree, &k98Tree}) {
            std::string instances = std::string(family->enumRoot) + kUnattachedId + "\\";
            std::string drivers = std::string(family->classRoot) + kClassFolder + "\\";
            // The roots must be looked up before the first write below them, which would create
            // them. Only a root that was absent may go on the list, because the destructor deletes
            // each listed path with the whole tree below it, and an existing root holds the
            // machine's own entries.
            if (!KeyExists(family->enumRoot)) created_.push_back(family->enumRoot);
            if (!KeyExists(family->classRoot)) created_.push_back(family->classRoot);
            for (int i = 0; i < 2; ++i) {
                std::string n = "000" + std::to_string(i);
                SetString(instances + n, "Driver", std::string(kClassFolder) + "\\" + n);
                SetString(drivers + n, "DriverDesc", family->descriptions[i]);
            }
            CreateKey(instances + "0002");                                         // no Driver
            SetString(instances + "0003", "Driver", std::string(kClassFolder) + "\\0099");  // no driver key
            SetString(instances + "0004", "Driver", std::string(kClassFolder) + "\\0004");
            SetString(drivers + "0004", "DriverDesc", "");                          // names no record
            SetString(instances + "0005", "Driver", std::string(kClassFolder) + "\\0005");
            CreateKey(drivers + "0005");                                            // no DriverDesc
            // Texts with a backslash name a subkey of a record, or the record
            // by another spelling: no record at all.
            const char* const kNoRecordTexts[] = {"Bystander\\Capture", "Bystander\\", "\\Bystander"};
            for (int i = 0; i < 3; ++i) {
                std::string n = "000" + std::to_string(6 + i);
                SetString(instances + n, "Driver", std::string(kClassFolder) + "\\" + n);
                SetString(drivers + n, "DriverDesc", kNoRecordTexts[i]);
            }
        }
    }
    ~UnattachedDevices() {
        for (const Family* family : {&kNtTree, &k98Tree}) {
            // Deleting QVTEST takes UNATTACHED and its instances with it, so this text must stay
            // the first part of kUnattachedId.
            DeleteKeyTree(std::string(family->enumRoot) + "QVTEST");
            DeleteKeyTree(std::string(family->classRoot) + kClassFolder);
        }
        for (const auto& path : created_) DeleteKeyTree(path);
    }
    // Records of both families are written in each run, so a removal that reads the wrong tree is
    // noticed as well as one that does nothing. Their InstallFlag is 0, which does not stop a
    // removal by class.
    static void WriteRecords() {
        for (const Family* family : {&kNtTree, &k98Tree})
            for (const char* name : family->descriptions) WriteRecord(name, 0);
    }

private:
    std::vector<std::string> created_;
};

// The records that the device tree of the running family names.
std::vector<std::string> ExpectedRemovals(const std::string& version) {
    if (version == "win98" || version == "winme") return {"Nine One", "Nine Two"};
    if (version == "win2k" || version == "winxp") return {"NT One", "NT Two"};
    // On any other version nothing may be removed, though both trees and all four records are
    // there.
    return {};
}

void CheckRemoved(const std::vector<std::string>& removed, Caller caller = {}) {
    QV_CALLED_FROM(caller);
    // Without its last backslash kDevices is the path of the devices key itself, which has to
    // outlive the removal of its records.
    CHECK(KeyExists(kDevices.substr(0, kDevices.size() - 1)));
    CHECK(RecordExists("Bystander"));
    CHECK(RecordExists("Bystander\\Capture"));
    for (const Family* family : {&kNtTree, &k98Tree}) {
        for (const char* name : family->descriptions) {
            CAPTURE(name);
            bool expectedGone = false;
            for (const auto& r : removed) expectedGone |= r == name;
            CHECK(RecordExists(name) == !expectedGone);
        }
    }
}

}  // namespace

TEST_CASE("a block with both a device name and a hardware identifier is refused") {
    Installing manager;
    // With INSTALL_FLAG_BY_NAME set this record could be removed by name, so the refusal comes
    // from the name and the identifier standing together.
    WriteRecord("Cam", INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN);
    DeviceUnregistrationBlock block = Block(kClassText, "QV\\CAM", "Cam");
    CHECK(manager.Unregister(&block) == RES_INVALID_PARAMETER);
    CHECK(RecordExists("Cam"));
}

TEST_CASE("removal by name takes only devices registered by name") {
    struct NameCase {
        const char* name;
        std::optional<DWORD> installFlag;  // absent: no InstallFlag
        Result expected;
        // When given, InstallFlag is stored as these bytes instead.
        DWORD type = REG_BINARY;
        const char* bytes = nullptr;
        DWORD size = 0;
    };
    // A value shorter than 4 bytes is the number it holds.
    const NameCase kCases[] = {
        {"Flags Three", 0x3, RES_OK},
        {"Flags One", 0x1, RES_OK},
        {"Flags Many", 0xFFFFFFFF, RES_OK},
        {"By Search", 0x0, RES_NOT_REMOVABLE},
        {"Plug-in Only", 0x2, RES_NOT_REMOVABLE},
        {"No Flag", std::nullopt, RES_NOT_REMOVABLE},
        {"Short Flag", std::nullopt, RES_OK, REG_SZ, "\1\0", 2},
        {"One Byte Flag", std::nullopt, RES_OK, REG_BINARY, "\3", 1},
        {"Three Byte Flag", std::nullopt, RES_OK, REG_BINARY, "\1\0\0", 3},
        {"Short Plug-in Flag", std::nullopt, RES_NOT_REMOVABLE, REG_BINARY, "\2\0", 2},
        {"Empty Flag", std::nullopt, RES_NOT_REMOVABLE, REG_BINARY, "", 0},
        {"Long Flag", std::nullopt, RES_NOT_REMOVABLE, REG_BINARY, "\1\0\0\0\0", 5},
    };
    // Bit 0 of the stored number decides: 0x3, 0x1 and 0xFFFFFFFF have it, 0x0 and 0x2 do not. The
    // two bytes 01 00 make 1 and allow the removal, even when stored as REG_SZ, while the five
    // bytes 01 00 00 00 00 are too long and count as no flag.
    for (const auto& c : kCases) {
        const std::string name = c.name;
        CAPTURE(name);
        Installing manager;
        WriteRecord(c.name, c.installFlag);
        if (c.bytes) SetBytes(kDevices + c.name, "InstallFlag", c.type, c.bytes, c.size);
        WriteRecord("Bystander", 0x3);
        DeviceUnregistrationBlock block = Block("", "", c.name);
        CHECK(manager.Unregister(&block) == c.expected);
        CHECK(RecordExists(c.name) == (c.expected != RES_OK));
        CHECK(RecordExists("Bystander"));
    }
    Installing manager;
    DeviceUnregistrationBlock block = Block("", "", "Never Registered");
    CHECK(manager.Unregister(&block) == RES_NOT_REMOVABLE);
}

TEST_CASE("a record removed by name goes with every key below it, and its neighbours stay") {
    Installing manager;
    WriteRecord("Deep Cam", INSTALL_FLAG_BY_NAME);
    // Three more levels below the interface: the removal has to work from the bottom up, because
    // RegDeleteKey on Windows NT does not delete a key that still has subkeys.
    SetString(kDevices + "Deep Cam\\Capture\\Settings\\Saved\\Last", "Mode", "night");
    // Twelve sibling keys, each with a child, catch a removal that counts its index up while the
    // list shrinks and so skips keys.
    for (int i = 0; i < 12; ++i) CreateKey(kDevices + "Deep Cam\\Preset " + std::to_string(i) + "\\Frames");
    // Both neighbours could be removed by name and share the start of Deep Cam, so a match on part
    // of the name would take one of them.
    WriteRecord("Deep Cam 2", 0x3);
    WriteRecord("Deep", 0x3);
    DeviceUnregistrationBlock block = Block("", "", "Deep Cam");
    CHECK(manager.Unregister(&block) == RES_OK);
    CHECK_FALSE(RecordExists("Deep Cam"));
    CHECK(RecordExists("Deep Cam 2\\Capture"));
    CHECK(RecordExists("Deep\\Capture"));
}

TEST_CASE("a name field without its NUL is refused, and not read past") {
    Installing manager;
    WriteRecord("Bystander", 0x3);
    // doctest runs the whole case again from its top for each SUBCASE, so each one gets a new
    // manager, a new record and an unused block.
    EdgeOfMemory edge;
    SUBCASE("a device name that fills its field") {
        auto* block = edge.As<DeviceUnregistrationBlock>();
        *block = Block("", "", "");
        std::memset(block->deviceName, 'N', sizeof(block->deviceName));
        CHECK(manager.Unregister(block) == RES_INVALID_PARAMETER);
    }
    SUBCASE("a hardware identifier that fills its field, older layout") {
        auto* block = edge.As<DeviceUnregistrationBlockLegacy>();
        *block = LegacyBlock(0x100, kClassText, "");
        std::memset(block->hardwareId, 'H', sizeof(block->hardwareId));
        CHECK(manager.Unregister(block) == RES_INVALID_PARAMETER);
    }
    SUBCASE("a class GUID text that fills its field") {
        DeviceUnregistrationBlock block = Block("", "QV\\CAM", "");
        std::memset(block.classGuid, '{', sizeof(block.classGuid));
        CHECK(manager.Unregister(&block) == RES_INVALID_PARAMETER);
    }
    CHECK(RecordExists("Bystander"));
}

TEST_CASE("without an open manager nothing is removed") {
    // The interfaces key is created by hand, so a database is there and only the open manager is
    // lacking.
    DeleteDatabase();
    CreateKey(std::string(kInterfacesPath));
    WriteRecord("Cam", 0x3);
    Library library(false);
    DeviceUnregistrationBlock byName = Block("", "", "Cam");
    DeviceUnregistrationBlock byClass = Block(kEmptyClassText, kUnattachedId, "");
    DeviceUnregistrationBlock both = Block(kClassText, "QV\\CAM", "Cam");
    // The three answers differ. By name, even a record with the by-name flag is not removable; a
    // search without a match reports the closed manager; and the block with both a name and an
    // identifier is refused before the state of the manager counts.
    CHECK(library.Install(IMSG_UNREGISTER_DEVICE, &byName) == RES_NOT_REMOVABLE);
    CHECK(library.Install(IMSG_UNREGISTER_DEVICE, &byClass) == RES_NOT_OPEN);
    CHECK(library.Install(IMSG_UNREGISTER_DEVICE, &both) == RES_INVALID_PARAMETER);
    CHECK(RecordExists("Cam"));
}

TEST_CASE("removal by class removes the records named by the devices' DriverDesc") {
    PnpGround ground;
    PnpDeviceDraft one;
    one.name = "QVUNREG_ONE";
    one.setupClass = kClass;
    // The first entry holds two identifiers parted by a comma, and each has to match on its own:
    // qv\camera finds this device through the second. QV\CAM finds it too, but not Cam Two, whose
    // QV\CAMERA only starts with the same letters.
    one.hardwareIds = std::vector<std::string>{"QV\\CAM,QV\\CAMERA", "QV\\GENERIC"};
    one.configFlags = 0;
    one.driverDesc = "Cam One";
    PnpDeviceDraft two = one;
    two.name = "QVUNREG_TWO";
    two.hardwareIds = std::vector<std::string>{"QV\\CAMERA"};
    two.driverDesc = "Cam Two";
    PnpDeviceDraft failed = one;
    failed.name = "QVUNREG_FAILED";
    // The class and the identifiers are those of the first device, so only these flags keep the
    // record Cam Failed in place.
    failed.configFlags = 0x40;
    failed.driverDesc = "Cam Failed";
    for (const auto* wanted : {&one, &two, &failed}) ground.Add(*wanted);

    struct ClassCase {
        DWORD version;
        bool legacy;
        const char* hardwareId;
        std::vector<const char*> removed;
    };
    const ClassCase kCases[] = {
        {DATABASE_VERSION, false, "qv\\camera", {"Cam One", "Cam Two"}},
        {DATABASE_VERSION, false, "QV\\CAM", {"Cam One"}},
        {0x100, true, "QV\\GENERIC", {"Cam One"}},
        {0x102, true, "QV\\CAMERA", {"Cam One", "Cam Two"}},
        {0, true, "QV\\CAMERA", {"Cam One", "Cam Two"}},
        {DATABASE_VERSION, false, "QV\\NONE", {}},
        {DATABASE_VERSION, false, "", {}},
    };
    for (const auto& c : kCases) {
        CAPTURE(c.version);
        CAPTURE(c.hardwareId);
        Installing manager;
        WriteRecord("Cam One", INSTALL_FLAG_BY_NAME);  // registered by name: removed all the same
        WriteRecord("Cam Two", 0);
        WriteRecord("Cam Failed", 0);
        WriteRecord("Bystander", 0);
        DeviceUnregistrationBlock current = Block(kClassText, c.hardwareId, "", c.version);
        DeviceUnregistrationBlockLegacy legacy = LegacyBlock(c.version, kClassText, c.hardwareId);
        // Both layouts are filled in and one is sent. The cast gives the two branches a common
        // type, since pointers to unrelated structures have none.
        CHECK(manager.Unregister(c.legacy ? static_cast<void*>(&legacy) : &current) == RES_OK);
        for (const char* name : {"Cam One", "Cam Two", "Cam Failed", "Bystander"}) {
            CAPTURE(name);
            bool gone = false;
            for (const char* r : c.removed) gone |= std::strcmp(r, name) == 0;
            CHECK(RecordExists(name) == !gone);
        }
    }
}

TEST_CASE("a DriverDesc that is empty or holds a backslash names no record and removes nothing") {
    struct TextCase {
        const char* device;       // ROOT\<device>\0000, hardware identifier QV\<device>
        const char* driverDesc;
    };
    const TextCase kCases[] = {
        {"QVUNREG_BS_SUBKEY", "Cam BS\\Capture"},
        {"QVUNREG_BS_TRAILING", "Cam BS\\"},
        {"QVUNREG_BS_LEADING", "\\Cam BS"},
        {"QVUNREG_BS_BOTH", "\\Cam BS\\Capture\\"},
        {"QVUNREG_BS_EMPTY", ""},
    };
    PnpGround ground;
    for (const auto& c : kCases) {
        PnpDeviceDraft wanted;
        wanted.name = c.device;
        wanted.setupClass = kClass;
        wanted.hardwareIds = std::vector<std::string>{std::string("QV\\") + c.device};
        wanted.configFlags = 0;
        wanted.driverDesc = c.driverDesc;
        ground.Add(wanted);
    }
    for (const auto& c : kCases) {
        const std::string driverDesc = c.driverDesc;
        CAPTURE(driverDesc);
        Installing manager;
        WriteRecord("Cam BS", INSTALL_FLAG_BY_NAME);
        WriteRecord("Bystander", 0);
        DeviceUnregistrationBlock block = Block(kClassText, (std::string("QV\\") + c.device).c_str(), "");
        CHECK(manager.Unregister(&block) == RES_OK);
        // A subkey cannot outlive its key, so this one check covers both the record Cam BS and its
        // interface.
        CHECK(RecordExists("Cam BS\\Capture"));
        CHECK(RecordExists("Bystander\\Capture"));
    }
    // By name too: a device-interface subkey is no record, whatever values it holds.
    Installing manager;
    WriteRecord("Cam BS", INSTALL_FLAG_BY_NAME);
    // With this flag the subkey would pass the test for a registration by name, so only the
    // backslash in the name can cause the refusal.
    SetDword(kDevices + "Cam BS\\Capture", "InstallFlag", INSTALL_FLAG_BY_NAME);
    DeviceUnregistrationBlock block = Block("", "", "Cam BS\\Capture");
    CHECK(manager.Unregister(&block) == RES_NOT_REMOVABLE);
    CHECK(RecordExists("Cam BS\\Capture"));
}

TEST_CASE("child: unattached devices of the family's device tree" * doctest::skip()) {
    // doctest leaves a skipped case out of a normal run. An empty version ends the case here,
    // before anything is written to the registry.
    const std::string version = EmulatedVersion();
    REQUIRE_FALSE(version.empty());
    UnattachedDevices tree;
    Installing manager;
    UnattachedDevices::WriteRecords();
    WriteRecord("Bystander", 0x3);
    // No device has this class, so the search comes back empty and the removal turns to the device
    // tree.
    DeviceUnregistrationBlock block = Block(kEmptyClassText, kUnattachedId, "");
    CHECK(manager.Unregister(&block) == RES_OK);
    CheckRemoved(ExpectedRemovals(version));
}

TEST_CASE("devices that the search does not list are removed through the device tree of the family") {
    // The pattern has to fit the title of the child case above, and 0 stands for a child run
    // without a failed check.
    for (const char* version : kEmulatedVersions) CHECK(RunEmulated(version, "child: unattached devices*") == 0);
}

// The devices of these classes are made by the parent (see below).
TEST_CASE("child: the device tree is read only when the search finds nothing" * doctest::skip()) {
    struct SearchCase {
        const char* classText;
        std::vector<std::string> removed;
    };
    // The parent starts this case as winxp, so where the tree is read the names of the NT tree go.
    // The second and third rows show that one matching device with a driver key is enough to keep
    // the tree unread, even when its text removes nothing.
    const SearchCase kCases[] = {
        {kNoKeyClassText, {"NT One", "NT Two"}},  // a match without a driver key counts as none
        {kNobodyClassText, {}},                   // a DriverDesc that names no record: found all the same
        {kEmptyDescClassText, {}},                // an empty DriverDesc names no record
        {kEmptyClassText, {"NT One", "NT Two"}},
    };
    UnattachedDevices tree;
    for (const auto& c : kCases) {
        CAPTURE(c.classText);
        Installing manager;
        UnattachedDevices::WriteRecords();
        WriteRecord("Bystander", 0x3);
        DeviceUnregistrationBlock block = Block(c.classText, kUnattachedId, "");
        CHECK(manager.Unregister(&block) == RES_OK);
        CheckRemoved(c.removed);
    }
}

TEST_CASE("the device tree is read only when the search finds nothing") {
    PnpGround ground;
    PnpDeviceDraft noKey;
    noKey.name = "QVUNREG_NOKEY";
    noKey.setupClass = kNoKeyClass;
    noKey.hardwareIds = std::vector<std::string>{kUnattachedId};
    noKey.configFlags = 0;
    // The copy takes over the identifier and has no description until one is set; noKey itself
    // never gets one, and so has no driver key.
    PnpDeviceDraft nobody = noKey;
    nobody.name = "QVUNREG_NOBODY";
    nobody.setupClass = kNobodyClass;
    nobody.driverDesc = "Nobody Registered";
    PnpDeviceDraft emptyDesc = noKey;
    emptyDesc.name = "QVUNREG_EMPTYDESC";
    emptyDesc.setupClass = kEmptyDescClass;
    emptyDesc.driverDesc = "";
    for (const auto* wanted : {&noKey, &nobody, &emptyDesc}) ground.Add(*wanted);
    // The ground must last until the child has ended, since the child searches for the devices
    // made here.
    CHECK(RunEmulated("winxp", "child: the device tree is read only when*") == 0);
}
