// IMSG_REGISTER_INTERFACES and IMSG_UNREGISTER_INTERFACES through the install
// export, against the registry database.
#include "install_blocks.h"

namespace {

// DATABASE_VERSION selects the current entry layout; 0x100 and 0 both select the older one, whose
// entries lack the device name offset and are 4 bytes shorter. Looping over these values runs a
// test against both strides.
const DWORD kLayouts[] = {DATABASE_VERSION, 0x100, 0};

struct Numbers {
    DWORD r1o, r2o, moc;
};

// Reads the values back from the registry rather than from the block. A value that is absent comes
// back as kMissing, so a number that was not stored cannot pass for a stored 0.
Numbers Stored(const std::string& name) {
    return {DwordOr(InterfacePath(name), "R1OValue", kMissing), DwordOr(InterfacePath(name), "R2OValue", kMissing),
            DwordOr(InterfacePath(name), "MOCValue", kMissing)};
}

// The block is passed as mutable bytes because registration writes the created flag of an entry
// back into it; tests read those flags with CreatedFlag after the call.
Result Register(Library& lib, Bytes& block) { return lib.Install(IMSG_REGISTER_INTERFACES, block.data()); }
Result Unregister(Library& lib, Bytes& block) { return lib.Install(IMSG_UNREGISTER_INTERFACES, block.data()); }

}  // namespace

// Both flags are expected to be 1 for each version, which holds only if a pass starts without the
// interfaces of the pass before. That is why the Library is constructed inside the loop.
TEST_CASE("registration stores the three numbers of each new interface, in both layouts") {
    for (DWORD version : kLayouts) {
        CAPTURE(version);
        Library lib;
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        // The block ends right before an inaccessible page: no entry past the count is read.
        EdgeOfMemory memory;
        void* block = AtEdge(memory, InterfaceBlock(version, {{"Capture", 12, 16, 0x500}, {"Control", 20, 24, 0x600}}));
        CHECK(lib.Install(IMSG_REGISTER_INTERFACES, block) == Result(RES_OK));
        CHECK(CreatedFlag(block, 0) == 1);
        CHECK(CreatedFlag(block, 1) == 1);
        // An older block has no field for this number, so InterfaceBlock drops the 12 and
        // registration is expected to store 4 instead. The other two numbers exist in both
        // layouts: Capture gives 12, 16, 0x500 from a current block and 4, 16, 0x500 from an older
        // one.
        const DWORD r1o = version == DATABASE_VERSION ? 12 : 4;
        const Numbers capture = Stored("Capture");
        CHECK(capture.r1o == r1o);
        CHECK(capture.r2o == 16);
        CHECK(capture.moc == 0x500);
        CHECK(Stored("Control").r1o == (version == DATABASE_VERSION ? 20u : 4u));
        CHECK(Stored("Control").moc == 0x600);
        CHECK(DwordOr(InfoPath(), "Version", kMissing) == DATABASE_VERSION);
        CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 2);
        CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
        CHECK(KeyExists(InterfacePath("Capture")));
    }
}

TEST_CASE("open commands 0xCE to 0x140 are refused, their neighbours registered") {
    struct Case {
        DWORD openCommand;
        Result expected;
    };
    // Both ends of the reserved range are tested from each side: 0xCD and 0x141 are the nearest
    // codes that still register, 0xCE and 0x140 the first and last that do not.
    const Case cases[] = {
        {0xCD, RES_OK}, {0xCE, RES_RESERVED_CODE}, {0x100, RES_RESERVED_CODE},
        {0x140, RES_RESERVED_CODE}, {0x141, RES_OK},
    };
    for (DWORD version : kLayouts) {
        for (const Case& c : cases) {
            CAPTURE(version);
            CAPTURE(c.openCommand);
            Library lib;
            REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
            // The flag starts at 7 because registration writes 0 or 1 there. A 7 found afterwards
            // therefore proves that the entry's flag was not written.
            Bytes block = InterfaceBlock(version, {{"Cam", 4, 8, c.openCommand, 7}});
            CHECK(Register(lib, block) == c.expected);
            CHECK(KeyExists(InterfacePath("Cam")) == (c.expected == Result(RES_OK)));
            // A refused entry is not looked at further: its flag is as the caller left it.
            CHECK(CreatedFlag(block.data(), 0) == (c.expected == Result(RES_OK) ? 1u : 7u));
        }
    }
}

TEST_CASE("a refused entry rolls back what the call created before it") {
    // X and Z are new, Y has a reserved open command; Old was registered before.
    for (DWORD version : kLayouts) {
        CAPTURE(version);
        Library lib;
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        // This stores 4, 8 and 0x500 for Old. The block below offers 40, 44 and 0x700 for the same
        // name, so an overwrite would show in the numbers.
        REQUIRE(RegisterInterfaces(lib, {"Old"}) == Result(RES_OK));
        REQUIRE(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 1);
        // The registration of Old has already written Version. Removing the Info key makes the
        // later check prove that the refused call wrote it again, before it reached the bad entry.
        DeleteKeyTree(InfoPath());

        // The order of entries matters. Old exists and gets flag 0, X is created and gets 1, Y
        // stops the call, and Z is not reached. Y and Z keep the 5 they started with, which tells
        // them apart from entries that were handled.
        Bytes block = InterfaceBlock(version, {{"Old", 40, 44, 0x700, 5},
                                               {"X", 4, 8, 0x500, 5},
                                               {"Y", 4, 8, 0x120, 5},
                                               {"Z", 4, 8, 0x500, 5}});
        CHECK(Register(lib, block) == Result(RES_RESERVED_CODE));
        CHECK_FALSE(KeyExists(InterfacePath("X")));
        CHECK_FALSE(KeyExists(InterfacePath("Y")));
        CHECK_FALSE(KeyExists(InterfacePath("Z")));
        // What existed before the call stays, with its own numbers.
        CHECK(KeyExists(InterfacePath("Old")));
        CHECK(Stored("Old").moc == 0x500);
        // X's flag still tells that the call had created it.
        CHECK(CreatedFlag(block.data(), 0) == 0);
        CHECK(CreatedFlag(block.data(), 1) == 1);
        CHECK(CreatedFlag(block.data(), 2) == 5);
        CHECK(CreatedFlag(block.data(), 3) == 5);
        CHECK(DwordOr(InfoPath(), "Version", kMissing) == DATABASE_VERSION);
        // X was created and removed again within the call, so the count must still be the 1 that
        // was stored for Old.
        CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 1);
    }
}

TEST_CASE("an interface registered again keeps its numbers") {
    Library lib;
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    Bytes first = InterfaceBlock(DATABASE_VERSION, {{"Cam", 12, 16, 0x500}});
    REQUIRE(Register(lib, first) == Result(RES_OK));
    // The true count is 1. The wrong value 77 is planted so that a rewrite of the count would be
    // noticed even if it wrote the correct number.
    SetDword(InterfacesPath(), "InterfacesCount", 77);

    // Registry key names ignore case, so CAM opens the existing Cam key. The flag goes from 9 to
    // 0, which tells the caller that this call did not create the interface.
    Bytes again = InterfaceBlock(DATABASE_VERSION, {{"CAM", 20, 24, 0x600, 9}});
    CHECK(Register(lib, again) == Result(RES_OK));
    CHECK(CreatedFlag(again.data(), 0) == 0);
    const Numbers stored = Stored("Cam");
    CHECK(stored.r1o == 12);
    CHECK(stored.r2o == 16);
    CHECK(stored.moc == 0x500);
    // Nothing new: the count is not written.
    CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 77);
}

TEST_CASE("InterfacesCount is the count before the call plus the subkeys it created") {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        DWORD expected;
    };
    // Three subkeys exist before each call. Two new names give 3 + 2 = 5, and one new name gives 3
    // + 1 = 4. New1 and NEW1 are the same key to the registry, so the second entry finds the first
    // one's subkey and the sum is again 4.
    const Case cases[] = {
        {"two new", {"New1", "New2"}, 5},
        {"one new, one existing", {"New1", "Pre2"}, 4},
        {"the same new name twice", {"New1", "NEW1"}, 4},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Library lib;
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        // These keys are created directly, without registration and without values. They still
        // have to be counted, so the count before the call must come from the subkeys themselves;
        // the stored 1000 would show up in the result if it were used as the base.
        for (const char* name : {"Pre1", "Pre2", "Pre3"}) CreateKey(InterfacePath(name));
        SetDword(InterfacesPath(), "InterfacesCount", 1000);
        CHECK(RegisterInterfaces(lib, c.names) == Result(RES_OK));
        CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == c.expected);
    }
}

TEST_CASE("a block of a newer version is refused before anything is written") {
    // 0xFFFFFFFF is -1 when read as a signed number. A signed comparison would take it for an
    // older version and accept the block, so its refusal pins down an unsigned comparison.
    for (DWORD version : {0x102u, 0xFFFFFFFFu}) {
        CAPTURE(version);
        Library lib;
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        Bytes block = InterfaceBlock(version, {{"Cam", 4, 8, 0x500}});
        CHECK(Register(lib, block) == Result(RES_BAD_VERSION));
        // The version test has to come before the write of Version, otherwise a refused block
        // would still leave its mark in the Info key.
        CHECK_FALSE(ValueExists(InfoPath(), "Version"));
        CHECK(SubkeyCount(InterfacesPath()) == 0);
        CHECK_FALSE(ValueExists(InterfacesPath(), "InterfacesCount"));
    }
}

TEST_CASE("a block without entries writes Version and nothing else") {
    // The count is a signed LONG, and 0x80000000 becomes the most negative one. Read as unsigned,
    // -1 or 0x80000000 would send the loop far beyond the block.
    for (LONG count : {0L, -1L, LONG(0x80000000)}) {
        CAPTURE(count);
        Library lib;
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        Bytes block = InterfaceBlock(DATABASE_VERSION, {{"Cam", 4, 8, 0x500}});
        // The block is built with one valid entry and only its count is overwritten. An entry that
        // was processed in spite of the count would create Cam and replace the 0xCCCCCCCC in its
        // flag.
        Put(block, 4, count);
        CHECK(Register(lib, block) == Result(RES_OK));
        CHECK(DwordOr(InfoPath(), "Version", kMissing) == DATABASE_VERSION);
        CHECK(SubkeyCount(InterfacesPath()) == 0);
        CHECK_FALSE(ValueExists(InterfacesPath(), "InterfacesCount"));
        CHECK(CreatedFlag(block.data(), 0) == 0xCCCCCCCC);
    }
}

TEST_CASE("names that are empty, fill their field or hold a backslash are refused") {
    // Blocks end right before an inaccessible page, so that a read past the
    // name field would fault.
    const std::string unterminated(QV_INTERFACE_NAME_LEN, 'A');
    for (DWORD version : kLayouts) {
        // Each name would do harm in its own way if it reached the registry. An empty subkey name
        // stands for the Interfaces key itself, a name without a NUL runs on into the numbers
        // behind it, and Kept\Sub would create a key below another interface.
        for (const std::string& bad : {std::string(), unterminated, std::string("Kept\\Sub")}) {
            CAPTURE(version);
            CAPTURE(bad);
            Library lib;
            EdgeOfMemory memory;
            REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
            REQUIRE(RegisterInterfaces(lib, {"Kept"}) == Result(RES_OK));
            // Offsets without a zero byte: a read past the name runs on to the page's end.
            Bytes bytes = InterfaceBlock(version, {{"New", 4, 8, 0x500}, {bad, 0x01010101, 0x01010101, 0x01010101, 5}});
            void* block = AtEdge(memory, bytes);
            CHECK(lib.Install(IMSG_REGISTER_INTERFACES, block) == Result(RES_INSTALL_FAILED));
            // New is created first and then rolled back, yet its flag stays 1. The bad entry's
            // flag changes from 5 to 0, unlike an entry with a reserved open command, whose flag
            // is left untouched.
            CHECK(CreatedFlag(block, 0) == 1);
            CHECK(CreatedFlag(block, 1) == 0);
            CHECK_FALSE(KeyExists(InterfacePath("New")));
            CHECK(KeyExists(InterfacePath("Kept")));
            CHECK(SubkeyCount(InterfacesPath()) == 1);
            CHECK(SubkeyCount(InterfacePath("Kept")) == 0);
            // Nothing was written into the Interfaces key itself.
            CHECK_FALSE(ValueExists(InterfacesPath(), "R1OValue"));
            CHECK_FALSE(ValueExists(InterfacesPath(), "MOCValue"));
            CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 1);

            // Unregistration leaves the Interfaces key and its subkeys alone.
            Bytes list = InterfaceBlock(version, {{bad, 0x01010101, 0x01010101, 0x01010101, 0x01010101}});
            // Sub must exist for the backslash case to mean anything: a list naming Kept\Sub would
            // otherwise have nothing to delete. The count of 33 likewise reveals a recount, which
            // refused names must not trigger.
            CreateKey(InterfacePath("Kept") + "\\Sub");
            SetDword(InterfacesPath(), "InterfacesCount", 33);
            // The list is copied into the same memory as the registration block and overwrites its
            // end, so the created flags had to be checked before this call.
            CHECK(lib.Install(IMSG_UNREGISTER_INTERFACES, AtEdge(memory, list)) == Result(RES_OK));
            CHECK(KeyExists(InterfacePath("Kept") + "\\Sub"));
            CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 33);
        }
    }
}

TEST_CASE("on a manager that is not open registration runs on without keys") {
    struct Case {
        const char* what;
        DWORD version;
        std::vector<InterfaceDraft> entries;
        Result expected;
        bool versionWritten;
    };
    // The results show the order of the steps: the version is tested first, then Version is
    // written, then the open command is checked, and only then is a key needed. A reserved code
    // therefore still gives RES_RESERVED_CODE, while an acceptable entry fails with
    // RES_INSTALL_FAILED because there is no Interfaces key to create it under.
    const Case cases[] = {
        {"newer version", 0x102, {{"Cam", 4, 8, 0x500}}, RES_BAD_VERSION, false},
        {"no entries", DATABASE_VERSION, {}, RES_NOT_OPEN, true},
        {"one entry", DATABASE_VERSION, {{"Cam", 4, 8, 0x500}}, RES_INSTALL_FAILED, true},
        {"one entry, older layout", 0x100, {{"Cam", 4, 8, 0x500}}, RES_INSTALL_FAILED, true},
        {"a reserved open command", DATABASE_VERSION, {{"Cam", 4, 8, 0xCE}}, RES_RESERVED_CODE, true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Library lib;
        // A database that outlives its installation: the context holds its root key.
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        REQUIRE(RegisterInterfaces(lib, {"Kept"}) == Result(RES_OK));
        REQUIRE(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
        // Version was written while Kept was being registered. With the Info key gone, its
        // presence afterwards depends on this call alone.
        DeleteKeyTree(InfoPath());

        Bytes block = InterfaceBlock(c.version, c.entries);
        CHECK(Register(lib, block) == c.expected);
        CHECK(ValueExists(InfoPath(), "Version") == c.versionWritten);
        CHECK_FALSE(KeyExists(InterfacePath("Cam")));
        CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 1);

        // Unregistration cannot learn which interfaces devices use: nothing goes.
        Bytes list = InterfaceBlock(DATABASE_VERSION, {{"Kept", 0, 0, 0}});
        CHECK(Unregister(lib, list) == Result(RES_NOT_OPEN));
        CHECK(KeyExists(InterfacePath("Kept")));
        // An empty list fails in the same way, so the error comes from the closed manager and not
        // from an entry.
        Bytes none = InterfaceBlock(DATABASE_VERSION, {});
        CHECK(Unregister(lib, none) == Result(RES_NOT_OPEN));
    }
}

TEST_CASE("without a database registration fails at Version") {
    Library lib;
    // No IMSG_BEGIN_INSTALL precedes this call, so there is no root key to write Version under.
    // The call stops before the first entry, leaves the flag alone and does not create the root
    // key itself.
    Bytes block = InterfaceBlock(DATABASE_VERSION, {{"Cam", 4, 8, 0x500}});
    CHECK(Register(lib, block) == Result(RES_REGISTRY_ERROR));
    CHECK(CreatedFlag(block.data(), 0) == 0xCCCCCCCC);
    CHECK_FALSE(KeyExists(kRootPath));
}

TEST_CASE("a manager opened read-only first keeps read-only keys for registration") {
    {
        // The inner scope ends this Library before the reader is constructed. The database it
        // leaves behind is what MSG_OPEN needs to succeed below.
        Library setup;
        REQUIRE(setup.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        REQUIRE(RegisterInterfaces(setup, {"Kept"}) == Result(RES_OK));
        REQUIRE(setup.Install(IMSG_END_INSTALL) == Result(RES_OK));
    }
    Library reader(false);
    REQUIRE(reader.Run(MSG_OPEN) == Result(RES_OK));
    // IMSG_BEGIN_INSTALL succeeds on the manager that is already open, but it does not reopen the
    // keys for writing. The order of these two calls is what the test depends on.
    REQUIRE(reader.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    Bytes block = InterfaceBlock(DATABASE_VERSION, {{"Cam", 4, 8, 0x500}});
    const Result result = reader.Install(IMSG_REGISTER_INTERFACES, block.data());
    // The result is judged by what a probe of the registry finds at run time, not by the name of
    // the platform. The same test thus holds where key access is enforced and where it is not.
    if (RegistryEnforcesReadOnlyKeys()) {
        CHECK(result == Result(RES_INSTALL_FAILED));
        CHECK_FALSE(KeyExists(InterfacePath("Cam")));
    } else {
        // Wine grants every access on any key handle.
        MESSAGE("the registry does not enforce read-only keys here");
        CHECK(result == Result(RES_OK));
    }
    // The manager was opened twice, once by MSG_OPEN and once by IMSG_BEGIN_INSTALL, so each is
    // ended by its own counterpart, in reverse order.
    CHECK(reader.Install(IMSG_END_INSTALL) == Result(RES_OK));
    CHECK(reader.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("unregistration removes each unused interface with its subtree and recounts") {
    Library lib;
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    REQUIRE(RegisterInterfaces(lib, {"A", "B", "C"}) == Result(RES_OK));
    // On the NT family RegDeleteKey refuses a key that has subkeys, so A can only go if what lies
    // below it is deleted first. The list spells the name as a lower-case letter to cover matching
    // without case as well.
    CreateKey(InterfacePath("A") + "\\Below");
    Bytes list = InterfaceBlock(DATABASE_VERSION, {{"a", 0, 0, 0}, {"C", 0, 0, 0}});
    CHECK(Unregister(lib, list) == Result(RES_OK));
    CHECK_FALSE(KeyExists(InterfacePath("A")));
    CHECK(KeyExists(InterfacePath("B")));
    CHECK_FALSE(KeyExists(InterfacePath("C")));
    CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 1);
}

TEST_CASE("unregistration keeps an interface that a device uses") {
    Library lib;
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    REQUIRE(RegisterInterfaces(lib, {"Used", "Free"}) == Result(RES_OK));
    // A device without interface subkeys must not end the search for users. The use itself is the
    // subkey USED under Camera, in another case than the registered name.
    CreateKey(DevicePath("Other camera"));
    CreateKey(DeviceInterfacePath("Camera", "USED"));
    // The list with only Used removes nothing and must leave the 55 in place. Once Free is removed
    // as well, the interfaces are recounted and the 55 gives way to 1.
    SetDword(InterfacesPath(), "InterfacesCount", 55);

    Bytes used = InterfaceBlock(DATABASE_VERSION, {{"Used", 0, 0, 0}});
    CHECK(Unregister(lib, used) == Result(RES_OK));
    CHECK(KeyExists(InterfacePath("Used")));
    CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 55);

    Bytes both = InterfaceBlock(DATABASE_VERSION, {{"Used", 0, 0, 0}, {"Free", 0, 0, 0}});
    CHECK(Unregister(lib, both) == Result(RES_OK));
    CHECK(KeyExists(InterfacePath("Used")));
    CHECK_FALSE(KeyExists(InterfacePath("Free")));
    CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 1);
}

TEST_CASE("unregistration reads every version but the current one as the older layout") {
    struct Case {
        DWORD blockVersion;   // as the block says
        DWORD layoutVersion;  // the layout its entries are built in
    };
    // Registration refuses 0x102 as too new, but unregistration accepts it and reads older
    // entries. Taking it for the current layout would make the stride 4 bytes too long, and the
    // second name would be read as "nd" instead of "Second".
    const Case cases[] = {{DATABASE_VERSION, DATABASE_VERSION}, {0x100, 0}, {0x102, 0}, {0xFFFFFFFF, 0}};
    for (const Case& c : cases) {
        CAPTURE(c.blockVersion);
        Library lib;
        EdgeOfMemory memory;
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        REQUIRE(RegisterInterfaces(lib, {"First", "Second", "Third"}) == Result(RES_OK));
        Bytes list = InterfaceBlock(c.layoutVersion, {{"First", 1, 1, 1, 1}, {"Second", 1, 1, 1, 1}});
        // InterfaceBlock picks the layout from the version it is given, so the version under test
        // can only be put in once the entries have been laid out.
        Put(list, 0, c.blockVersion);
        // The block is read-only and ends at the page: nothing is written, nothing read past it.
        void* block = AtEdge(memory, list);
        memory.MakeReadOnly();
        CHECK(lib.Install(IMSG_UNREGISTER_INTERFACES, block) == Result(RES_OK));
        CHECK_FALSE(KeyExists(InterfacePath("First")));
        CHECK_FALSE(KeyExists(InterfacePath("Second")));
        CHECK(KeyExists(InterfacePath("Third")));
    }
}

TEST_CASE("unregistering a name that is not registered recounts the interfaces") {
    Library lib;
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    REQUIRE(RegisterInterfaces(lib, {"A", "B"}) == Result(RES_OK));
    SetDword(InterfacesPath(), "InterfacesCount", 9);
    // No device uses this name, so it counts as removable although there is no key to delete. That
    // is enough for a recount, which replaces the planted 9 with the real 2; a list whose names
    // are all in use leaves the count alone.
    Bytes list = InterfaceBlock(DATABASE_VERSION, {{"Nothing", 0, 0, 0}});
    CHECK(Unregister(lib, list) == Result(RES_OK));
    CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == 2);
}

TEST_CASE("unregistration ends when the Devices key fails at every index") {
    Library lib;
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    REQUIRE(RegisterInterfaces(lib, {"Cam"}) == Result(RES_OK));
    // The manager's Devices key now points at a deleted key.
    DeleteKeyTree(DevicesPath());
    Bytes list = InterfaceBlock(DATABASE_VERSION, {{"Cam", 0, 0, 0}});
    CHECK(Unregister(lib, list) == Result(RES_OK));
    // No device could be ruled out, so the interface stays.
    CHECK(KeyExists(InterfacePath("Cam")));
}

TEST_CASE("unregistration of a list decides each interface as the registry matches names") {
    // Device subkeys that the list's names must be found by: another case,
    // the last device of the walk, a device with several interfaces, names
    // with 8-bit characters (where the registry alone says what matches).
    const char* const kUsedBy[][2] = {
        {"Alpha", "LENS"}, {"Gamma", "focus"}, {"Gamma", "Zoom"}, {"Zulu", "Shutter"}, {"Delta", "Cam\xE9ra"},
    };
    struct Expected {
        const char* listed;
        const char* registered;
        bool kept;
    };
    // The listed spelling is what goes into the block, the registered one is what is looked up
    // afterwards. Flash is listed twice in different case, so its second entry meets a key that is
    // already gone.
    const Expected kExpected[] = {
        {"lens", "Lens", true},        {"FOCUS", "Focus", true},  {"zoom", "Zoom", true},
        {"Shutter", "Shutter", true},  {"Iris", "Iris", false},   {"Flash", "Flash", false},
        {"FLASH", "Flash", false},     {"Tele\xE9", "Tele\xE9", false},
    };
    // Whether the registry takes "CAM\xC9RA" for the device's "Cam\xE9ra".
    const std::string accented = "CAM\xC9RA";
    // Lists of up to 64 names are kept on the stack, longer ones on the heap.
    for (DWORD spares : {0u, 100u}) {
        CAPTURE(spares);
        Library lib;
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        std::vector<std::string> registered = {"Cam\xE9ra"};
        // This name is kept out of kExpected because its outcome is not known until the registry
        // has been asked.
        std::vector<InterfaceDraft> list = {{accented, 0, 0, 0}};
        for (const Expected& e : kExpected) {
            registered.push_back(e.registered);
            list.push_back({e.listed, 0, 0, 0});
        }
        for (DWORD i = 0; i < spares; ++i) {
            registered.push_back("Spare " + std::to_string(i));
            list.push_back({"SPARE " + std::to_string(i), 0, 0, 0});
        }
        REQUIRE(RegisterInterfaces(lib, registered) == Result(RES_OK));
        CreateKey(DevicePath("Beta"));
        for (const auto& use : kUsedBy) CreateKey(DeviceInterfacePath(use[0], use[1]));
        // The ANSI registry functions convert names through the code page, so whether the bytes C9
        // and E9 are two cases of one letter depends on the system. Opening the device's subkey
        // under the other spelling gives the answer, which is why it must follow the creation of
        // the device keys.
        const bool accentedMatches = KeyExists(DeviceInterfacePath("Delta", accented));
        MESSAGE("the registry " << std::string(accentedMatches ? "matches" : "does not match") << " CAM\xC9RA to Cam\xE9ra");

        Bytes block = InterfaceBlock(DATABASE_VERSION, list);
        CHECK(Unregister(lib, block) == Result(RES_OK));
        for (const Expected& e : kExpected) {
            CAPTURE(e.listed);
            CHECK(KeyExists(InterfacePath(e.registered)) == e.kept);
        }
        CHECK(KeyExists(InterfacePath("Cam\xE9ra")) == accentedMatches);
        const DWORD kept = SubkeyCount(InterfacesPath());
        // Lens, Focus, Zoom and Shutter survive, which makes 4; the accented name is the fifth
        // where the registry matches it.
        CHECK(kept == (accentedMatches ? 5u : 4u));
        CHECK(DwordOr(InterfacesPath(), "InterfacesCount", kMissing) == kept);
        // The devices are untouched.
        for (const auto& use : kUsedBy) CHECK(KeyExists(DeviceInterfacePath(use[0], use[1])));
    }
}
