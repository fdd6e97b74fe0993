// What a setup program hears when it sends an install message without
// IMSG_BEGIN_INSTALL, on a machine with the database and on one without:
// the registrations and removals preset RES_NOT_OPEN and run on without the
// manager's keys, so the failure they meet comes back instead; nothing of
// the database changes.
#include "install_blocks.h"

namespace {

constexpr char kImageClass[] = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// Fills the fixed block field by field and returns its raw bytes, so that it fits the same table
// as the other blocks. The cases pass either a hardware ID or a device name and leave the other
// empty, which decides between removal by class and by name.
Bytes UnregistrationBlock(const std::string& hardwareId, const std::string& deviceName) {
    DeviceUnregistrationBlock block = {};
    block.version = DATABASE_VERSION;
    PutField(reinterpret_cast<BYTE*>(block.classGuid), sizeof(block.classGuid), kImageClass);
    PutField(reinterpret_cast<BYTE*>(block.hardwareId), sizeof(block.hardwareId), hardwareId);
    PutField(reinterpret_cast<BYTE*>(block.deviceName), sizeof(block.deviceName), deviceName);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&block);
    return Bytes(bytes, bytes + sizeof(block));
}

DeviceDraft ByName(std::vector<ModuleDraft> modules) {
    DeviceDraft draft;
    draft.deviceName = "Cam";
    draft.modules = std::move(modules);
    return draft;
}

// Flags of 0 leave out INSTALL_FLAG_BY_NAME, so the registration goes through the device search.
// The hardware ID is meant to match no device, which keeps the outcome independent of the
// machine's hardware.
DeviceDraft BySearch(std::vector<ModuleDraft> modules) {
    DeviceDraft draft;
    draft.flags = 0;
    draft.classGuid = kImageClass;
    draft.hardwareId = "QV\\NO_SUCH_DEVICE";
    draft.modules = std::move(modules);
    return draft;
}

}  // namespace

TEST_CASE("install messages sent before IMSG_BEGIN_INSTALL") {
    struct Case {
        const char* what;
        DWORD message;
        // An empty block stands for a message without a parameter and is sent as a null pointer.
        Bytes block;
        Result withDatabase;
        Result withoutDatabase;
    };
    // Pairs with and without an entry show where the preset survives. A search without modules
    // meets no failure and returns RES_NOT_OPEN, but with the module "Kept" the interface lookup
    // fails first and gives RES_INSTALL_FAILED, even when the database holds that interface.
    const Case cases[] = {
        {"register interfaces", IMSG_REGISTER_INTERFACES, InterfaceBlock(DATABASE_VERSION, {{"Cam", 4, 8, 0x500}}),
         RES_INSTALL_FAILED, RES_REGISTRY_ERROR},
        {"register no interface", IMSG_REGISTER_INTERFACES, InterfaceBlock(DATABASE_VERSION, {}), RES_NOT_OPEN,
         RES_REGISTRY_ERROR},
        {"unregister interfaces", IMSG_UNREGISTER_INTERFACES, InterfaceBlock(DATABASE_VERSION, {{"Kept", 0, 0, 0}}),
         RES_NOT_OPEN, RES_NOT_OPEN},
        {"register a device by name", IMSG_REGISTER_DEVICE, DeviceBlock(ByName({{"Kept"}})), RES_INSTALL_FAILED,
         RES_INSTALL_FAILED},
        {"register a device by name, no module", IMSG_REGISTER_DEVICE, DeviceBlock(ByName({})), RES_INSTALL_FAILED,
         RES_INSTALL_FAILED},
        // The interfaces are looked up before the search, without keys.
        {"register by search", IMSG_REGISTER_DEVICE, DeviceBlock(BySearch({{"Kept"}})), RES_INSTALL_FAILED,
         RES_INSTALL_FAILED},
        {"register by a search that finds nothing, no module", IMSG_REGISTER_DEVICE, DeviceBlock(BySearch({})),
         RES_NOT_OPEN, RES_NOT_OPEN},
        {"unregister a device by name", IMSG_UNREGISTER_DEVICE, UnregistrationBlock("", "Kept Camera"),
         RES_NOT_REMOVABLE, RES_NOT_REMOVABLE},
        {"unregister by class", IMSG_UNREGISTER_DEVICE, UnregistrationBlock("QV\\NO_SUCH_DEVICE", ""), RES_NOT_OPEN,
         RES_NOT_OPEN},
        {"end the installation", IMSG_END_INSTALL, Bytes(), RES_OK, RES_OK},
    };
    for (const Case& c : cases) {
        for (bool database : {true, false}) {
            const std::string what = c.what;
            CAPTURE(what);
            CAPTURE(database);
            // Every run starts from no database, so what one case leaves behind cannot decide the
            // next one's result.
            DeleteDatabase();
            if (database) {
                // An earlier setup's database: one interface and one device by name.
                Library setup;
                // This installation is begun and ended by a separate library object that is gone
                // before the tested one is made. The tested library therefore has had no
                // IMSG_BEGIN_INSTALL of its own.
                REQUIRE(setup.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
                REQUIRE(RegisterInterfaces(setup, {"Kept"}) == Result(RES_OK));
                DeviceDraft kept = ByName({{"Kept"}});
                kept.deviceName = "Kept Camera";
                Bytes device = DeviceBlock(kept);
                REQUIRE(setup.Install(IMSG_REGISTER_DEVICE, device.data()) == Result(RES_OK));
                REQUIRE(setup.Install(IMSG_END_INSTALL) == Result(RES_OK));
            }
            Library lib(false);
            // The table is const, so each run sends its own writable copy of the block.
            Bytes block = c.block;
            CHECK(lib.Install(c.message, block.empty() ? nullptr : block.data()) ==
                  (database ? c.withDatabase : c.withoutDatabase));
            // Checked in both directions: an existing database survives the message, and a missing
            // one is not created by it.
            CHECK(KeyExists(kRootPath) == database);
            if (database) {
                // The exact lists catch both kinds of change: a "Cam" that was added, or a "Kept"
                // that was removed although the message had no open installation.
                CHECK(SubkeyNames(InterfacesPath()) == std::vector<std::string>{"Kept"});
                CHECK(SubkeyNames(DevicesPath()) == std::vector<std::string>{"Kept Camera"});
            }
        }
    }
}
