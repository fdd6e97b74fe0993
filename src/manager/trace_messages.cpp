#include "manager/trace_messages.h"

#include <stddef.h>

#include "QvLensor.h"
#include "manager/caller_memory.h"

namespace trace {

namespace {

// The caller's block, read as the message's own copy of it was taken: each
// part through a guarded copy, so that a block freed or protected since then
// costs the line its fields and never the host.
template <class T> bool Read(const void* block, DWORD offset, T* to, DWORD size = sizeof(T)) {
    // A `size` below sizeof(T) fetches just the leading part and leaves the rest of `to` as it
    // was. It must not exceed the room at `to`.
    return caller_memory::CopyFrom(to, static_cast<const BYTE*>(block) + offset, size);
}

// Lists and install entries are written out only after an operation that
// read (or wrote) all of them.
bool ListFilled(DWORD result) { return result == RES_OK || result == RES_MORE_DATA; }

// Entries lie back to back after the registration head, so entry 2 starts at the head's size plus
// 2 * sizeof(Entry); a wrong Entry type would misplace every entry after the first. A count of
// zero or less writes nothing, and the first entry that cannot be copied ends the list. The name
// is printed with its field size as precision because it may hold no NUL.
template <class Entry>
void InterfaceNames(const void* block, LONG count) {
    Entry entry;
    for (LONG i = 0; i < count && Read(block, sizeof(InterfaceRegistrationBlock) + i * sizeof(Entry), &entry); ++i)
        Line(kMessages, "  entry %d: interface \"%.*s\"", i, QV_INTERFACE_NAME_LEN, entry.name);
}

// Entries without a deviceNameOffset field of their own are shown with the fixed offset 4; the
// specialization below reads the field where there is one. It has to stay ahead of
// InterfaceEntries, which uses it.
template <class Entry> DWORD DeviceNameOffset(const Entry&) { return 4; }
template <> DWORD DeviceNameOffset(const InterfaceEntry& entry) { return entry.deviceNameOffset; }

template <class Entry>
void InterfaceEntries(const void* block, LONG count) {
    Entry entry;
    for (LONG i = 0; i < count && Read(block, sizeof(InterfaceRegistrationBlock) + i * sizeof(Entry), &entry); ++i)
        Line(kMessages, "  entry %d: interface \"%.*s\", device name offset %u, context offset %u, open command 0x%x, created %u",
             i, QV_INTERFACE_NAME_LEN, entry.name, DeviceNameOffset(entry), entry.contextOffset, entry.openCommand,
             entry.created);
}

// `head` is the size of the block in front of the entries; it differs between the legacy and the
// current device block, so the caller passes it.
void ModuleEntries(const void* block, DWORD head, LONG count) {
    ModuleEntry entry;
    for (LONG i = 0; i < count && Read(block, head + i * sizeof(ModuleEntry), &entry); ++i)
        Line(kMessages, "  entry %d: interface \"%.*s\", module type 0x%x, module \"%.*s\", entry point \"%.*s\"", i,
             QV_INTERFACE_NAME_LEN, entry.interfaceName, entry.moduleType, QV_INTERFACE_NAME_LEN, entry.moduleName,
             QV_INTERFACE_NAME_LEN, entry.entryPointName);
}

// In the switch, `return` means the message has its full line, while `break` falls to the plain
// line at the end with just the message and result.
void RuntimeLine(Level level, DWORD message, void* handle, const void* b, DWORD result) {
    switch (message) {
    case MSG_GET_VERSION:
    case MSG_GET_RESERVED:
    case MSG_GET_DEVICE_COUNT:
    case MSG_GET_STATUS_COUNT: {
        DWORD value = 0;
        if (!Read(b, 0, &value)) break;
        return Line(level, "%M: %R, value %u", message, result, value);
    }
    case MSG_OPEN_INTERFACE: {
        OpenInterfaceBlock open;
        if (!Read(b, 0, &open)) break;
        return Line(level, "%M interface \"%.*s\" device \"%.*s\": %R, handle %p", message, QV_INTERFACE_NAME_LEN,
                    open.interfaceName, QV_DEVICE_NAME_LEN, open.deviceName, result, open.handle);
    }
    // The handle comes from the call itself, so the block is not touched.
    case MSG_CLOSE_INTERFACE: return Line(level, "%M handle %p: %R", message, handle, result);
    case MSG_ENUM_DEVICES:
    case MSG_ENUM_DEVICE_STATUS: {
        // The count and records that the list wrote.
        DWORD count = 0;
        // After any other result the count may never have been written, so it is not trusted to
        // drive the loop.
        if (!ListFilled(result) || !Read(b, 0, &count)) break;
        const bool names = message == MSG_ENUM_DEVICES;
        Line(level, "%M: %R, %u %s", message, result, count, names ? "names" : "records");
        // Serves both lists: a name is copied over the start of the record, which relies on
        // deviceName being its first member. `status` is then unset and is not printed.
        DeviceStatusRecord record;
        const DWORD size = names ? QV_DEVICE_NAME_LEN : sizeof(DeviceStatusRecord);
        // Items follow the DWORD count without gaps: name 2 is at 4 + 2 * QV_DEVICE_NAME_LEN.
        // Below kMessages the loop ends before its first copy.
        for (DWORD i = 0; On(kMessages) && i < count && Read(b, sizeof(DWORD) + i * size, &record, size); ++i) {
            if (names) Line(kMessages, "  name %u: \"%.*s\"", i, QV_DEVICE_NAME_LEN, record.deviceName);
            else Line(kMessages, "  record %u: \"%.*s\" status %u", i, QV_DEVICE_NAME_LEN, record.deviceName, record.status);
        }
        return;
    }
    case MSG_START_NOTIFICATION: {
        NotificationRequestBlock request;
        // Only the fields ahead of the description are copied here. When no device is named the
        // description is not read at all, so a block that ends before it still gets its full line.
        if (!Read(b, 0, &request, offsetof(NotificationRequestBlock, description))) break;
        if (!request.deviceNamed)
            return Line(level, "%M client window %p, no device watched: %R", message, request.clientWindow, result);
        if (!caller_memory::CopyTextFrom(request.description,
                                         static_cast<const char*>(b) + offsetof(NotificationRequestBlock, description),
                                         QV_DESCRIPTION_LEN))
            break;
        return Line(level, "%M client window %p, watching \"%.*s\": %R", message, request.clientWindow,
                    QV_DESCRIPTION_LEN, request.description, result);
    }
    case MSG_GET_DEVICE_STATUS: {
        DeviceStatusRecord record;
        if (!Read(b, 0, &record)) break;
        return Line(level, "%M device \"%.*s\": %R, status %u", message, QV_DEVICE_NAME_LEN, record.deviceName, result,
                     record.status);
    }
    default: break;
    }
    Line(level, "%M: %R", message, result);
}

// The version is the first DWORD of the block and decides which layout the rest is read with, so
// it is copied alone before anything else.
void InstallLine(Level level, DWORD message, const void* b, DWORD result) {
    DWORD version = 0;
    if (!Read(b, 0, &version)) return Line(level, "%M: %R", message, result);
    switch (message) {
    case IMSG_REGISTER_INTERFACES:
    case IMSG_UNREGISTER_INTERFACES: {
        InterfaceRegistrationBlock registration;
        // A refused version is all that a registration reads.
        if ((message == IMSG_REGISTER_INTERFACES && version > DATABASE_VERSION) || !Read(b, 0, &registration))
            return Line(level, "%M version 0x%x: %R", message, version, result);
        Line(level, "%M version 0x%x, %d entries: %R", message, version, registration.count, result);
        if (!On(kMessages)) return;
        // Any version other than DATABASE_VERSION is read with the legacy entry size. For a
        // registration that means an older one, since newer ones have returned above.
        const bool current = version == DATABASE_VERSION;
        if (message == IMSG_UNREGISTER_INTERFACES) {
            if (current) InterfaceNames<InterfaceEntry>(b, registration.count);
            else InterfaceNames<InterfaceEntryLegacy>(b, registration.count);
        } else {
            if (current) InterfaceEntries<InterfaceEntry>(b, registration.count);
            else InterfaceEntries<InterfaceEntryLegacy>(b, registration.count);
        }
        return;
    }
    case IMSG_REGISTER_DEVICE: {
        // A newer version has no known layout here and gets only the closing line; an older one is
        // read as the legacy block, an equal one as the current block.
        if (version > DATABASE_VERSION) break;
        if (version < DATABASE_VERSION) {
            DeviceRegistrationBlockLegacy legacy;
            if (!Read(b, 0, &legacy)) break;
            Line(level, "%M version 0x%x by search: class %.*s, hardware ID \"%.*s\", %d module entries: %R", message,
                 version, QV_GUID_TEXT_LEN, legacy.classGuid, QV_GUID_TEXT_LEN, legacy.hardwareId, legacy.count, result);
            if (On(kMessages)) ModuleEntries(b, sizeof(legacy), legacy.count);
            return;
        }
        DeviceRegistrationBlock device;
        if (!Read(b, 0, &device)) break;
        // The flag tells which fields identify the device: its name, or the class and hardware ID.
        // The plug-in path is shown only when INSTALL_FLAG_PLUGIN is set.
        if (device.flags & INSTALL_FLAG_BY_NAME)
            Line(level, "%M by name \"%.*s\", flags 0x%x, plug-in \"%.*s\", %d module entries: %R", message,
                 QV_INSTALL_NAME_LEN, device.deviceName, device.flags, QV_INSTALL_NAME_LEN,
                 (device.flags & INSTALL_FLAG_PLUGIN) ? device.plugInPath : "", device.count, result);
        else
            Line(level, "%M by search: class %.*s, hardware ID \"%.*s\", flags 0x%x, %d module entries: %R", message,
                 QV_GUID_TEXT_LEN, device.classGuid, QV_GUID_TEXT_LEN, device.hardwareId, device.flags, device.count,
                 result);
        if (On(kMessages)) ModuleEntries(b, sizeof(device), device.count);
        return;
    }
    case IMSG_UNREGISTER_DEVICE: {
        if (version == DATABASE_VERSION) {
            DeviceUnregistrationBlock device;
            if (!Read(b, 0, &device)) break;
            // A non-empty name takes precedence over the class and hardware ID.
            if (device.deviceName[0])
                return Line(level, "%M by name \"%.*s\": %R", message, QV_INSTALL_NAME_LEN, device.deviceName, result);
            return Line(level, "%M by class %.*s, hardware ID \"%.*s\": %R", message, QV_GUID_TEXT_LEN,
                        device.classGuid, QV_GUID_TEXT_LEN, device.hardwareId, result);
        }
        DeviceUnregistrationBlockLegacy legacy;
        if (!Read(b, 0, &legacy)) break;
        return Line(level, "%M version 0x%x by class %.*s, hardware ID \"%.*s\": %R", message, version,
                    QV_GUID_TEXT_LEN, legacy.classGuid, QV_GUID_TEXT_LEN, legacy.hardwareId, result);
    }
    default: break;
    }
    Line(level, "%M version 0x%x: %R", message, version, result);
}

}  // namespace

void MessageCall::Write(DWORD result) {
    // Everything but RES_OK counts as an error, RES_MORE_DATA included: at level "errors" a list
    // cut short is still logged with its count, while a complete one is not.
    const Level level = result == RES_OK ? kDecisions : kErrors;
    if (!On(level)) return;
    // A block refused as one that cannot be used (or cut short) is not read:
    // it may end before the parts that the line would copy.
    if (result == RES_INVALID_PARAMETER) return Line(level, "%M, block %p: %R", message_, block_, result);
    // The order of these tests matters: once the later install messages are gone, the range from
    // IMSG_BEGIN_INSTALL up holds just the begin and end messages, whose block is not read. Lower
    // codes go to RuntimeLine.
    if (message_ > IMSG_END_INSTALL) return InstallLine(level, message_, block_, result);
    if (message_ >= IMSG_BEGIN_INSTALL) return Line(level, "%M: %R", message_, result);
    RuntimeLine(level, message_, handle_, block_, result);
}

}  // namespace trace
