// Device notification with a watched device: codes 2 and 3 from arrival and
// removal broadcasts and from DBT_DEVNODES_CHANGED, the record's description,
// the differences between the Windows families, and a process that ends
// while notification runs.
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#include <regstr.h>

#include "notify_support.h"
#include "os_emulation.h"
#include "pnp_ground.h"
#include "reliability/unload/process_figures.h"

namespace {

// {1D0B7E8A-3C41-4E59-A6F2-90C3D5E1B702}
constexpr GUID kCameraClass = {0x1d0b7e8a, 0x3c41, 0x4e59, {0xa6, 0xf2, 0x90, 0xc3, 0xd5, 0xe1, 0xb7, 0x02}};

constexpr char kWatchedName[] = "QVNOTIFY_WATCHED";
constexpr char kWatched[] = "Notify Camera";
constexpr char kOtherName[] = "QVNOTIFY_OTHER";
constexpr char kOther[] = "Other Camera";

std::string InstanceId(const char* name) { return std::string("ROOT\\") + name + "\\0000"; }

PnpDeviceDraft Camera(const char* name, const std::string& description, DWORD status) {
    PnpDeviceDraft wanted;
    wanted.name = name;
    wanted.setupClass = kCameraClass;
    wanted.hardwareIds = std::vector<std::string>{std::string("QVNOTIFY\\") + name};
    wanted.description = description;
    wanted.configFlags = 0;
    wanted.status = status;
    return wanted;
}

// Written as the ground writes it, also from a child, which has no ground.
void SetDeviceStatus(const char* name, DWORD status) {
    SetDword(PnpGround::EnumPath(InstanceId(name)), "TestDevNodeStatus", status);
}

// One step of a burst: a broadcast, or a change of the watched device's status.
struct Step {
    WPARAM event;       // 0: set the watched device's status instead
    DWORD devnode;      // the broadcast's devnode, or the status
};
Step Arrival(DWORD devnode) { return {DBT_DEVICEARRIVAL, devnode}; }
Step Removal(DWORD devnode) { return {DBT_DEVICEREMOVECOMPLETE, devnode}; }
Step DevnodesChanged() { return {DBT_DEVNODES_CHANGED, 0}; }
Step WatchedStatus(DWORD status) { return {0, status}; }

void Send(const std::vector<Step>& burst) {
    for (const Step& step : burst) {
        if (step.event == 0) {
            SetDeviceStatus(kWatchedName, step.devnode);
        } else if (step.event == DBT_DEVNODES_CHANGED) {
            Broadcast(DBT_DEVNODES_CHANGED);
        } else {
            DEV_BROADCAST_DEVNODE header = DevnodeHeader(step.devnode);
            Broadcast(step.event, &header);
        }
    }
}

// Runs one burst and gives the one notification that comes of it.
Received NotificationOf(ClientWindow& client, const std::vector<Step>& burst) {
    client.Clear();
    Send(burst);
    REQUIRE(PumpUntil(client, 1, 5000));
    PumpFor(2 * kDebounceMs);
    REQUIRE(client.received().size() == 1);
    return client.received()[0];
}

// The code of a burst that gives no notification.
constexpr DWORD kNothing = 0;

// Runs one burst and gives the code of the one notification that comes of
// it, or kNothing. An expected notification is waited for up to 5 s, an
// expected nothing for three debounce delays.
DWORD CodeOf(ClientWindow& client, const std::vector<Step>& burst, DWORD expected) {
    if (expected != kNothing) return NotificationOf(client, burst).eventCode;
    client.Clear();
    Send(burst);
    PumpFor(3 * kDebounceMs);
    return client.received().empty() ? kNothing : client.received()[0].eventCode;
}

constexpr DWORD kLoaded = DN_DRIVER_LOADED | DN_STARTED;

}  // namespace

TEST_CASE("arrival and removal broadcasts of the watched device give codes 2 and 3") {
    PnpGround ground;
    ground.Add(Camera(kWatchedName, kWatched, kLoaded));
    ground.Add(Camera(kOtherName, kOther, kLoaded));
    Library lib;
    ClientWindow client;
    // Descriptions are compared without regard to case; the record holds the client's own text.
    Notification notification(lib, Request(client.get(), "notify CAMERA"));
    REQUIRE(notification.started() == Result(RES_OK));
    LiveDevices live;
    const DWORD watched = live.Devnode(InstanceId(kWatchedName));
    const DWORD other = live.Devnode(InstanceId(kOtherName));
    const DWORD unknown = 0x7FFF;

    struct Case {
        const char* what;
        std::vector<Step> burst;
        DWORD code;
    };
    const Case cases[] = {
        {"arrival", {Arrival(watched)}, NOTIFY_DEVICE_ARRIVED},
        {"removal", {Removal(watched)}, NOTIFY_DEVICE_REMOVED},
        {"arrival, then removal", {Arrival(watched), Removal(watched)}, NOTIFY_DEVICE_REMOVED},
        {"removal, then arrival", {Removal(watched), Arrival(watched)}, NOTIFY_DEVICE_ARRIVED},
        {"arrival, then other changes", {Arrival(watched), Arrival(other), DevnodesChanged(), Removal(unknown)},
         NOTIFY_DEVICE_ARRIVED},
        {"other changes, then removal", {Removal(other), DevnodesChanged(), Removal(watched), Arrival(other)},
         NOTIFY_DEVICE_REMOVED},
        {"another device", {Arrival(other), Removal(other)}, NOTIFY_DEVICES_CHANGED},
        {"a devnode without a description", {Arrival(unknown)}, NOTIFY_DEVICES_CHANGED},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Received got = NotificationOf(client, c.burst);
        CHECK(got.eventCode == c.code);
        if (c.code != NOTIFY_DEVICES_CHANGED) CHECK(got.description == "notify CAMERA");
    }
}

TEST_CASE("a broadcast is of the watched device only when the descriptions differ in the case of A to Z alone") {
    struct Case {
        const char* what;
        const char* device;        // ROOT\<device>\0000
        const char* description;   // what Plug and Play knows
        const char* watched;       // what the client asked for
        DWORD code;
    };
    const Case cases[] = {
        {"case of A to Z", "QVNOTIFY_CASE", "QvNotify Plain", "qvnotify PLAIN", NOTIFY_DEVICE_ARRIVED},
        {"letters beyond A to Z in the same case", "QVNOTIFY_SAME", "QvNotify Gr\xFC\xDF" "e", "QVNOTIFY gr\xFC\xDF" "e",
         NOTIFY_DEVICE_ARRIVED},
        {"a sharp s is no ss", "QVNOTIFY_SHARP", "QvNotify Stra\xDF" "e", "QvNotify Strasse", NOTIFY_DEVICES_CHANGED},
        {"a soft hyphen is a character", "QVNOTIFY_HYPHEN", "QvNotify Hy\xAD" "phen", "QvNotify Hyphen",
         NOTIFY_DEVICES_CHANGED},
        {"an ash is no ae", "QVNOTIFY_ASH", "QvNotify C\xE6sar", "QvNotify Caesar", NOTIFY_DEVICES_CHANGED},
        {"accented letters keep their case", "QVNOTIFY_ACCENT", "QvNotify Caf\xC9", "QvNotify Caf\xE9",
         NOTIFY_DEVICES_CHANGED},
    };
    PnpGround ground;
    for (const Case& c : cases) ground.Add(Camera(c.device, c.description, kLoaded));
    Library lib;
    ClientWindow client;
    for (const Case& c : cases) {
        const std::string what = c.what;
        CAPTURE(what);
        Notification notification(lib, Request(client.get(), c.watched));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        Received got = NotificationOf(client, {Arrival(live.Devnode(InstanceId(c.device)))});
        CHECK(got.eventCode == c.code);
    }
}

// DBT_DEVNODES_CHANGED follows the watched device on the NT family, which
// looks the device up at the start. Windows 95 does not: its watched devnode
// stays 0, so each such broadcast is some change (code 1). Windows 98 and Me
// send it for every change of the device tree, and it gives nothing there.
TEST_CASE("DBT_DEVNODES_CHANGED follows the watched device's presence") {
    PnpGround ground;
    ground.Add(Camera(kWatchedName, kWatched, kLoaded));
    Library lib;
    ClientWindow client;
    CAPTURE(FamilyName(RunningFamily()));
    const ByFamily<DWORD> unchanged = {NOTIFY_DEVICES_CHANGED, NOTIFY_DEVICES_CHANGED, kNothing};
    const ByFamily<DWORD> arrived = {NOTIFY_DEVICE_ARRIVED, NOTIFY_DEVICES_CHANGED, kNothing};

    SUBCASE("present at the start") {
        Notification notification(lib, Request(client.get(), kWatched));
        REQUIRE(notification.started() == Result(RES_OK));
        struct Case {
            const char* what;
            std::vector<Step> burst;
            ByFamily<DWORD> code;
        };
        // Present devices are asked by description, absent ones by devnode.
        const Case cases[] = {
            {"still present", {DevnodesChanged()}, unchanged},
            {"driver unloaded", {WatchedStatus(0), DevnodesChanged(), DevnodesChanged()},
             {NOTIFY_DEVICE_REMOVED, NOTIFY_DEVICES_CHANGED, kNothing}},
            {"still absent", {DevnodesChanged()}, unchanged},
            {"driver loaded", {WatchedStatus(kLoaded), DevnodesChanged()}, arrived},
            {"unloaded and loaded again", {WatchedStatus(0), DevnodesChanged(), WatchedStatus(kLoaded), DevnodesChanged()},
             {NOTIFY_DEVICE_REMOVED, NOTIFY_DEVICES_CHANGED, kNothing}},
            {"loaded again while the removal waited: seen now", {DevnodesChanged()}, arrived},
        };
        LiveDevices live;
        for (const Case& c : cases) {
            CAPTURE(c.what);
            const DWORD code = c.code.Running();
            if (code == NOTIFY_DEVICES_CHANGED || code == kNothing) {
                CHECK(CodeOf(client, c.burst, code) == code);
                continue;
            }
            Received got = NotificationOf(client, c.burst);
            CHECK(got.eventCode == code);
            CHECK(got.description == kWatched);
        }
    }
    SUBCASE("last seen present, it is asked by description") {
        Notification notification(lib, Request(client.get(), kWatched));
        REQUIRE(notification.started() == Result(RES_OK));
        // No set holds the devnode that the start found: it names no device
        // now, as the devnode of a device that left may not.
        CHECK(CodeOf(client, {DevnodesChanged()}, unchanged.Running()) == unchanged.Running());
    }
    SUBCASE("last seen absent, it is asked by devnode") {
        // A device of the same description whose installation failed comes
        // first in set order: the start passes over it, a search by
        // description would not.
        PnpDeviceDraft failed = Camera("QVNOTIFY_A_FAILED", kWatched, 0);
        failed.configFlags = CONFIGFLAG_FAILEDINSTALL;
        ground.Add(failed);
        SetDeviceStatus(kWatchedName, 0);
        Notification notification(lib, Request(client.get(), kWatched));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        CHECK(CodeOf(client, {WatchedStatus(kLoaded), DevnodesChanged()}, arrived.Running()) == arrived.Running());
    }
    SUBCASE("installed but not attached at the start") {
        SetDeviceStatus(kWatchedName, 0);
        Notification notification(lib, Request(client.get(), kWatched));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        CHECK(CodeOf(client, {DevnodesChanged()}, unchanged.Running()) == unchanged.Running());
        CHECK(CodeOf(client, {WatchedStatus(kLoaded), DevnodesChanged()}, arrived.Running()) == arrived.Running());
    }
    SUBCASE("its status unreadable at the start") {
        ground.ClearStatus(InstanceId(kWatchedName));
        Notification notification(lib, Request(client.get(), kWatched));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        CHECK(CodeOf(client, {DevnodesChanged()}, unchanged.Running()) == unchanged.Running());
        CHECK(CodeOf(client, {WatchedStatus(kLoaded), DevnodesChanged()}, arrived.Running()) == arrived.Running());
    }
    SUBCASE("never installed, after a run that saw its device present") {
        {
            Notification present(lib, Request(client.get(), kWatched));
            REQUIRE(present.started() == Result(RES_OK));
        }
        Notification notification(lib, Request(client.get(), "No Such Camera"));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        CHECK(CodeOf(client, {DevnodesChanged()}, unchanged.Running()) == unchanged.Running());
        CHECK(NotificationOf(client, {Arrival(live.Devnode(InstanceId(kWatchedName)))}).eventCode == NOTIFY_DEVICES_CHANGED);
    }
}

// A description may have as many characters as the record's field holds
// (335): the device it describes is followed as one with a short one, by
// its arrival and removal broadcasts and by its presence.
TEST_CASE("a watched description of up to 335 characters is followed as a short one") {
    CAPTURE(FamilyName(RunningFamily()));
    const ByFamily<DWORD> unchanged = {NOTIFY_DEVICES_CHANGED, NOTIFY_DEVICES_CHANGED, kNothing};
    const ByFamily<DWORD> removed = {NOTIFY_DEVICE_REMOVED, NOTIFY_DEVICES_CHANGED, kNothing};
    const ByFamily<DWORD> arrived = {NOTIFY_DEVICE_ARRIVED, NOTIFY_DEVICES_CHANGED, kNothing};
    struct Case {
        const char* what;
        std::vector<Step> burst;  // devnode 1 stands for the watched device's own
        ByFamily<DWORD> code;
    };
    constexpr DWORD kWatchedDevnode = 1;
    const Case kBursts[] = {
        {"still present", {DevnodesChanged()}, unchanged},
        {"its removal", {Removal(kWatchedDevnode)}, {NOTIFY_DEVICE_REMOVED, NOTIFY_DEVICE_REMOVED, NOTIFY_DEVICE_REMOVED}},
        {"its arrival", {Arrival(kWatchedDevnode)}, {NOTIFY_DEVICE_ARRIVED, NOTIFY_DEVICE_ARRIVED, NOTIFY_DEVICE_ARRIVED}},
        {"driver unloaded", {WatchedStatus(0), DevnodesChanged()}, removed},
        {"driver loaded", {WatchedStatus(kLoaded), DevnodesChanged()}, arrived},
    };
    for (const size_t length : {20u, 259u, 260u, 300u, 335u}) {
        CAPTURE(length);
        std::string description = "Long Camera ";
        while (description.size() < length) description += static_cast<char>('a' + description.size() % 26);
        PnpGround ground;
        ground.Add(Camera(kWatchedName, description, kLoaded));
        Library lib;
        ClientWindow client;
        Notification notification(lib, Request(client.get(), description.c_str()));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        const DWORD devnode = live.Devnode(InstanceId(kWatchedName));
        for (const Case& c : kBursts) {
            CAPTURE(c.what);
            std::vector<Step> burst = c.burst;
            for (Step& step : burst)
                if (step.event == DBT_DEVICEARRIVAL || step.event == DBT_DEVICEREMOVECOMPLETE) step.devnode = devnode;
            const DWORD code = c.code.Running();
            if (code == NOTIFY_DEVICES_CHANGED || code == kNothing) {
                CHECK(CodeOf(client, burst, code) == code);
                continue;
            }
            Received got = NotificationOf(client, burst);
            CHECK(got.eventCode == code);
            CHECK(got.description == description);
        }
    }
}

TEST_CASE("while code 2 or 3 waits, DBT_DEVNODES_CHANGED does not ask the presence") {
    PnpGround ground;
    ground.Add(Camera(kWatchedName, kWatched, 0));
    Library lib;
    ClientWindow client;
    Notification notification(lib, Request(client.get(), kWatched));
    REQUIRE(notification.started() == Result(RES_OK));
    LiveDevices live;
    const DWORD watched = live.Devnode(InstanceId(kWatchedName));
    CAPTURE(FamilyName(RunningFamily()));
    // The change that waited is seen by the next DBT_DEVNODES_CHANGED where
    // that broadcast follows the device's presence (see above).
    const DWORD arrivedAfter = ByFamily<DWORD>{NOTIFY_DEVICE_ARRIVED, NOTIFY_DEVICES_CHANGED, kNothing}.Running();
    const DWORD removedAfter = ByFamily<DWORD>{NOTIFY_DEVICE_REMOVED, NOTIFY_DEVICES_CHANGED, kNothing}.Running();
    // Loaded while the arrival waits: not asked, so the last presence stays 0...
    CHECK(NotificationOf(client, {Arrival(watched), WatchedStatus(kLoaded), DevnodesChanged()}).eventCode ==
          NOTIFY_DEVICE_ARRIVED);
    // ...and the next DBT_DEVNODES_CHANGED sees the change.
    CHECK(CodeOf(client, {DevnodesChanged()}, arrivedAfter) == arrivedAfter);
    // Unloaded while a removal waits: the change is seen only afterwards.
    CHECK(NotificationOf(client, {Removal(watched), WatchedStatus(0), DevnodesChanged()}).eventCode ==
          NOTIFY_DEVICE_REMOVED);
    CHECK(CodeOf(client, {DevnodesChanged()}, removedAfter) == removedAfter);
}

TEST_CASE("the record's description is written only by codes 2 and 3 of a watched device") {
    PnpGround ground;
    ground.Add(Camera(kWatchedName, kWatched, kLoaded));
    ground.Add(Camera(kOtherName, kOther, kLoaded));
    const std::string longest(335, 'L');
    ground.Add(Camera("QVNOTIFY_LONG", longest, kLoaded));
    Library lib;
    ClientWindow client;
    {
        Notification notification(lib, Request(client.get(), kWatched));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        Received arrived = NotificationOf(client, {Arrival(live.Devnode(InstanceId(kWatchedName)))});
        CHECK(arrived.eventCode == NOTIFY_DEVICE_ARRIVED);
        CHECK(arrived.description == kWatched);
    }
    {
        Notification notification(lib, Request(client.get(), kOther));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        Received changed = NotificationOf(client, {Arrival(live.Devnode(InstanceId(kWatchedName)))});
        CHECK(changed.eventCode == NOTIFY_DEVICES_CHANGED);
        CHECK(changed.description == kWatched);
    }
    {
        Notification notification(lib, Request(client.get()));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        Received changed = NotificationOf(client, {Removal(live.Devnode(InstanceId(kWatchedName)))});
        CHECK(changed.eventCode == NOTIFY_DEVICES_CHANGED);
        CHECK(changed.description == kWatched);
    }
    {
        // 335 characters fill the field with its NUL. Its removal broadcast
        // is of the watched device on every family. On the NT family the
        // device is found at the start, and its removal is seen again by
        // DBT_DEVNODES_CHANGED; the other families do not follow it so.
        NotificationRequestBlock request = Request(client.get());
        request.deviceNamed = 1;
        memcpy(request.description, longest.c_str(), longest.size() + 1);
        Notification notification(lib, request);
        REQUIRE(notification.started() == Result(RES_OK));
        CAPTURE(FamilyName(RunningFamily()));
        {
            LiveDevices live;
            Received removed = NotificationOf(client, {Removal(live.Devnode(InstanceId("QVNOTIFY_LONG")))});
            CHECK(removed.eventCode == NOTIFY_DEVICE_REMOVED);
            CHECK(removed.description == longest);
        }
        SetDeviceStatus("QVNOTIFY_LONG", 0);
        const DWORD code = ByFamily<DWORD>{NOTIFY_DEVICE_REMOVED, NOTIFY_DEVICES_CHANGED, kNothing}.Running();
        if (code == NOTIFY_DEVICE_REMOVED) {
            Received removed = NotificationOf(client, {DevnodesChanged()});
            CHECK(removed.eventCode == NOTIFY_DEVICE_REMOVED);
            CHECK(removed.description == longest);
        } else {
            CHECK(CodeOf(client, {DevnodesChanged()}, code) == code);
        }
    }
}

// ---- Under emulated Windows versions, one child process each ----

TEST_CASE("child: the watched device under an emulated version" * doctest::skip()) {
    CAPTURE(EmulatedVersion());
    Library lib;
    ClientWindow client;
    Notification notification(lib, Request(client.get(), kWatched));
    REQUIRE(notification.started() == Result(RES_OK));
    LiveDevices live;
    // Only the NT family looks the device up at the start and so knows it was
    // present. Windows 98 and Me announce every change of the device tree:
    // only arrivals and removals count there.
    const DWORD stillPresent = ByFamily<DWORD>{NOTIFY_DEVICES_CHANGED, NOTIFY_DEVICES_CHANGED, kNothing}.Running();
    const DWORD unloaded = ByFamily<DWORD>{NOTIFY_DEVICE_REMOVED, NOTIFY_DEVICES_CHANGED, kNothing}.Running();
    CHECK(CodeOf(client, {DevnodesChanged()}, stillPresent) == stillPresent);
    CHECK(CodeOf(client, {WatchedStatus(0), DevnodesChanged()}, unloaded) == unloaded);
    CHECK(NotificationOf(client, {Arrival(live.Devnode(InstanceId(kWatchedName)))}).eventCode == NOTIFY_DEVICE_ARRIVED);
    CHECK(NotificationOf(client, {Removal(live.Devnode(InstanceId(kWatchedName)))}).eventCode == NOTIFY_DEVICE_REMOVED);
}

TEST_CASE("the Windows families follow the watched device differently") {
    PnpGround ground;
    ground.Add(Camera(kWatchedName, kWatched, kLoaded));
    for (const char* version : kEmulatedVersions) {
        SetDeviceStatus(kWatchedName, kLoaded);
        CHECK(RunEmulated(version, "child: the watched device under an emulated version") == 0);
    }
}

TEST_CASE("child: the process ends with notification running" * doctest::skip()) {
    auto* lib = new Library;  // never unloaded: the process ends with it
    static ClientWindow client;
    NotificationRequestBlock request = Request(client.get(), kWatched);
    REQUIRE(lib->Run(MSG_START_NOTIFICATION, &request) == Result(RES_OK));
    Broadcast(DBT_DEVNODES_CHANGED);
    CHECK(PumpUntil(client, 1, 5000));
}

TEST_CASE("child: the process ends with notification running after unloading" * doctest::skip()) {
    Library lib;
    ClientWindow client;
    NotificationRequestBlock request = Request(client.get(), kWatched);
    REQUIRE(lib.Run(MSG_START_NOTIFICATION, &request) == Result(RES_OK));
    lib.Unload();
    Broadcast(DBT_DEVNODES_CHANGED);
    CHECK(PumpUntil(client, 1, 5000));
}

TEST_CASE("a process may end while notification runs") {
    PnpGround ground;
    ground.Add(Camera(kWatchedName, kWatched, kLoaded));
    CHECK(RunEmulated("winxp", "child: the process ends with notification running", 20000) == 0);
    CHECK(RunEmulated("winxp", "child: the process ends with notification running after unloading", 20000) == 0);
}

namespace {

// How many notifications a posted record is kept for: the library writes a
// record again only after this many later ones.
constexpr size_t kKeptRecords = 32;

bool SameAsPosted(const Received& posted) {
    const auto* record = reinterpret_cast<const NotificationRecord*>(posted.wParam);
    if (IsBadReadPtr(record, sizeof *record)) return false;
    return record->eventCode == posted.eventCode &&
           std::string(record->description, strnlen(record->description, QV_DESCRIPTION_LEN)) == posted.description;
}

size_t ChangedRecords(const std::vector<Received>& posted) {
    size_t changed = 0;
    for (const Received& r : posted) changed += SameAsPosted(r) ? 0 : 1;
    return changed;
}

}  // namespace

TEST_CASE("a posted record stays as it was while later ones are posted, and after the library is unloaded") {
    PnpGround ground;
    ground.Add(Camera(kWatchedName, kWatched, kLoaded));
    ClientWindow client;
    std::vector<Received> posted;
    {
        Library lib;
        Notification notification(lib, Request(client.get(), kWatched));
        REQUIRE(notification.started() == Result(RES_OK));
        LiveDevices live;
        // Codes 2 and 3 by turns, so that each record differs from the one before.
        for (size_t i = 0; i + 1 < kKeptRecords; ++i) {
            const WPARAM event = i % 2 ? DBT_DEVICEREMOVECOMPLETE : DBT_DEVICEARRIVAL;
            DEV_BROADCAST_DEVNODE header = DevnodeHeader(live.Devnode(InstanceId(kWatchedName)));
            Broadcast(event, &header);
            REQUIRE(PumpUntil(client, i + 1, 5000));
        }
        posted = client.received();
        CHECK(ChangedRecords(posted) == 0);
        CHECK(notification.Stop() == Result(RES_OK));
    }
    // Unloaded for good: its thread has given back the last reference.
    REQUIRE(WaitFor([] { return GetModuleHandleA("QvLensor.dll") == nullptr; }, 5000));
    CHECK(ChangedRecords(posted) == 0);

    // Loaded again: its notifications take records that no earlier one is still read from.
    client.Clear();
    Library again(false);
    Notification notification(again, Request(client.get()));
    REQUIRE(notification.started() == Result(RES_OK));
    DEV_BROADCAST_DEVNODE header = DevnodeHeader(7);
    Broadcast(DBT_DEVICEARRIVAL, &header);
    REQUIRE(PumpUntil(client, 1, 5000));
    CHECK(client.received()[0].eventCode == NOTIFY_DEVICES_CHANGED);
    CHECK(ChangedRecords(posted) == 0);
}
