// Several processes on one database: setup programs installing and removing
// interfaces and devices while applications list and open them, each process
// a copy of this program; and a database deleted by one process under the
// keys another holds open, which must end every listing of the other
// promptly. No process may crash or hang, and the database stays whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <shlwapi.h>

#include "db_check.h"
#include "install/install_blocks.h"
#include "stress.h"

namespace {

constexpr char kBaseCam[] = "Base Cam";

// The readers rebuild this name from a device's name to open the same interface, so both kinds of
// children must form it here.
std::string OwnInterface(int installer) { return "Echo " + std::to_string(installer); }
// Only three names per installer: rounds 2, 5 and 8 of installer 1 all give "Cam 1.2". InstallerOf
// must go on parsing this form, or the readers report the device as a stranger.
std::string OwnDevice(int installer, int round) {
    return "Cam " + std::to_string(installer) + "." + std::to_string(round % 3);
}
// A device name an installer makes: "Cam <i>.<r>"; the installer's index, or -1.
int InstallerOf(const char* name) {
    int installer = -1, round = -1;
    char rest = 0;
    // The trailing %c catches text after the second number: "Cam 1.2" converts two fields and is
    // accepted, "Cam 1.2x" converts three and gives -1.
    if (std::sscanf(name, "Cam %d.%d%c", &installer, &round, &rest) != 2) return -1;
    return installer;
}

// The child's two numbers from QV_CHILD: "<index> <milliseconds>".
void ChildNumbers(int* index, DWORD* milliseconds) {
    const std::string argument = ChildArgument();
    // Without QV_CHILD, as when the case is run by hand, the child stops here instead of running
    // with made-up numbers.
    REQUIRE_FALSE(argument.empty());
    unsigned long ms = 0;
    REQUIRE(std::sscanf(argument.c_str(), "%d %lu", index, &ms) == 2);
    *milliseconds = ms;
}

// Counts every failure but keeps the text of the first alone, so a child that fails in each of
// thousands of rounds still prints one line. The children check the count once, at their end.
struct Failures {
    long count = 0;
    std::string first;
    void Note(const std::string& what, DWORD code) {
        if (count++ == 0) {
            char text[32];
            std::snprintf(text, sizeof(text), ": 0x%lX", static_cast<unsigned long>(code));
            first = what + text;
        }
    }
};

// Unlike REQUIRE this does not leave the test case, so a failed step still lets the round go on to
// its IMSG_END_INSTALL or MSG_CLOSE.
void Expect(Failures& f, const char* what, DWORD result, DWORD expected) {
    if (result != expected) f.Note(what, result);
}

// The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it gives
// 32 ms.
bool Elapsed(DWORD start, DWORD milliseconds) { return GetTickCount() - start >= milliseconds; }

}  // namespace

// ---- Children ----

TEST_CASE("child: installer" * doctest::skip()) {
    int index = 0;
    DWORD ms = 0;
    ChildNumbers(&index, &ms);
    // The deadlines are nested: the child's watchdog at ms + 30000, the parent's wait at ms +
    // 60000, the parent's own watchdog at ms + 120000. A hanging child thus names itself before
    // the parent ends it.
    Watchdog watchdog("an installer child", ms + 30000);
    Library lib(false);
    Failures f;
    long rounds = 0;
    const std::string iface = OwnInterface(index);
    // Each round adds one of the installer's three devices and removes the
    // next, so that two of them are registered most of the time; every
    // eighth round removes them all and the interface with them.
    bool present[3] = {};
    // Takes the devices first and the interface they name last. Call it only between
    // IMSG_BEGIN_INSTALL and IMSG_END_INSTALL. It clears the flags even when a removal fails, so
    // that failure is noted once and not tried again.
    auto removeAll = [&] {
        for (int d = 0; d < 3; ++d) {
            if (!present[d]) continue;
            Expect(f, "IMSG_UNREGISTER_DEVICE", UnregisterDeviceByName(lib, OwnDevice(index, d)).code, RES_OK);
            present[d] = false;
        }
        // RES_OK is expected even when the interface is already gone, which happens after the loop
        // if its last round was an eighth one.
        Expect(f, "IMSG_UNREGISTER_INTERFACES", UnregisterInterface(lib, iface).code, RES_OK);
    };
    for (const DWORD start = GetTickCount(); !Elapsed(start, ms); ++rounds) {
        // Round 0 adds device 0 and finds device 1 absent, round 1 adds 1, round 2 adds 2 and
        // drops 0, round 3 adds 0 and drops 1. The addition comes before the removal, so an
        // installer has at most three devices at a time.
        const int add = static_cast<int>(rounds % 3), drop = static_cast<int>((rounds + 1) % 3);
        Expect(f, "IMSG_BEGIN_INSTALL", lib.Install(IMSG_BEGIN_INSTALL).code, RES_OK);
        // Registered in every round because every eighth round removes it; in the others it is
        // there already, and registering it again must succeed too.
        Expect(f, "IMSG_REGISTER_INTERFACES", RegisterEchoInterface(lib, iface).code, RES_OK);
        if (!present[add]) {
            Expect(f, "IMSG_REGISTER_DEVICE", RegisterEchoDevice(lib, OwnDevice(index, add), {kEcho, iface}).code, RES_OK);
            present[add] = true;
        }
        if (present[drop]) {
            Expect(f, "IMSG_UNREGISTER_DEVICE", UnregisterDeviceByName(lib, OwnDevice(index, drop)).code, RES_OK);
            present[drop] = false;
        }
        if (rounds % 8 == 7) removeAll();
        Expect(f, "IMSG_END_INSTALL", lib.Install(IMSG_END_INSTALL).code, RES_OK);
    }
    // The loop can end with two devices still registered. This last installation removes them,
    // since the parent expects to find nothing but the base.
    Expect(f, "IMSG_BEGIN_INSTALL", lib.Install(IMSG_BEGIN_INSTALL).code, RES_OK);
    removeAll();
    Expect(f, "IMSG_END_INSTALL", lib.Install(IMSG_END_INSTALL).code, RES_OK);
    std::printf("installer %d: %ld install rounds, %ld failures%s%s\n", index, rounds, f.count,
                f.count ? ", first " : "", f.first.c_str());
    // A failed check makes doctest exit with 1, which the parent tells apart from a crash or a
    // watchdog's exit code 3.
    CHECK(f.count == 0);
}

namespace {

// Opens `iface` of `device`, forwards through the handle and closes it. The
// base device must open; a device or an interface of an installer may be
// gone by now.
void OpenAndUse(Library& lib, Failures& f, const std::string& iface, const char* device, long* opened, long* gone) {
    OpenInterfaceBlock block = OpenBlock(iface, device);
    DWORD result = lib.Run(MSG_OPEN_INTERFACE, &block).code;
    // False only for the echo interface on the base device, which no installer touches. "Cam 0.1"
    // may be gone for "Echo" as well as for "Echo 0".
    const bool mayBeGone = std::strcmp(device, kBaseCam) != 0 || iface != kEcho;
    if (result != RES_OK) {
        // Only these two results count as gone. Another error is noted even for an installer's
        // device, and any error is noted for the base.
        if (!mayBeGone || (result != RES_MODULE_ERROR && result != RES_REGISTRY_ERROR))
            f.Note(std::string("MSG_OPEN_INTERFACE ") + device, result);
        else
            ++*gone;
        return;
    }
    // From here on every step must succeed, even if an installer removes the device meanwhile: an
    // open handle has to outlive its registration.
    ++*opened;
    DWORD context = 0;
    Expect(f, "open command", SendEchoOpen(lib.entry(), block.handle, &context).code, RES_OK);
    // The answer must be built from the context that the open command gave, so a handle that
    // reaches another opening's context is noticed.
    if (!EchoAnswers(lib.entry(), block.handle, 0x1234, context)) f.Note("an interface message answered wrongly", 0);
    Expect(f, "MSG_CLOSE_INTERFACE", lib.Run(block.handle, MSG_CLOSE_INTERFACE, nullptr).code, RES_OK);
}

bool KnownDevice(const char* name) { return std::strcmp(name, kBaseCam) == 0 || InstallerOf(name) >= 0; }

}  // namespace

TEST_CASE("child: reader" * doctest::skip()) {
    int index = 0;
    DWORD ms = 0;
    ChildNumbers(&index, &ms);
    Watchdog watchdog("a reader child", ms + 30000);
    Library lib(false);
    Failures f;
    long rounds = 0, listings = 0, opened = 0, gone = 0;
    // Enough for all devices at once: the base and at most three for each of the parent's three
    // installers make 10. RES_MORE_DATA is accepted all the same.
    constexpr DWORD kCapacity = 16;
    std::vector<BYTE> names(DEVICE_LIST_BLOCK_SIZE(kCapacity));
    std::vector<BYTE> records(DEVICE_STATUS_LIST_BLOCK_SIZE(kCapacity));
    // The blocks end in arrays of variable length, so they lie in byte vectors sized for kCapacity
    // entries; the vectors must outlive these pointers.
    auto* list = reinterpret_cast<DeviceListBlock*>(names.data());
    auto* statusList = reinterpret_cast<DeviceStatusListBlock*>(records.data());
    for (const DWORD start = GetTickCount(); !Elapsed(start, ms); ++rounds) {
        // The manager is opened and closed in every round, so that openings and closings also meet
        // the installers' changes.
        Expect(f, "MSG_OPEN", lib.Run(MSG_OPEN).code, RES_OK);
        DWORD count = 0;
        Expect(f, "MSG_GET_STATUS_COUNT", lib.Run(MSG_GET_STATUS_COUNT, &count).code, RES_OK);
        // The base device stays registered through the whole run, so even the emptiest moment has
        // one device to count.
        if (count == 0) f.Note("MSG_GET_STATUS_COUNT found no device", 0);

        // The count field carries the capacity in and the number of entries out, so it is set
        // again before each call. The loop below is also bounded by kCapacity, so a larger count
        // cannot lead it past the buffer.
        statusList->count = kCapacity;
        DWORD result = lib.Run(MSG_ENUM_DEVICE_STATUS, statusList).code;
        if (result != RES_OK && result != RES_MORE_DATA) f.Note("MSG_ENUM_DEVICE_STATUS", result);
        for (DWORD i = 0; i < statusList->count && i < kCapacity; ++i)
            if (!KnownDevice(statusList->records[i].deviceName)) f.Note("MSG_ENUM_DEVICE_STATUS listed a stranger", i);

        list->count = kCapacity;
        result = lib.Run(MSG_ENUM_DEVICES, list).code;
        if (result != RES_OK && result != RES_MORE_DATA) f.Note("MSG_ENUM_DEVICES", result);
        listings += 2;
        for (DWORD i = 0; i < list->count && i < kCapacity; ++i) {
            const char* name = list->names[i];
            if (!KnownDevice(name)) {
                // The entry's index takes the place of the result code in the note.
                f.Note("MSG_ENUM_DEVICES listed a stranger", i);
                continue;
            }
            OpenAndUse(lib, f, kEcho, name, &opened, &gone);
            // A device of an installer is bound to two interfaces: "Cam 2.0" is opened for "Echo"
            // and then for "Echo 2". The base device has only the first. Either opening may come
            // after the removal, as the list is already old.
            if (InstallerOf(name) >= 0) OpenAndUse(lib, f, OwnInterface(InstallerOf(name)), name, &opened, &gone);
        }
        Expect(f, "MSG_CLOSE", lib.Run(MSG_CLOSE).code, RES_OK);
    }
    std::printf("reader %d: %ld rounds, %ld listings, %ld interfaces opened, %ld gone before their opening, %ld failures%s%s\n",
                index, rounds, listings, opened, gone, f.count, f.count ? ", first " : "", f.first.c_str());
    CHECK(f.count == 0);
}

// ---- The parents ----

namespace {

// The echo interface on kBaseCam and `devices` - 1 more of its name.
void InstallBase(Library& lib, int devices) {
    // With 5 devices the names are "Base Cam" and "Base Cam 1" to "Base Cam 4". RemoveEverything
    // counts the same way and must be changed along with this.
    std::vector<std::string> names = {kBaseCam};
    for (int d = 1; d < devices; ++d) names.push_back(std::string(kBaseCam) + " " + std::to_string(d));
    InstallEchoDevices(lib, names);
}

}  // namespace

TEST_CASE("processes install and remove interfaces and devices while others list and open them") {
    const DWORD ms = LongForm() ? 180000 : 4000;
    const int installers = 3, readers = 3;
    Watchdog watchdog("the several-process run", ms + 120000);
    Library lib;
    InstallBase(lib, 1);

    std::vector<Child*> children;
    // All children are started before the first wait, so that installers and readers overlap.
    for (int i = 0; i < installers; ++i) children.push_back(new Child("child: installer", std::to_string(i) + " " + std::to_string(ms)));
    for (int i = 0; i < readers; ++i) children.push_back(new Child("child: reader", std::to_string(i) + " " + std::to_string(ms)));
    int crashed = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        const DWORD code = children[i]->Wait(ms + 60000);
        CAPTURE(i);
        CHECK(code == 0);
        // Counts the watchdog's 3 and the ~0u of a child that Wait had to end, along with real
        // crashes.
        if (code != 0 && code != 1) ++crashed;  // doctest answers 1 for failed checks
        delete children[i];
    }
    // Read only after every child has ended, when no installation can be half done.
    const std::vector<std::string> problems = DatabaseInconsistencies();
    for (const std::string& problem : problems) FAIL_CHECK(problem);
    // Every installer removed what it made; the base stays whole and opens.
    CHECK(SubkeyNames(DevicesPath()) == std::vector<std::string>{kBaseCam});
    CHECK(SubkeyNames(InterfacesPath()) == std::vector<std::string>{kEcho});
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    OpenInterfaceBlock block = OpenBlock(kEcho, kBaseCam);
    CHECK(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_OK));
    CHECK(lib.Run(block.handle, MSG_CLOSE_INTERFACE, nullptr) == Result(RES_OK));
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    std::printf("several processes: %d installers and %d readers for %.1f s, %d crashed or hung, %zu inconsistencies\n",
                installers, readers, ms / 1000.0, crashed, problems.size());
    CHECK(crashed == 0);
}

namespace {

// Parent and holder each create both events by name; whichever comes second gets a handle to the
// existing one, so the order of the two does not matter.
constexpr char kReadyEvent[] = "QvLensorReliability.HolderReady";
constexpr char kDeletedEvent[] = "QvLensorReliability.TreeDeleted";
constexpr int kHeldDevices = 5;
// A listing answers within this time, or it counts as spinning.
constexpr DWORD kPromptMs = 2000;

// One way of asking the manager about its devices. The holder compares the result with `whole`
// before the deletion only; afterwards other results are allowed.
struct Listing {
    const char* name;
    DWORD (*run)(Library& lib, DWORD* listed);  // the result; `listed`: names given
    DWORD whole;                                // the result on the whole database
};

DWORD CountDevices(Library& lib, DWORD* listed) {
    *listed = 0;
    return lib.Run(MSG_GET_DEVICE_COUNT, listed).code;
}
DWORD EnumDevices(Library& lib, DWORD* listed) {
    std::vector<BYTE> bytes(DEVICE_LIST_BLOCK_SIZE(16));
    auto* list = reinterpret_cast<DeviceListBlock*>(bytes.data());
    list->count = 16;
    DWORD result = lib.Run(MSG_ENUM_DEVICES, list).code;
    *listed = list->count;
    return result;
}
DWORD EnumStatus(Library& lib, DWORD* listed) {
    std::vector<BYTE> bytes(DEVICE_STATUS_LIST_BLOCK_SIZE(16));
    auto* list = reinterpret_cast<DeviceStatusListBlock*>(bytes.data());
    list->count = 16;
    DWORD result = lib.Run(MSG_ENUM_DEVICE_STATUS, list).code;
    *listed = list->count;
    return result;
}
DWORD DeviceStatus(Library& lib, DWORD* listed) {
    DeviceStatusRecord record = {};
    std::strcpy(record.deviceName, kBaseCam);
    *listed = 0;
    return lib.Run(MSG_GET_DEVICE_STATUS, &record).code;
}
DWORD OpenBase(Library& lib, DWORD* listed) {
    OpenInterfaceBlock block = OpenBlock(kEcho, kBaseCam);
    DWORD result = lib.Run(MSG_OPEN_INTERFACE, &block).code;
    *listed = block.handle ? 1 : 0;
    // A handle left open would make the holder's final MSG_CLOSE answer RES_INTERFACES_OPEN
    // instead of RES_OK.
    if (block.handle) lib.Run(block.handle, MSG_CLOSE_INTERFACE, nullptr);
    return result;
}

const Listing kListings[] = {
    {"MSG_GET_DEVICE_COUNT", CountDevices, RES_OK},
    {"MSG_ENUM_DEVICES", EnumDevices, RES_OK},
    {"MSG_ENUM_DEVICE_STATUS", EnumStatus, RES_OK},
    // Neither a plug-in nor Plug and Play knows the base device.
    {"MSG_GET_DEVICE_STATUS", DeviceStatus, RES_DEVICE_NOT_FOUND},
    {"MSG_OPEN_INTERFACE", OpenBase, RES_OK},
};

}  // namespace

// Holds the manager open over the whole database, lets the parent delete it,
// then asks every listing again: each answers promptly, and none gives more
// than the database had.
TEST_CASE("child: holder" * doctest::skip()) {
    Watchdog watchdog("a holder child", 60000);
    Library lib(false);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kReadyEvent);
    HANDLE deleted = CreateEventA(nullptr, TRUE, FALSE, kDeletedEvent);
    // The second pair of parentheses is needed because doctest cannot take a bare && apart.
    REQUIRE((ready && deleted));
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
    for (const Listing& listing : kListings) {
        const std::string name = listing.name;
        CAPTURE(name);
        DWORD listed = 0;
        // Shows that each listing works on the open manager first, so that a later change of
        // result comes from the deletion.
        CHECK(Result(listing.run(lib, &listed)) == Result(listing.whole));
    }
    SetEvent(ready);
    REQUIRE(WaitForSingleObject(deleted, 30000) == WAIT_OBJECT_0);
    DWORD slowest = 0;
    long calls = 0, failed = 0;
    for (int repeat = 0; repeat < 10; ++repeat) {
        for (const Listing& listing : kListings) {
            const std::string name = listing.name;
            CAPTURE(name);
            const DWORD start = GetTickCount();
            DWORD listed = 0;
            const DWORD result = listing.run(lib, &listed);
            const DWORD took = GetTickCount() - start;
            if (took > slowest) slowest = took;
            ++calls;
            // Only reported, not checked, since a failure is a fair answer once the tree is gone.
            // It includes the RES_DEVICE_NOT_FOUND that MSG_GET_DEVICE_STATUS gives even on the
            // whole database.
            if (result != RES_OK && result != RES_MORE_DATA) ++failed;
            if (repeat == 0) std::printf("holder: %s answers 0x%lX, count field %lu\n", listing.name,
                                         static_cast<unsigned long>(result), static_cast<unsigned long>(listed));
            // Measures calls that return. One that never does is ended by the watchdog, and the
            // parent then sees exit code 3.
            CHECK(took < kPromptMs);
            // A device count or a list: no more than there were.
            if (result == RES_OK) CHECK(listed <= kHeldDevices);
        }
    }
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    std::printf("holder: %ld listings after the deletion, %ld answered with a failure, slowest %lu ms\n", calls, failed,
                static_cast<unsigned long>(slowest));
    CloseHandle(ready);
    CloseHandle(deleted);
}

namespace {

// A way for the parent to take the database away while the holder waits with the manager open.
struct Deletion {
    const char* name;
    void (*run)(Library& lib);
};

// Removes the keys with all their subkeys behind the library's back, with no install message.
void DeleteWithShell(Library&) { REQUIRE(SHDeleteKeyA(HKEY_LOCAL_MACHINE, kRootPath) == ERROR_SUCCESS); }

// Undoes InstallBase for kHeldDevices devices. The removals use CHECK, so one that fails still
// lets the installation be ended.
void RemoveEverything(Library& lib) {
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    CHECK(UnregisterDeviceByName(lib, kBaseCam) == Result(RES_OK));
    for (int d = 1; d < kHeldDevices; ++d)
        CHECK(UnregisterDeviceByName(lib, std::string(kBaseCam) + " " + std::to_string(d)) == Result(RES_OK));
    CHECK(UnregisterInterface(lib, kEcho) == Result(RES_OK));
    REQUIRE(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
}

void RemoveAndInstallAgain(Library& lib) {
    RemoveEverything(lib);
    // The old tree must really be gone. Otherwise the new installation would write into the keys
    // the holder has open, and the case would test nothing.
    REQUIRE_FALSE(KeyExists(kRootPath));
    // The same number of devices again, so the holder's limit of kHeldDevices holds whether it
    // sees the old tree or the new one.
    InstallBase(lib, kHeldDevices);
}

const Deletion kDeletions[] = {
    {"the tree deleted by SHDeleteKeyA", DeleteWithShell},
    {"everything removed and IMSG_END_INSTALL", RemoveEverything},
    {"everything removed, then installed again", RemoveAndInstallAgain},
};

}  // namespace

TEST_CASE("a database deleted by one process under another's open keys ends every listing of the other") {
    for (const Deletion& deletion : kDeletions) {
        const std::string name = deletion.name;
        CAPTURE(name);
        Watchdog watchdog("the deletion run", 120000);
        Library lib;
        InstallBase(lib, kHeldDevices);
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kReadyEvent);
        HANDLE deleted = CreateEventA(nullptr, TRUE, FALSE, kDeletedEvent);
        REQUIRE((ready && deleted));
        // If an event of this name still exists, CreateEventA opens it as it is and ignores the
        // initial state; a leftover signal would let one side run ahead.
        ResetEvent(ready);
        ResetEvent(deleted);
        {
            // The holder takes no numbers from its argument; "0 0" only fills the place.
            Child holder("child: holder", "0 0");
            REQUIRE(WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0);
            deletion.run(lib);
            // Set only once the deletion is complete, so that none of the holder's later listings
            // can meet a tree that is half removed.
            SetEvent(deleted);
            CHECK(holder.Wait(60000) == 0);
        }
        for (const std::string& problem : DatabaseInconsistencies()) FAIL_CHECK(problem);
        CloseHandle(ready);
        CloseHandle(deleted);
    }
}
