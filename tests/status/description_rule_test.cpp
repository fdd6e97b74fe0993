// One rule finds the Plug and Play device that stands for a description, for
// every caller: the status query and listing, the start of notification and
// the notifier's window. The callers differ only in which devices may stand
// for one at all: a registered device stands only for a device whose
// installation did not fail and whose config flags and hardware identifiers
// can be read; a watched one for any device. Each row below is one such
// difference (or a sameness), seen through the exports.
#include <windows.h>
#include <cfgmgr32.h>
#include <regstr.h>
#include <setupapi.h>

#include <cstring>
#include <string>

#include "notify/notify_support.h"
#include "os_emulation.h"
#include "pnp_ground.h"
#include "status_ground.h"

namespace {

// {5B2D8E14-3C7A-4F61-A0D2-9E8C1B7F2077}
constexpr GUID kClass = {0x5b2d8e14, 0x3c7a, 0x4f61, {0xa0, 0xd2, 0x9e, 0x8c, 0x1b, 0x7f, 0x20, 0x77}};
constexpr DWORD kLoaded = DN_DRIVER_LOADED | DN_STARTED;
constexpr char kDescription[] = "QvRule Cam";
constexpr DWORD kNothing = 0;  // no notification

// A device with the description, a hardware identifier and readable config
// flags, loaded.
PnpDeviceDraft PlainDevice(const char* name) {
    PnpDeviceDraft wanted;
    wanted.name = name;
    wanted.setupClass = kClass;
    wanted.hardwareIds = std::vector<std::string>{std::string("QVRULE\\") + name};
    wanted.description = std::string(kDescription);
    wanted.configFlags = 0;
    wanted.status = kLoaded;
    return wanted;
}

DeviceStatusRecord Named(const char* name) {
    DeviceStatusRecord record;
    memset(&record, 0xCC, sizeof(record));
    strcpy(record.deviceName, name);
    return record;
}

// The position of a device in the set of all devices.
DWORD SetPosition(const std::string& instanceId) {
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    REQUIRE(set != INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof data;
    DWORD position = 0;
    for (char id[MAX_DEVICE_ID_LEN]; SetupDiEnumDeviceInfo(set, position, &data); ++position)
        if (SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr) && instanceId == id) break;
    SetupDiDestroyDeviceInfoList(set);
    return position;
}

// The code of the one notification that the broadcasts just sent lead to, or
// kNothing. An expected notification is waited for up to 5 s, an expected
// nothing for three debounce delays.
DWORD CodeAfterBurst(ClientWindow& client, DWORD expected) {
    if (expected != kNothing) PumpUntil(client, 1, 5000);
    PumpFor((expected != kNothing ? 2 : 3) * kDebounceMs);
    CHECK(client.received().size() <= 1);
    const DWORD code = client.received().empty() ? kNothing : client.received()[0].eventCode;
    client.Clear();
    return code;
}

}  // namespace

TEST_CASE("one rule tells which device stands for a description; the callers differ only in the candidates") {
    struct Row {
        const char* difference;
        void (*shape)(PnpDeviceDraft&);  // how the device differs from a plain one
        bool registrable;  // the search by description and the status listing take it
        bool watched;      // the notifier takes it, by broadcast and by presence
    };
    const Row kRows[] = {
        {"a plain device: every caller takes it", [](PnpDeviceDraft&) {}, true, true},
        {"its description in another case of A to Z: every caller takes it",
         [](PnpDeviceDraft& d) { d.description = std::string("qVrULE cAM"); }, true, true},
        {"another description: no caller takes it", [](PnpDeviceDraft& d) { d.description = std::string("QvRule Ca"); },
         false, false},
        {"no description: no caller takes it", [](PnpDeviceDraft& d) { d.description.reset(); }, false, false},
        {"a failed installation: the notifier alone takes it",
         [](PnpDeviceDraft& d) { d.configFlags = CONFIGFLAG_FAILEDINSTALL; }, false, true},
        {"a failed installation among other config flags: the notifier alone takes it",
         [](PnpDeviceDraft& d) { d.configFlags = CONFIGFLAG_FAILEDINSTALL | CONFIGFLAG_DISABLED; }, false, true},
        {"config flags that cannot be read: the notifier alone takes it", [](PnpDeviceDraft& d) { d.configFlags.reset(); },
         false, true},
        {"no hardware identifiers: the notifier alone takes it", [](PnpDeviceDraft& d) { d.hardwareIds.reset(); }, false,
         true},
        {"hardware identifiers that do not fit 4096 bytes: the notifier alone takes it",
         [](PnpDeviceDraft& d) { d.hardwareIds = std::vector<std::string>{std::string(4200, 'L')}; }, false, true},
        // Only a search by hardware identifier passes over such a list.
        {"hardware identifiers that begin with an empty string: every caller takes it",
         [](PnpDeviceDraft& d) { d.hardwareIds = std::vector<std::string>{"", "QVRULE\\EMPTY"}; }, true, true},
    };
    CAPTURE(FamilyName(RunningFamily()));
    for (const Row& row : kRows) {
        CAPTURE(row.difference);
        // The row's device comes first in set order; a plain one with the
        // description follows and answers wherever the first is not taken.
        PnpGround ground;
        PnpDeviceDraft first = PlainDevice("QVRULE_A");
        row.shape(first);
        const std::string firstId = ground.Add(first);
        const std::string secondId = ground.Add(PlainDevice("QVRULE_B"));
        StatusDatabase database;
        AddDevice(kDescription);
        Library lib(false);
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        ClientWindow client;
        // On the NT family the start looks the device up with the search
        // (both devices loaded: it is present at the start).
        Notification notification(lib, Request(client.get(), kDescription));
        REQUIRE(notification.started() == Result(RES_OK));
        REQUIRE(SetPosition(firstId) < SetPosition(secondId));
        // Held for the row: the devnodes that the start found name their devices.
        LiveDevices live;
        const DWORD firstDevnode = live.Devnode(firstId);

        // The notifier: the first device's arrival broadcast.
        DEV_BROADCAST_DEVNODE header = DevnodeHeader(firstDevnode);
        Broadcast(DBT_DEVICEARRIVAL, &header);
        const DWORD arrival = row.watched ? NOTIFY_DEVICE_ARRIVED : NOTIFY_DEVICES_CHANGED;
        CHECK(CodeAfterBurst(client, arrival) == arrival);

        // The first device's driver unloads: the status query and the
        // listing answer 0 when they take it, else the second device's 1.
        ground.SetStatus(firstId, 0);
        DeviceStatusRecord single = Named(kDescription);
        CHECK(lib.Run(MSG_GET_DEVICE_STATUS, &single) == Result(RES_OK));
        CHECK(single.status == (row.registrable ? 0u : 1u));
        StatusListBuffer list(1);
        CHECK(lib.Run(MSG_ENUM_DEVICE_STATUS, list.block()) == Result(RES_OK));
        REQUIRE(list.block()->count == 1);
        CHECK(list.record(0).status == (row.registrable ? 0u : 1u));

        // The notifier, last seen present, asks the presence by description:
        // the first device it takes answers. Windows 95 looked nothing up at
        // the start (last seen absent, no devnode); 98 and Me pass over
        // DBT_DEVNODES_CHANGED.
        Broadcast(DBT_DEVNODES_CHANGED);
        const DWORD byDescription = ByFamily<DWORD>{row.watched ? NOTIFY_DEVICE_REMOVED : NOTIFY_DEVICES_CHANGED,
                                                    NOTIFY_DEVICES_CHANGED, kNothing}.Running();
        CHECK(CodeAfterBurst(client, byDescription) == byDescription);

        // The first device loads again and the second unloads. Last seen
        // absent, the watched device is asked by the devnode that the start's
        // search found: the first device's when the search takes it, else
        // the second's. Last seen present, by description again.
        ground.SetStatus(firstId, kLoaded);
        ground.SetStatus(secondId, 0);
        Broadcast(DBT_DEVNODES_CHANGED);
        const DWORD afterwards = !row.watched     ? NOTIFY_DEVICE_REMOVED
                                 : row.registrable ? NOTIFY_DEVICE_ARRIVED
                                                   : NOTIFY_DEVICES_CHANGED;
        const DWORD expected = ByFamily<DWORD>{afterwards, NOTIFY_DEVICES_CHANGED, kNothing}.Running();
        CHECK(CodeAfterBurst(client, expected) == expected);
    }
}
