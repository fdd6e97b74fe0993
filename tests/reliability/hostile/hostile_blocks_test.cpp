// Every parameter block of every message, placed so that it ends right before
// an inaccessible page, with fields that hold no NUL, fill their field or are
// empty, counts of none, below none and beyond the block, every kind of
// version and malformed class GUID texts, and blocks cut short: a fixed part
// that ends early, a count or a capacity that goes past the end. No call may
// read past its block, crash the program or leave the database inconsistent;
// a call that fails changes nothing, and a block cut short answers
// RES_INVALID_PARAMETER.
#include <cstdio>

#include "db_check.h"
#include "host_guard.h"
#include "hostile_blocks.h"

namespace {

// Decides whether RunCase compares the database of a call that succeeded: kNone demands that
// nothing differs, kAny leaves the comparison out. A call that fails is compared under both, so
// kAny on a row that expects an error loosens nothing.
enum class Change { kNone, kAny };

// One row of the table: the block, the message that gets it and the answer it must give. The Add
// functions build the rows before any of them runs, so a row holds only bytes and wishes for the
// ground; RunCase places the block and registers the extras.
struct Case {
    std::string what;
    DWORD message;
    Bytes block;          // placed at the edge; see noBlock
    Result expected;
    Change change = Change::kNone;
    // Entries that the call may change although it fails (or is kNone).
    std::vector<std::string> allowed = {};
    bool noBlock = false;  // the parameter points at the inaccessible page itself
    // RunCase numbers them from 2, so 2 here registers "Camera 2" and "Camera 3" and makes three
    // devices in all.
    int moreDevices = 0;   // devices registered by name besides Camera
    std::vector<std::string> moreInterfaces = {};  // registered besides Capture and Control
};

// The entry text for the InstallFlag value of a device, in the form Differences compares, for the
// `allowed` list of a row.
std::string InstallFlagEntry(const std::string& device) { return ValueEntry(DevicePath(device), "InstallFlag"); }

// ---- The table ----

void AddRuntimeCases(std::vector<Case>& cases, HWND window) {
    // Messages that write one DWORD through the parameter. Four bytes are exactly enough; with
    // three, the last byte of the DWORD would land on the inaccessible page, so the call has to
    // refuse.
    for (DWORD message : {MSG_GET_VERSION, MSG_GET_RESERVED, MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT}) {
        cases.push_back({"DWORD out", message, Bytes(4, 0xCC), RES_OK});
        cases.push_back({"DWORD out, cut short", message, Bytes(3, 0xCC), RES_INVALID_PARAMETER});
    }
    // These messages take no block, so the parameter points at the inaccessible page: a handler
    // that touched it would be counted as an access past the block, even if it then answered
    // RES_OK.
    for (DWORD message : {MSG_OPEN, MSG_CLOSE, MSG_STOP_NOTIFICATION})
        cases.push_back({"no block", message, {}, RES_OK, Change::kNone, {}, true});
    cases.push_back({"no block, no handle", MSG_CLOSE_INTERFACE, {}, RES_INVALID_HANDLE, Change::kNone, {}, true});

    // Builds the block of MSG_OPEN_INTERFACE. The handle is filled with 0xFF bytes rather than
    // zeros, since a zero there would end an unterminated device name by chance and hide a read
    // that runs on.
    auto open = [](const std::string& interfaceName, const std::string& deviceName) {
        Bytes bytes(sizeof(OpenInterfaceBlock), 0);
        PutField(bytes.data(), QV_INTERFACE_NAME_LEN, interfaceName);
        PutField(bytes.data() + QV_INTERFACE_NAME_LEN, QV_DEVICE_NAME_LEN, deviceName);
        Put(bytes, offsetof(OpenInterfaceBlock, handle), 0xFFFFFFFFu);  // no NUL after the device name
        return bytes;
    };
    // The expected code tells which name was at fault: RES_REGISTRY_ERROR for the interface,
    // RES_MODULE_ERROR for the device. With both names bad the interface decides, so the rows also
    // fix the order in which the two are judged.
    cases.push_back({"interface name without NUL", MSG_OPEN_INTERFACE, open(Fill(QV_INTERFACE_NAME_LEN), kCamera), RES_REGISTRY_ERROR});
    cases.push_back({"device name without NUL", MSG_OPEN_INTERFACE, open("Capture", Fill(QV_DEVICE_NAME_LEN)), RES_MODULE_ERROR});
    cases.push_back({"both names without NUL", MSG_OPEN_INTERFACE,
                     open(Fill(QV_INTERFACE_NAME_LEN), Fill(QV_DEVICE_NAME_LEN)), RES_REGISTRY_ERROR});
    cases.push_back({"empty names", MSG_OPEN_INTERFACE, open("", ""), RES_REGISTRY_ERROR});
    cases.push_back({"empty device name", MSG_OPEN_INTERFACE, open("Capture", ""), RES_MODULE_ERROR});
    cases.push_back({"longest names", MSG_OPEN_INTERFACE,
                     open(Fill(QV_INTERFACE_NAME_LEN - 1), Fill(QV_DEVICE_NAME_LEN - 1)), RES_REGISTRY_ERROR});
    // Camera has an entry for Capture here, but the module it names cannot be opened, so the
    // answer is the same RES_MODULE_ERROR as for a device that does not exist.
    cases.push_back({"device path, no module", MSG_OPEN_INTERFACE, open("Capture", kCamera), RES_MODULE_ERROR});
    // Two cuts: the whole handle field missing, and only its last byte missing. The second catches
    // a check that tests where the field starts but not where it ends.
    for (size_t size : {offsetof(OpenInterfaceBlock, handle), sizeof(OpenInterfaceBlock) - 1})
        cases.push_back({"cut short to " + std::to_string(size) + " bytes", MSG_OPEN_INTERFACE,
                         CutShort(open("Capture", kCamera), size), RES_INVALID_PARAMETER});

    // Lists: the capacity is the caller's word for the block's size; one
    // device is registered.
    struct ListCase {
        // `capacity` is what the block claims and `slots` is the room it really has. With one
        // device registered, a claim of 9 over one slot still answers RES_OK, because only one
        // record is written and that one fits.
        const char* what;
        DWORD capacity;
        DWORD slots;
        Result expected;
    };
    // The capacity counts as unsigned: 0xFFFFFFFF and 0x80000000 are expected to be ample room.
    // Read as signed they would be below the one device registered, and the answer would be
    // RES_MORE_DATA as for capacity 0.
    const ListCase lists[] = {
        {"capacity 0", 0, 0, RES_MORE_DATA},
        {"capacity 1", 1, 1, RES_OK},
        {"capacity beyond the block", 9, 1, RES_OK},
        {"negative capacity", 0xFFFFFFFF, 1, RES_OK},
        {"capacity 0x80000000", 0x80000000, 1, RES_OK},
    };
    // More devices than the block holds: only the capacity is written.
    for (DWORD slots : {0u, 1u, 2u}) {
        for (DWORD message : {MSG_ENUM_DEVICES, MSG_ENUM_DEVICE_STATUS}) {
            // The block has exactly the room its capacity claims, so for 0, 1 or 2 slots against
            // three devices the call must stop at the capacity: one record more would land on the
            // page behind the block.
            Bytes block(message == MSG_ENUM_DEVICES ? DEVICE_LIST_BLOCK_SIZE(slots) : DEVICE_STATUS_LIST_BLOCK_SIZE(slots), 0xCC);
            Put(block, 0, slots);
            Case c{"capacity " + std::to_string(slots) + " of 3 devices", message, block, RES_MORE_DATA};
            c.moreDevices = 2;
            cases.push_back(c);
        }
    }
    // Room for fewer records than the list writes, and a count cut short.
    for (DWORD message : {MSG_ENUM_DEVICES, MSG_ENUM_DEVICE_STATUS}) {
        // Here the claim is false and it matters: capacity 3 lets all three devices be listed, but
        // the block holds the count and one record, so the second record would begin on the
        // inaccessible page. Compare "capacity beyond the block", where a single device makes the
        // same kind of claim harmless.
        const DWORD record = message == MSG_ENUM_DEVICES ? QV_DEVICE_NAME_LEN : sizeof(DeviceStatusRecord);
        Bytes block(4 + record, 0xCC);
        Put(block, 0, DWORD(3));
        Case c{"capacity 3 of 3 devices, room for 1", message, block, RES_INVALID_PARAMETER};
        c.moreDevices = 2;
        cases.push_back(c);
        // One byte less than the count and one record need: the capacity of 1 covers the only
        // device, but the last byte of its record has no room.
        Bytes cut(4 + record - 1, 0xCC);
        Put(cut, 0, DWORD(1));
        cases.push_back({"capacity 1, the record cut short", message, cut, RES_INVALID_PARAMETER});
        cases.push_back({"the count cut short", message, Bytes(3, 0), RES_INVALID_PARAMETER});
    }
    for (const ListCase& l : lists) {
        Bytes names(DEVICE_LIST_BLOCK_SIZE(l.slots), 0xCC);
        Put(names, 0, l.capacity);
        cases.push_back({l.what, MSG_ENUM_DEVICES, names, l.expected});
        Bytes records(DEVICE_STATUS_LIST_BLOCK_SIZE(l.slots), 0xCC);
        Put(records, 0, l.capacity);
        cases.push_back({l.what, MSG_ENUM_DEVICE_STATUS, records, l.expected});
    }

    // Builds a status record. As in the open block, the bytes right after the name are 0xFF, so a
    // name that fills its field meets no NUL there.
    auto record = [](const std::string& name) {
        Bytes bytes(sizeof(DeviceStatusRecord), 0);
        PutField(bytes.data(), QV_DEVICE_NAME_LEN, name);
        Put(bytes, QV_DEVICE_NAME_LEN, 0xFFFFFFFFu);
        return bytes;
    };
    cases.push_back({"device name without NUL", MSG_GET_DEVICE_STATUS, record(Fill(QV_DEVICE_NAME_LEN)), RES_DEVICE_NOT_FOUND});
    cases.push_back({"longest device name", MSG_GET_DEVICE_STATUS, record(Fill(QV_DEVICE_NAME_LEN - 1)), RES_DEVICE_NOT_FOUND});
    // Camera is registered, but without a status plug-in; the query is expected to answer as it
    // does for an unknown device.
    cases.push_back({"registered device, no plug-in", MSG_GET_DEVICE_STATUS, record(kCamera), RES_DEVICE_NOT_FOUND});
    cases.push_back({"device path as a name", MSG_GET_DEVICE_STATUS, record("Camera\\Capture"), RES_DEVICE_NOT_FOUND});
    // The first size keeps the name alone, the second lacks only the last byte of the record. The
    // name is whole in both, so the refusal must come from the size of the record and not from the
    // lookup.
    for (size_t size : {size_t(QV_DEVICE_NAME_LEN), sizeof(DeviceStatusRecord) - 1})
        cases.push_back({"cut short to " + std::to_string(size) + " bytes", MSG_GET_DEVICE_STATUS,
                         CutShort(record(kCamera), size), RES_INVALID_PARAMETER});

    // A notification request may end right after the description's NUL.
    auto request = [](HWND w, LONG named, const std::string& description, bool withNul) {
        // The block is sized by its text and not by a full description field: "Camera" with its
        // NUL gives 8 + 6 + 1 = 15 bytes. A call that copied the whole field at once would run
        // onto the page, although the request is valid.
        Bytes bytes(8 + description.size() + (withNul ? 1 : 0), 0);
        Put(bytes, 0, w);
        Put(bytes, 4, named);
        PutField(bytes.data() + 8, description.size(), description);
        return bytes;
    };
    cases.push_back({"no window", MSG_START_NOTIFICATION, request(nullptr, 1, "", true), RES_INVALID_PARAMETER});
    // With `named` at 0 the description is not used, so neither a missing NUL nor a block that
    // stops at byte 8 is an error. The rows with `named` at 1 need a NUL both inside the field and
    // inside the block.
    cases.push_back({"no device, empty description", MSG_START_NOTIFICATION, request(window, 0, "", true), RES_OK});
    cases.push_back({"no device, description without NUL", MSG_START_NOTIFICATION,
                     request(window, 0, Fill(QV_DESCRIPTION_LEN), false), RES_OK});
    cases.push_back({"device, block ends after the NUL", MSG_START_NOTIFICATION, request(window, 1, kCamera, true), RES_OK});
    cases.push_back({"device, longest description", MSG_START_NOTIFICATION,
                     request(window, 1, Fill(QV_DESCRIPTION_LEN - 1), true), RES_OK});
    cases.push_back({"device, description without NUL", MSG_START_NOTIFICATION,
                     request(window, 1, Fill(QV_DESCRIPTION_LEN), false), RES_INVALID_PARAMETER});
    // 14 bytes: the six letters of "Camera" are there, but the search for the NUL would go on into
    // the inaccessible page. The block one byte longer answers RES_OK.
    cases.push_back({"device, the block ends before the NUL", MSG_START_NOTIFICATION, request(window, 1, kCamera, false),
                     RES_INVALID_PARAMETER});
    cases.push_back({"no device, the block ends before the description", MSG_START_NOTIFICATION,
                     request(window, 0, "", false), RES_OK});
    // The window and `named` take the first 8 bytes, so at 7 the last byte of `named` is missing
    // and the call cannot know whether a description matters.
    cases.push_back({"cut short to 7 bytes", MSG_START_NOTIFICATION,
                     CutShort(request(window, 0, "", false), 7), RES_INVALID_PARAMETER});
}

// Adds the rows for registering and unregistering interfaces, each repeated for every version.
// Registration refuses versions above DATABASE_VERSION; unregistration takes them all, so only the
// registration rows change their expectation with the version.
void AddInterfaceCases(std::vector<Case>& cases) {
    for (DWORD v : kAllVersions) {
        const std::string version = " (version " + std::to_string(v) + ")";
        const bool accepted = Accepted(v);
        // Takes the answer for an accepted version and replaces it for the others: under 0x102
        // each of these rows expects RES_BAD_VERSION and an unchanged database, whatever else is
        // wrong with its block. The version must therefore be judged before the count and the
        // entries.
        auto reg = [&](const char* what, Bytes block, Result ifAccepted, Change change = Change::kNone) {
            cases.push_back({std::string(what) + version, IMSG_REGISTER_INTERFACES, std::move(block),
                             accepted ? ifAccepted : Result(RES_BAD_VERSION), accepted ? change : Change::kNone});
        };
        // A block with one entry that is valid but for what the caller changes, so the row's
        // answer can be put down to the name or the open command alone.
        auto one = [&](const std::string& name, DWORD openCommand = 0x500) {
            return InterfaceBlock(v, {{name, 4, 8, openCommand}});
        };
        reg("no entries", InterfaceBlock(v, {}), RES_OK);
        // The count is signed, and one below zero means no entries: RES_OK with nothing
        // registered. 0x80000000 is the lowest LONG, which a plain change of sign cannot make
        // positive.
        reg("negative count", WithInterfaceCount(InterfaceBlock(v, {}), -1), RES_OK);
        reg("count 0x80000000", WithInterfaceCount(InterfaceBlock(v, {}), LONG(0x80000000)), RES_OK);
        reg("name without NUL", one(Fill(QV_INTERFACE_NAME_LEN)), RES_INSTALL_FAILED);
        reg("empty name", one(""), RES_INSTALL_FAILED);
        // A backslash separates key levels in the registry, so this name would create a key below
        // another one instead of a single interface key.
        reg("name with a backslash", one("Cap\\ture"), RES_INSTALL_FAILED);
        reg("longest name", one(Fill(QV_INTERFACE_NAME_LEN - 1)), RES_OK, Change::kAny);
        reg("registered before", one("Capture"), RES_OK);
        // The registry has no relative paths: ".." and "." are ordinary key names and are
        // registered like any other.
        reg("name \"..\"", one(".."), RES_OK, Change::kAny);
        reg("name \".\"", one("."), RES_OK, Change::kAny);
        // The first entry is valid and the second is refused. The row keeps kNone, so "Preview"
        // may not remain: a block is registered as a whole or not at all. The next row asks the
        // same when the failure is a reserved code.
        reg("a new entry, then one without NUL",
            InterfaceBlock(v, {{"Preview", 4, 8, 0x500}, {Fill(QV_INTERFACE_NAME_LEN), 4, 8, 0x500}}), RES_INSTALL_FAILED);
        reg("a new entry, then a reserved code", InterfaceBlock(v, {{"Preview", 4, 8, 0x500}, {"Audio", 4, 8, 0xCE}}),
            RES_RESERVED_CODE);
        // Counts beyond the block: refused before any entry is looked at.
        reg("count beyond the block, reserved code", WithInterfaceCount(one("Preview", 0x140), 5), RES_INVALID_PARAMETER);
        // 0x7FFFFFFF entries times the size of one entry does not fit in 32 bits. A bounds check
        // that multiplies without care could wrap to a small size and let the count through.
        reg("count beyond the block, name without NUL", WithInterfaceCount(one(Fill(QV_INTERFACE_NAME_LEN)), 0x7FFFFFFF),
            RES_INVALID_PARAMETER);
        // The one entry present is valid, so a loop that registered entries before checking the
        // count would leave "Preview" behind; the comparison after the failed call would show it.
        reg("count beyond the block, a new entry", WithInterfaceCount(one("Preview"), 2), RES_INVALID_PARAMETER);
        {
            const Bytes whole = one("Preview");  // the last entry's created flag ends early
            reg("the last entry cut short", CutShort(whole, whole.size() - 1), RES_INVALID_PARAMETER);
        }
        // Seven bytes hold the version but not the last byte of the count. An accepted version
        // therefore gives RES_INVALID_PARAMETER, while a newer one is still refused on its
        // version.
        reg("the head cut short", CutShort(InterfaceBlock(v, {}), 7), RES_INVALID_PARAMETER);
        if (!accepted) {
            // Refused on its version: not one entry is read.
            Bytes head = WithInterfaceCount(InterfaceBlock(v, {}), 0x7FFFFFFF);
            reg("count beyond a block of the head alone", head, RES_BAD_VERSION);
        }

        // Unregistration reads every version; only 0x101 is the current layout.
        auto unreg = [&](const char* what, Bytes block, Change change = Change::kNone) {
            // Expects RES_OK for every block that can be read to its end: an entry that names
            // nothing removable is passed over without an error. The answer alone thus proves
            // little; the snapshot comparison shows that nothing was removed.
            cases.push_back({std::string(what) + version, IMSG_UNREGISTER_INTERFACES, std::move(block), RES_OK, change});
        };
        unreg("no entries", InterfaceBlock(v, {}));
        unreg("negative count", WithInterfaceCount(InterfaceBlock(v, {}), -1));
        unreg("name without NUL", one(Fill(QV_INTERFACE_NAME_LEN)));
        unreg("empty name", one(""));
        unreg("name with a backslash", one("Camera\\Capture"));
        // Camera has a module for Capture, so the interface has to stay, although the call answers
        // RES_OK. Control has no user and may go.
        unreg("an interface a device uses", one("Capture"));
        unreg("name \"..\"", one(".."));
        unreg("name \".\"", one("."));
        unreg("an unused interface", one("Control"), Change::kAny);
        // Added without `unreg`, which fixes the answer to RES_OK. Control could be removed, but
        // the second entry counted is not in the block, so the call must fail before it removes
        // the first.
        cases.push_back({"count beyond the block, an unused interface" + version, IMSG_UNREGISTER_INTERFACES,
                         WithInterfaceCount(one("Control"), 2), RES_INVALID_PARAMETER});
        cases.push_back({"the head cut short" + version, IMSG_UNREGISTER_INTERFACES, VersionOnly(v), RES_INVALID_PARAMETER});
    }
}

// Adds the rows for registering devices by name and by hardware search, then for unregistering
// them, and last the install messages that take no block. By-name rows use the current layout
// only; search rows run in every accepted version.
void AddDeviceCases(std::vector<Case>& cases) {
    auto reg = [&](const std::string& what, const DeviceDraft& wanted, Result expected, Change change = Change::kNone,
                   std::vector<std::string> allowed = {}) {
        cases.push_back({what, IMSG_REGISTER_DEVICE, DeviceBlock(wanted), expected, change, std::move(allowed)});
    };
    // For blocks that no draft can describe: the finished bytes are altered, by a false count or a
    // cut, before they come here.
    auto regBytes = [&](const std::string& what, Bytes block, Result expected, Change change = Change::kNone) {
        cases.push_back({what, IMSG_REGISTER_DEVICE, std::move(block), expected, change});
    };
    const DWORD byName = INSTALL_FLAG_BY_NAME;
    const DWORD withPlugIn = INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN;
    // Exactly as long as the field, so no byte is left for a NUL. The longest valid text is one
    // character shorter, and rows below test both sides of that limit.
    const std::string full = Fill(QV_INSTALL_NAME_LEN);
    const std::string fullModuleField = Fill(QV_INTERFACE_NAME_LEN, 'm');

    reg("by name, no entries", ByNameDraft("Camera 2"), RES_OK, Change::kAny);
    regBytes("by name, negative count", WithDeviceCount(DeviceBlock(ByNameDraft("Camera 2")), DATABASE_VERSION, -1), RES_OK, Change::kAny);
    regBytes("by name, count 0x80000000", WithDeviceCount(DeviceBlock(ByNameDraft("Camera 2")), DATABASE_VERSION, LONG(0x80000000)),
             RES_OK, Change::kAny);
    reg("device name without NUL", ByNameDraft(full), RES_INSTALL_FAILED);
    reg("empty device name", ByNameDraft(""), RES_INSTALL_FAILED);
    // As a key path this would reach the entry of Capture below the registered Camera, so it must
    // be refused as a name.
    reg("device name with a backslash", ByNameDraft("Camera\\Capture"), RES_INSTALL_FAILED);
    reg("device name \"..\"", ByNameDraft(".."), RES_OK, Change::kAny);
    reg("device name \".\"", ByNameDraft("."), RES_OK, Change::kAny);
    reg("longest device name", ByNameDraft(Fill(QV_INSTALL_NAME_LEN - 1)), RES_OK, Change::kAny);
    // The device is new and its plug-in path is refused, so no key for "Camera 2" may remain;
    // kNone checks that.
    reg("plug-in path without NUL, new device", ByNameDraft("Camera 2", {}, withPlugIn, full), RES_INSTALL_FAILED);
    reg("empty plug-in path, new device", ByNameDraft("Camera 2", {{"Capture"}}, withPlugIn, ""), RES_INSTALL_FAILED);
    // A device registered again gets the new flags even when its plug-in path is refused.
    reg("plug-in path without NUL, registered device", ByNameDraft(kCamera, {}, withPlugIn, full), RES_INSTALL_FAILED,
        Change::kNone, {InstallFlagEntry(kCamera)});
    // The same path without a NUL as above, but without INSTALL_FLAG_PLUGIN: the field is then not
    // judged and the device is registered.
    reg("plug-in path without NUL, not asked for", ByNameDraft("Camera 2", {}, byName, full), RES_OK, Change::kAny);
    reg("longest plug-in path", ByNameDraft("Camera 2", {}, withPlugIn, Fill(QV_INSTALL_NAME_LEN - 1, 'p')), RES_OK, Change::kAny);
    // Capture is registered and would be accepted, but the second entry is not; the whole device
    // is refused and leaves nothing, as with the interface blocks.
    reg("unregistered interface", ByNameDraft("Camera 2", {{"Capture"}, {"Unknown"}}), RES_INSTALL_FAILED);
    reg("interface name without NUL", ByNameDraft("Camera 2", {{Fill(QV_INTERFACE_NAME_LEN)}}), RES_INSTALL_FAILED);
    reg("empty interface name", ByNameDraft("Camera 2", {{""}}), RES_INSTALL_FAILED);
    reg("interface path as a name", ByNameDraft("Camera 2", {{"Capture\\x"}}), RES_INSTALL_FAILED);
    reg("module name without NUL", ByNameDraft("Camera 2", {{"Capture", MODULE_TYPE_DLL, fullModuleField}}), RES_INSTALL_FAILED);
    reg("entry point without NUL",
        ByNameDraft("Camera 2", {{"Control", MODULE_TYPE_DLL, "m.dll", fullModuleField}}), RES_INSTALL_FAILED);
    reg("a valid entry, then one without NUL",
        ByNameDraft("Camera 2", {{"Capture"}, {"Control", MODULE_TYPE_DLL, "m.dll", fullModuleField}}), RES_INSTALL_FAILED);
    // The module type 0xFFFFFFFF is no error either: registration is expected to store an entry
    // without judging its type.
    reg("longest module fields",
        ByNameDraft("Camera 2", {{"Capture", 0xFFFFFFFF, Fill(QV_INTERFACE_NAME_LEN - 1, 'm'), Fill(QV_INTERFACE_NAME_LEN - 1, 'e')}}),
        RES_OK, Change::kAny);
    {
        // A device-interface path of 255 characters, the longest there is.
        const std::string longest = Fill(QV_INTERFACE_NAME_LEN - 1, 'I');
        Case c{"longest device name with the longest interface name", IMSG_REGISTER_DEVICE,
               DeviceBlock(ByNameDraft(Fill(QV_INSTALL_NAME_LEN - 1, 'D'), {{longest}})), RES_OK, Change::kAny};
        // A device entry may name only registered interfaces, so RunCase has to register this one
        // first; otherwise the row would fail as an unregistered interface and never reach the
        // long path.
        c.moreInterfaces = {longest};
        cases.push_back(c);
    }
    reg("a registered device, a new interface", ByNameDraft(kCamera, {{"Capture"}, {"Control"}}), RES_OK, Change::kAny);
    // Counts beyond the block: refused before any entry is looked at.
    regBytes("count beyond the block, unregistered interface",
             WithDeviceCount(DeviceBlock(ByNameDraft("Camera 2", {{"Unknown"}})), DATABASE_VERSION, 6), RES_INVALID_PARAMETER);
    regBytes("count beyond the block, interface name without NUL",
             WithDeviceCount(DeviceBlock(ByNameDraft("Camera 2", {{Fill(QV_INTERFACE_NAME_LEN)}})), DATABASE_VERSION, 0x7FFFFFFF),
             RES_INVALID_PARAMETER);
    regBytes("count beyond the block, a registered interface",
             WithDeviceCount(DeviceBlock(ByNameDraft("Camera 2", {{"Capture"}})), DATABASE_VERSION, 2), RES_INVALID_PARAMETER);

    // Only the accepted versions: the newer ones are refused on the version field, so the rows
    // with a block of the version alone cover them without the rest of a layout.
    for (DWORD v : {DWORD(0), DWORD(0x100), DWORD(DATABASE_VERSION)}) {
        const std::string version = " (version " + std::to_string(v) + ")";
        // No device matches kNoSuchHardware, so a search that finds nothing is expected to answer
        // RES_OK and write nothing. Malformed class texts are treated the same way; only a text
        // without a NUL is an error.
        for (const char* guid : kMalformedGuids)
            reg("by search, class \"" + std::string(guid) + "\"" + version, BySearchDraft(v, guid, kNoSuchHardware), RES_OK);
        reg("by search, well-formed class" + version, BySearchDraft(v, kWellFormedGuid, kNoSuchHardware, {{"Capture"}}), RES_OK);
        reg("by search, class without NUL" + version, BySearchDraft(v, Fill(QV_GUID_TEXT_LEN, '{'), kNoSuchHardware), RES_INSTALL_FAILED);
        reg("by search, hardware identifier without NUL" + version,
            BySearchDraft(v, kWellFormedGuid, Fill(QV_GUID_TEXT_LEN, 'H')), RES_INSTALL_FAILED);
        // Entries are checked even though no hardware will be found: the unknown interface fails
        // the call, where the same search with Capture answers RES_OK.
        reg("by search, unregistered interface" + version, BySearchDraft(v, kWellFormedGuid, kNoSuchHardware, {{"Unknown"}}),
            RES_INSTALL_FAILED);
        // The entry is also an unregistered interface, which alone gives RES_INSTALL_FAILED.
        // RES_INVALID_PARAMETER shows that the count was held against the block first. `v` is
        // passed on because the count's offset depends on the layout.
        regBytes("by search, count beyond the block" + version,
                 WithDeviceCount(DeviceBlock(BySearchDraft(v, kWellFormedGuid, kNoSuchHardware, {{"Unknown"}})), v, 3),
                 RES_INVALID_PARAMETER);
        {
            const Bytes entry = DeviceBlock(BySearchDraft(v, kWellFormedGuid, kNoSuchHardware, {{"Capture"}}));
            regBytes("by search, the module entry cut short" + version, CutShort(entry, entry.size() - 1), RES_INVALID_PARAMETER);
            const Bytes head = DeviceBlock(BySearchDraft(v, kWellFormedGuid, kNoSuchHardware));  // the count ends early
            regBytes("by search, the head cut short" + version, CutShort(head, head.size() - 1), RES_INVALID_PARAMETER);
        }
        regBytes("by search, negative count" + version,
                 WithDeviceCount(DeviceBlock(BySearchDraft(v, kWellFormedGuid, kNoSuchHardware)), v, -5), RES_OK);
    }
    // The plug-in path is empty here, which fails a registration by name. RES_OK shows that the
    // plug-in flag has no effect on a search.
    reg("plug-in flag without by-name: by search", BySearchDraft(DATABASE_VERSION, kWellFormedGuid, kNoSuchHardware, {}, INSTALL_FLAG_PLUGIN),
        RES_OK);
    for (DWORD v : {DWORD(0x102), DWORD(0xFFFFFFFF)})
        regBytes("a block of the version alone (version " + std::to_string(v) + ")", VersionOnly(v), RES_BAD_VERSION);
    regBytes("the version cut short", Bytes(3, 0), RES_INVALID_PARAMETER);

    // Unregistration.
    auto unreg = [&](const std::string& what, Bytes block, Result expected, Change change = Change::kNone) {
        cases.push_back({what, IMSG_UNREGISTER_DEVICE, std::move(block), expected, change});
    };
    unreg("by name", UnregistrationBlock(DATABASE_VERSION, "", "", kCamera), RES_OK, Change::kAny);
    unreg("the version cut short", Bytes(3, 0), RES_INVALID_PARAMETER);
    unreg("device name without NUL", UnregistrationBlock(DATABASE_VERSION, "", "", full), RES_INVALID_PARAMETER);
    // A block may select by name or by hardware, not both; Camera exists, yet it must stay.
    unreg("a name and a hardware identifier", UnregistrationBlock(DATABASE_VERSION, "", kNoSuchHardware, kCamera),
          RES_INVALID_PARAMETER);
    // Unlike an interface, a device name that cannot be found is reported, with RES_NOT_REMOVABLE.
    // The same answer covers "..", "." and a path to a key below a device.
    unreg("an unknown name", UnregistrationBlock(DATABASE_VERSION, "", "", "Nobody"), RES_NOT_REMOVABLE);
    unreg("longest name", UnregistrationBlock(DATABASE_VERSION, "", "", Fill(QV_INSTALL_NAME_LEN - 1)), RES_NOT_REMOVABLE);
    unreg("name \"..\"", UnregistrationBlock(DATABASE_VERSION, "", "", ".."), RES_NOT_REMOVABLE);
    unreg("name \".\"", UnregistrationBlock(DATABASE_VERSION, "", "", "."), RES_NOT_REMOVABLE);
    unreg("device path as a name", UnregistrationBlock(DATABASE_VERSION, "", "", "Camera\\Capture"), RES_NOT_REMOVABLE);
    // Unregistration refuses no version: those other than DATABASE_VERSION use the older layout,
    // which has no device name, so these rows select by class and hardware identifier only.
    for (DWORD v : kAllVersions) {
        const std::string version = " (version " + std::to_string(v) + ")";
        for (const char* guid : kMalformedGuids)
            unreg("by class \"" + std::string(guid) + "\"" + version, UnregistrationBlock(v, guid, kNoSuchHardware), RES_OK);
        // An empty hardware identifier must not match everything in the class: RES_OK, and nothing
        // removed.
        unreg("by class, empty hardware identifier" + version, UnregistrationBlock(v, kWellFormedGuid, ""), RES_OK);
        unreg("class without NUL" + version, UnregistrationBlock(v, Fill(QV_GUID_TEXT_LEN, '{'), kNoSuchHardware),
              RES_INVALID_PARAMETER);
        unreg("hardware identifier without NUL" + version,
              UnregistrationBlock(v, kWellFormedGuid, Fill(QV_GUID_TEXT_LEN, 'H')), RES_INVALID_PARAMETER);
        const Bytes whole = UnregistrationBlock(v, kWellFormedGuid, kNoSuchHardware);
        unreg("cut short" + version, CutShort(whole, whole.size() - 1), RES_INVALID_PARAMETER);
    }
    for (DWORD message : {IMSG_BEGIN_INSTALL, IMSG_END_INSTALL})
        cases.push_back({"no block", message, {}, RES_OK, Change::kNone, {}, true});
}

// A window of this thread for the notification requests.
struct Window {
    // "STATIC" is a window class of the system, so none has to be registered. The rows keep the
    // bare handle inside their blocks, so this object must live until the last row has run.
    HWND handle = CreateWindowExA(0, "STATIC", "hostile blocks", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ~Window() { if (handle) DestroyWindow(handle); }
};

// Counts cases, not findings: a case with three database problems adds one to `inconsistent`, and
// a case can count under several heads. `changedOnFailure` also takes in calls that succeeded on a
// row marked kNone.
struct Figures {
    DWORD cases = 0, hostCrashes = 0, accessesPast = 0, inconsistent = 0, changedOnFailure = 0, wrongResults = 0;
};

// Runs one row on a ground of its own, so no row depends on an earlier one: lay the ground, place
// the block, take a snapshot, call, then judge the answer, the accesses and the database. A failed
// CHECK does not stop the row, so the remaining findings are still counted.
void RunCase(const Case& c, Figures& figures) {
    CAPTURE(c.what);
    CAPTURE(c.message);
    Library lib;
    LayGround(lib);
    if (!c.moreInterfaces.empty()) REQUIRE(RegisterInterfaces(lib, c.moreInterfaces) == Result(RES_OK));
    for (int i = 0; i < c.moreDevices; ++i) {
        Bytes device = DeviceBlock(ByNameDraft("Camera " + std::to_string(i + 2)));
        REQUIRE(lib.Install(IMSG_REGISTER_DEVICE, device.data()) == Result(RES_OK));
    }
    WatchedEdge edge;
    // Taken after the extra interfaces and devices are registered, so that they do not show up as
    // changes made by the call.
    const Snapshot before = TakeSnapshot();
    void* parameter = c.noBlock ? edge.Inaccessible() : edge.Place(c.block);
    const Result result = CallUnderHostGuard(lib, c.message, parameter);
    // Read before Rearm, which sets the count back to zero.
    const DWORD past = edge.AccessesPast();
    edge.Rearm();
    const Snapshot after = TakeSnapshot();
    // Ends a notification that the row may have started. It is sent after every row and its answer
    // ignored, since a row need not have started one; the second snapshot is already taken, so it
    // cannot disturb the comparison.
    lib.Run(MSG_STOP_NOTIFICATION);

    ++figures.cases;
    CHECK_MESSAGE(result != Result(kFaultReachedHost), "a fault reached the host");
    if (result == Result(kFaultReachedHost)) ++figures.hostCrashes;
    CHECK_MESSAGE(past == 0, "the call reached past its block");
    if (past) ++figures.accessesPast;
    CHECK(result == c.expected);
    if (result != c.expected) ++figures.wrongResults;
    const std::vector<std::string> problems = DatabaseInconsistencies();
    for (const std::string& p : problems) FAIL_CHECK(p);
    if (!problems.empty()) ++figures.inconsistent;
    // A failed call is always compared, even on a row marked kAny; a successful one only if the
    // row says kNone. Registering "Camera 2" with RES_OK is therefore not compared, but the same
    // row failing would have to leave everything as it was. `allowed` drops the entries a row
    // exempts.
    if (result != Result(RES_OK) || c.change == Change::kNone) {
        const std::vector<std::string> changes = Differences(before, after, c.allowed);
        for (const std::string& line : changes) FAIL_CHECK(line);
        if (!changes.empty()) ++figures.changedOnFailure;
    }
    // Not checked, because the row itself may have been the message that closed the manager or
    // ended the installation.
    lib.Install(IMSG_END_INSTALL);
}

}  // namespace

TEST_CASE("every block at the edge of accessible memory, with hostile fields") {
    Window window;
    REQUIRE(window.handle != nullptr);
    std::vector<Case> cases;
    // The window's handle goes into the notification blocks as bytes, so the window has to exist
    // before the table is built.
    AddRuntimeCases(cases, window.handle);
    AddInterfaceCases(cases);
    AddDeviceCases(cases);
    Figures figures;
    for (const Case& c : cases) RunCase(c, figures);
    // A read past a block is caught by the edge's handler; any other fault
    // that escapes the library, by the host's guard around each call.
    std::printf("hostile blocks: %lu cases, %lu host crashes, %lu reads past a block, %lu inconsistent databases, "
                "%lu failed calls that changed the database, %lu unexpected results\n",
                figures.cases, figures.hostCrashes, figures.accessesPast, figures.inconsistent, figures.changedOnFailure,
                figures.wrongResults);
    // Flushed before the totals are checked, so the figures are out even if something later ends
    // the program.
    std::fflush(stdout);
    CHECK(figures.hostCrashes == 0);
    CHECK(figures.accessesPast == 0);
    CHECK(figures.inconsistent == 0);
    CHECK(figures.changedOnFailure == 0);
}

// The measurement itself: an access past a block is seen, and so is a change
// of the database.
TEST_CASE("the watch at the edge sees a read past the block and a change of the database, and no probe") {
    Library lib;
    LayGround(lib);
    WatchedEdge edge;
    // Volatile, so that the compiler cannot drop or merge the read that this test counts.
    volatile const BYTE* past = static_cast<const BYTE*>(edge.Inaccessible());
    CHECK(*past == 0);
    // The read went through and gave 0, yet it was recorded: the watch notes an access and lets it
    // continue, so RunCase can report it beside the other findings of the case.
    CHECK(edge.AccessesPast() == 1);
    edge.Rearm();
    CHECK(edge.AccessesPast() == 0);

    // A probe of the page by the system is no access: a count beyond the
    // block is refused, and nothing is read past it or changed.
    const Snapshot before = TakeSnapshot();
    // The count says 2 and the block holds one entry, so the second would start exactly at the
    // inaccessible page.
    void* block = edge.Place(WithInterfaceCount(InterfaceBlock(DATABASE_VERSION, {{"Control", 4, 8, 0x500}}), 2));
    CHECK(lib.Install(IMSG_UNREGISTER_INTERFACES, block) == Result(RES_INVALID_PARAMETER));
    CHECK(edge.AccessesPast() == 0);
    CHECK(Differences(before, TakeSnapshot()).empty());

    // A change is seen.
    block = edge.Place(InterfaceBlock(DATABASE_VERSION, {{"Control", 4, 8, 0x500}}));
    CHECK(lib.Install(IMSG_UNREGISTER_INTERFACES, block) == Result(RES_OK));
    const std::string control = InterfacePath("Control");
    // Removing one interface takes its key and three values and alters the count in the parent
    // key. The lists are compared as wholes, so a missing line, an extra one or another order
    // fails.
    const std::vector<std::string> expected = {
        "removed " + KeyEntry(control),
        "removed " + ValueEntry(control, "MOCValue"),
        "removed " + ValueEntry(control, "R1OValue"),
        "removed " + ValueEntry(control, "R2OValue"),
        "changed " + ValueEntry(InterfacesPath(), "InterfacesCount"),
    };
    // The first snapshot can serve again because the refused call before this one was shown to
    // change nothing.
    CHECK(Differences(before, TakeSnapshot()) == expected);

    // Half-written records are seen.
    CHECK(DatabaseInconsistencies().empty());
    // Bare keys without the values that belong to them, one for an interface and one below Camera.
    // Each must give one problem, which makes the two expected below.
    CreateKey(InterfacePath("Half"));
    CreateKey(DeviceInterfacePath(kCamera, "Half"));
    const std::vector<std::string> problems = DatabaseInconsistencies();
    CHECK(problems.size() == 2);
    for (const std::string& p : problems) MESSAGE(p);
    lib.Install(IMSG_END_INSTALL);
}
