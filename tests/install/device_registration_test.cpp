// IMSG_REGISTER_DEVICE by name through the install export, against the
// registry database.
#include "install_blocks.h"

namespace {

// An open installation with the interfaces Capture and Control registered.
struct Installation {
    // Each Installation has its own library and leaves the installation open, so a test that needs
    // a closed manager sends IMSG_END_INSTALL itself.
    Library lib;
    Installation() {
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        // Device entries may name only registered interfaces, so these two must exist before the
        // first call of Register. Tests that count interfaces rely on there being exactly two.
        REQUIRE(RegisterInterfaces(lib, {"Capture", "Control"}) == Result(RES_OK));
    }
    // The block lives only for the length of the call, and the result is returned unchecked so
    // that tests can expect failures too.
    Result Register(const DeviceDraft& wanted) {
        Bytes block = DeviceBlock(wanted);
        return lib.Install(IMSG_REGISTER_DEVICE, block.data());
    }
};

// The plug-in path goes into the draft whatever the flags say. That lets a test send a path
// without INSTALL_FLAG_PLUGIN and check that it is not stored.
DeviceDraft ByName(const std::string& name, std::vector<ModuleDraft> modules, DWORD flags = INSTALL_FLAG_BY_NAME,
                  const std::string& plugIn = "") {
    DeviceDraft wanted;
    wanted.flags = flags;
    wanted.deviceName = name;
    wanted.plugInPath = plugIn;
    wanted.modules = std::move(modules);
    return wanted;
}

// Cuts the value at its first NUL, since a stored value can hold a whole field with bytes behind
// the text. A missing value gives "(missing)", so it cannot pass for an empty string.
std::string StoredString(const std::string& path, const char* name) {
    std::string value;
    if (!GetString(path, name, &value)) return "(missing)";
    return value.substr(0, value.find('\0'));
}

}  // namespace

TEST_CASE("registration by name writes the device record") {
    struct Case {
        DWORD flags;
        std::string plugIn;
        bool plugInStored;
    };
    // One character less than the field leaves room for just the NUL, so this is the longest path
    // that can be registered. One more character is refused, as a later test shows.
    const std::string longest(QV_INSTALL_NAME_LEN - 1, 'p');
    const Case cases[] = {
        {INSTALL_FLAG_BY_NAME, "ignored.dll", false},
        {INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN, "plugin.dll", true},
        {INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN, longest, true},
        {INSTALL_FLAG_BY_NAME | 0x80000010, "", false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.flags);
        CAPTURE(c.plugIn.size());
        Installation install;
        CHECK(install.Register(ByName("Camera", {{"Capture", 0x100, "cap.dll", "CapEntry"},
                                                 {"control", 0x200, "ctl.dll", "CtlEntry"}},
                                      c.flags, c.plugIn)) == Result(RES_OK));
        // The flags are stored as they came, including bits such as 0x80000010 that have no part
        // in the choice of registration.
        CHECK(DwordOr(DevicePath("Camera"), "InstallFlag", kMissing) == c.flags);
        CHECK(ValueExists(DevicePath("Camera"), "PlugIn") == c.plugInStored);
        if (c.plugInStored) {
            CHECK(StoredString(DevicePath("Camera"), "PlugIn") == c.plugIn);
            // The stored size counts the text and its NUL and not the whole field: "plugin.dll"
            // has 10 characters and takes 11 bytes.
            CHECK(ValueSize(DevicePath("Camera"), "PlugIn") == c.plugIn.size() + 1);
        }
        CHECK(DwordOr(DeviceInterfacePath("Camera", "Capture"), "ModuleType", kMissing) == 0x100);
        CHECK(StoredString(DeviceInterfacePath("Camera", "Capture"), "ModuleName") == "cap.dll");
        CHECK(StoredString(DeviceInterfacePath("Camera", "Capture"), "ModuleEP") == "CapEntry");
        // The entry was sent as "control" and is read back as "Control", because registry key
        // names are compared without regard to case.
        CHECK(DwordOr(DeviceInterfacePath("Camera", "Control"), "ModuleType", kMissing) == 0x200);
        CHECK(StoredString(DeviceInterfacePath("Camera", "Control"), "ModuleName") == "ctl.dll");
    }
}

TEST_CASE("ModuleName and ModuleEP are stored as the whole 128-byte field") {
    // The entry ends right before an inaccessible page, and the fields hold
    // bytes after their NUL up to their last byte.
    std::string moduleName = std::string("cam.dll") + '\0' + std::string(QV_INTERFACE_NAME_LEN - 8, 'x');
    // The text of 5 characters, its NUL and the filler of QV_INTERFACE_NAME_LEN - 6 characters add
    // up to the full field, so the last byte before the inaccessible page is in use.
    std::string entryPoint = std::string("Entry") + '\0' + std::string(QV_INTERFACE_NAME_LEN - 6, 'y');
    struct Case {
        const char* what;
        std::string moduleName, entryPoint;
    };
    const Case cases[] = {
        {"short texts", "m.dll", "E"},
        {"127 characters", std::string(127, 'm'), std::string(127, 'e')},
        {"bytes after the NUL to the field's end", moduleName, entryPoint},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Installation install;
        EdgeOfMemory memory;
        Bytes bytes = DeviceBlock(ByName("Camera", {{"Capture", MODULE_TYPE_DLL, c.moduleName, c.entryPoint}}));
        // Only an exact fit shows an overrun: with the block's end at the page boundary, a read of
        // even one byte more would touch the inaccessible page.
        CHECK(install.lib.Install(IMSG_REGISTER_DEVICE, AtEdge(memory, bytes)) == Result(RES_OK));
        const std::string path = DeviceInterfacePath("Camera", "Capture");
        CHECK(ValueSize(path, "ModuleName") == StoredFieldSize(c.moduleName));
        CHECK(ValueSize(path, "ModuleEP") == StoredFieldSize(c.entryPoint));
        std::string stored;
        REQUIRE(GetString(path, "ModuleEP", &stored));
        // The bytes behind the NUL are compared only where the registry keeps them. Elsewhere the
        // sizes and the text up to the NUL are still checked.
        if (KeepsWholeStringFields())
            CHECK(stored.substr(0, c.entryPoint.size()) == c.entryPoint.substr(0, QV_INTERFACE_NAME_LEN));
        CHECK(StoredString(path, "ModuleName") == c.moduleName.substr(0, c.moduleName.find('\0')));
    }
}

TEST_CASE("a device registered again keeps the modules it has and gets the new flags") {
    Installation install;
    REQUIRE(install.Register(ByName("Camera", {{"Capture", 0x100, "old.dll", "OldEntry"}},
                                    INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN, "old-plugin.dll")) == Result(RES_OK));
    // The second block differs in the case of the name, in the module's type, file and entry
    // point, and in the flags, so each check below can tell which of the two registrations a value
    // came from.
    CHECK(install.Register(ByName("CAMERA", {{"Capture", 0x222, "new.dll", "NewEntry"},
                                             {"Control", 0x100, "ctl.dll", "CtlEntry"}})) == Result(RES_OK));
    // The flags are replaced and not merged: the plug-in bit of the first registration is gone.
    CHECK(DwordOr(DevicePath("Camera"), "InstallFlag", kMissing) == INSTALL_FLAG_BY_NAME);
    // Without INSTALL_FLAG_PLUGIN the second registration neither writes nor deletes the path, so
    // the old value stays although the flags no longer mention it.
    CHECK(StoredString(DevicePath("Camera"), "PlugIn") == "old-plugin.dll");
    // An interface the device already has is skipped as a whole, so 0x222 and the new names are
    // not stored, while the missing Control entry is added.
    CHECK(DwordOr(DeviceInterfacePath("Camera", "Capture"), "ModuleType", kMissing) == 0x100);
    CHECK(StoredString(DeviceInterfacePath("Camera", "Capture"), "ModuleName") == "old.dll");
    CHECK(StoredString(DeviceInterfacePath("Camera", "Capture"), "ModuleEP") == "OldEntry");
    CHECK(StoredString(DeviceInterfacePath("Camera", "Control"), "ModuleName") == "ctl.dll");
    // "CAMERA" and "Camera" are the same registry key, so there is still one device.
    CHECK(SubkeyCount(DevicesPath()) == 1);

    // A new plug-in path replaces the old one.
    CHECK(install.Register(ByName("Camera", {}, INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN, "new-plugin.dll")) ==
          Result(RES_OK));
    // The second block had no module entries, which is accepted: a device can be registered again
    // just to change its path.
    CHECK(StoredString(DevicePath("Camera"), "PlugIn") == "new-plugin.dll");
}

TEST_CASE("a block that cannot be registered writes nothing") {
    // Exactly as many characters as the field has bytes, so no NUL fits. The library has to find
    // this within the field and must not read on into the next one.
    const std::string unterminated(QV_INTERFACE_NAME_LEN, 'n');
    struct Case {
        const char* what;
        DeviceDraft wanted;
    };
    // In several cases a valid "Capture" entry comes before the bad one. They fail the test if the
    // library writes the good entry and leaves it there when it reaches the second.
    const Case cases[] = {
        {"the second entry names an unregistered interface",
         ByName("Camera", {{"Capture"}, {"Unknown"}}, INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN, "p.dll")},
        {"an empty interface name", ByName("Camera", {{"Capture"}, {""}})},
        {"an interface name that fills its field", ByName("Camera", {{"Capture"}, {unterminated}})},
        {"a module name that fills its field", ByName("Camera", {{"Capture", MODULE_TYPE_DLL, unterminated}})},
        {"an entry point that fills its field", ByName("Camera", {{"Capture", MODULE_TYPE_DLL, "m.dll", unterminated}})},
        {"an empty device name", ByName("", {{"Capture"}})},
        {"an empty device name without entries", ByName("", {})},
        {"a device name with a backslash", ByName("Camera\\Capture", {{"Capture"}})},
        {"a device name that fills its field", ByName(std::string(QV_INSTALL_NAME_LEN, 'd'), {{"Capture"}})},
        {"a plug-in flag with an empty path", ByName("Camera", {{"Capture"}}, INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN, "")},
        {"a plug-in path that fills its field",
         ByName("Camera", {{"Capture"}}, INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN, std::string(QV_INSTALL_NAME_LEN, 'p'))},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Installation install;
        // At the end of accessible memory, so that a read past a field faults.
        EdgeOfMemory memory;
        Bytes bytes = DeviceBlock(c.wanted);
        CHECK(install.lib.Install(IMSG_REGISTER_DEVICE, AtEdge(memory, bytes)) == Result(RES_INSTALL_FAILED));
        // No device key may remain, not even an empty one made before the fault in the block was
        // found.
        CHECK(SubkeyCount(DevicesPath()) == 0);
        // An empty name used as a subkey addresses the parent key itself, so a record written
        // under it would show up as values of the devices key and not as a new subkey.
        CHECK_FALSE(ValueExists(DevicesPath(), "InstallFlag"));
        // Capture and Control are still the only interfaces; naming "Unknown" in a device block
        // must not create it.
        CHECK(SubkeyCount(InterfacesPath()) == 2);
    }
}

TEST_CASE("a failing registration leaves a record that existed before") {
    Installation install;
    REQUIRE(install.Register(ByName("Camera", {{"Capture", 0x100, "cap.dll", "CapEntry"}},
                                    INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN, "plugin.dll")) == Result(RES_OK));
    // The plug-in flag with an empty path makes this fail, and the extra bit 0x40 makes the new
    // flags recognisable in the record.
    CHECK(install.Register(ByName("Camera", {{"Control"}}, INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN | 0x40, "")) ==
          Result(RES_INSTALL_FAILED));
    CHECK(KeyExists(DevicePath("Camera")));
    // Failure removes only what the call itself created. Here the device key was there before, so
    // its module and its old plug-in path must survive.
    CHECK(StoredString(DeviceInterfacePath("Camera", "Capture"), "ModuleName") == "cap.dll");
    CHECK(StoredString(DevicePath("Camera"), "PlugIn") == "plugin.dll");
    // The flags were rewritten before the path was found wanting.
    CHECK(DwordOr(DevicePath("Camera"), "InstallFlag", kMissing) == (INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN | 0x40));
    // The path is handled before the entries, so the valid Control entry of the failed block is
    // not written.
    CHECK_FALSE(KeyExists(DeviceInterfacePath("Camera", "Control")));
}

TEST_CASE("a block of a newer version is refused") {
    // The highest value also shows that versions are compared as unsigned numbers: as a signed
    // number it would be -1 and would pass for an old one.
    for (DWORD version : {0x102u, 0xFFFFFFFFu}) {
        CAPTURE(version);
        Installation install;
        DeviceDraft wanted = ByName("Camera", {{"Capture"}});
        wanted.version = version;
        CHECK(install.Register(wanted) == Result(RES_BAD_VERSION));
        CHECK(SubkeyCount(DevicesPath()) == 0);
    }
}

TEST_CASE("on a manager that is not open registration by name fails") {
    struct Case {
        const char* what;
        DeviceDraft wanted;
    };
    const Case cases[] = {
        {"with an entry", ByName("Camera", {{"Capture"}})},
        {"without entries", ByName("Camera", {})},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Installation install;
        // The interfaces stay registered after this message, so the failure below comes from the
        // closed manager and not from an unknown interface.
        REQUIRE(install.lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
        CHECK(install.Register(c.wanted) == Result(RES_INSTALL_FAILED));
        CHECK(SubkeyCount(DevicesPath()) == 0);
    }
    Installation install;
    REQUIRE(install.lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    // The version is tested before the state of the manager, so a newer block gets RES_BAD_VERSION
    // here and not RES_INSTALL_FAILED.
    DeviceDraft newer = ByName("Camera", {});
    newer.version = 0x102;
    CHECK(install.Register(newer) == Result(RES_BAD_VERSION));
}

TEST_CASE("a manager opened read-only first cannot create device records") {
    {
        // This object only leaves behind a database with the two interfaces. Its scope ends before
        // the reader is made, so the reader opens the database on its own.
        Installation setup;
        REQUIRE(setup.lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    }
    Library reader(false);
    // The order matters: the runtime opening comes first and takes the keys read-only, and the
    // later IMSG_BEGIN_INSTALL succeeds without gaining write access.
    REQUIRE(reader.Run(MSG_OPEN) == Result(RES_OK));
    REQUIRE(reader.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    Bytes block = DeviceBlock(ByName("Camera", {{"Capture"}}));
    const Result result = reader.Install(IMSG_REGISTER_DEVICE, block.data());
    // The expected result depends on the registry and not on the library, so it is chosen by
    // testing what the registry enforces.
    if (RegistryEnforcesReadOnlyKeys()) {
        CHECK(result == Result(RES_INSTALL_FAILED));
        CHECK_FALSE(KeyExists(DevicePath("Camera")));
    } else {
        // Wine grants every access on any key handle.
        MESSAGE("the registry does not enforce read-only keys here");
        CHECK(result == Result(RES_OK));
    }
    // Both openings are ended, each by its own message, and both must still succeed after the
    // registration, whichever way it went.
    CHECK(reader.Install(IMSG_END_INSTALL) == Result(RES_OK));
    CHECK(reader.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("unregistration of interfaces keeps those a registered device uses") {
    Installation install;
    // The device names the interface in lower case and the list below in mixed case, so the search
    // for users of an interface must ignore case.
    REQUIRE(install.Register(ByName("Camera", {{"capture"}})) == Result(RES_OK));
    Bytes list = InterfaceBlock(DATABASE_VERSION, {{"Capture", 0, 0, 0}, {"Control", 0, 0, 0}});
    // An interface that is kept because it is in use does not make the message fail; the rest of
    // the list is still worked through.
    CHECK(install.lib.Install(IMSG_UNREGISTER_INTERFACES, list.data()) == Result(RES_OK));
    CHECK(KeyExists(InterfacePath("Capture")));
    CHECK_FALSE(KeyExists(InterfacePath("Control")));
    // The count follows what was really removed: two interfaces less the one deleted, although the
    // list named both.
    CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 1);
}
