#include "manager/trace_messages.h"

#include "QvLensor.h"

namespace trace {

namespace {

// Lists and install entries are written out only after an operation that
// read (or wrote) all of them.
bool ListFilled(DWORD result) { return result == RES_OK || result == RES_MORE_DATA; }

template <class Entry>
void InterfaceNames(const InterfaceRegistrationBlock* block) {
    const Entry* entries = reinterpret_cast<const Entry*>(block + 1);
    for (LONG i = 0; i < block->count; ++i)
        Line(kMessages, "  entry %d: interface \"%.*s\"", i, QV_INTERFACE_NAME_LEN, entries[i].name);
}

template <class Entry> DWORD DeviceNameOffset(const Entry&) { return 4; }
template <> DWORD DeviceNameOffset(const InterfaceEntry& entry) { return entry.deviceNameOffset; }

template <class Entry>
void InterfaceEntries(const InterfaceRegistrationBlock* block) {
    const Entry* entries = reinterpret_cast<const Entry*>(block + 1);
    for (LONG i = 0; i < block->count; ++i)
        Line(kMessages, "  entry %d: interface \"%.*s\", device name offset %u, context offset %u, open command 0x%x, created %u",
             i, QV_INTERFACE_NAME_LEN, entries[i].name, DeviceNameOffset(entries[i]), entries[i].contextOffset,
             entries[i].openCommand, entries[i].created);
}

void ModuleEntries(const ModuleEntry* entries, LONG count) {
    for (LONG i = 0; i < count; ++i)
        Line(kMessages, "  entry %d: interface \"%.*s\", module type 0x%x, module \"%.*s\", entry point \"%.*s\"", i,
             QV_INTERFACE_NAME_LEN, entries[i].interfaceName, entries[i].moduleType, QV_INTERFACE_NAME_LEN,
             entries[i].moduleName, QV_INTERFACE_NAME_LEN, entries[i].entryPointName);
}

void RuntimeLine(Level level, DWORD message, void* handle, const void* b, DWORD result) {
    switch (message) {
    case MSG_GET_VERSION:
    case MSG_GET_RESERVED:
        return Line(level, "%M: %R, value %u", message, result, *static_cast<const DWORD*>(b));
    case MSG_GET_DEVICE_COUNT:
    case MSG_GET_STATUS_COUNT:
        if (result != RES_OK) break;
        return Line(level, "%M: %R, value %u", message, result, *static_cast<const DWORD*>(b));
    case MSG_OPEN_INTERFACE: {
        if (result == RES_NOT_OPEN) break;
        const auto* open = static_cast<const OpenInterfaceBlock*>(b);
        return Line(level, "%M interface \"%.*s\" device \"%.*s\": %R, handle %p", message, QV_INTERFACE_NAME_LEN,
                    open->interfaceName, QV_DEVICE_NAME_LEN, open->deviceName, result, open->handle);
    }
    case MSG_CLOSE_INTERFACE: return Line(level, "%M handle %p: %R", message, handle, result);
    case MSG_ENUM_DEVICES: {
        if (!ListFilled(result)) break;
        const auto* list = static_cast<const DeviceListBlock*>(b);
        Line(level, "%M: %R, %u names", message, result, list->count);
        for (DWORD i = 0; On(kMessages) && i < list->count; ++i)
            Line(kMessages, "  name %u: \"%.*s\"", i, QV_DEVICE_NAME_LEN, list->names[i]);
        return;
    }
    case MSG_ENUM_DEVICE_STATUS: {
        if (!ListFilled(result)) break;
        const auto* list = static_cast<const DeviceStatusListBlock*>(b);
        Line(level, "%M: %R, %u records", message, result, list->count);
        for (DWORD i = 0; On(kMessages) && i < list->count; ++i)
            Line(kMessages, "  record %u: \"%.*s\" status %u", i, QV_DEVICE_NAME_LEN, list->records[i].deviceName,
                 list->records[i].status);
        return;
    }
    case MSG_START_NOTIFICATION: {
        if (result == RES_ALREADY_ACTIVE) break;
        const auto* request = static_cast<const NotificationRequestBlock*>(b);
        if (!request->clientWindow) return Line(level, "%M without a client window: %R", message, result);
        if (!request->deviceNamed)
            return Line(level, "%M client window %p, no device watched: %R", message, request->clientWindow, result);
        return Line(level, "%M client window %p, watching \"%.*s\": %R", message, request->clientWindow,
                    QV_DESCRIPTION_LEN, request->description, result);
    }
    case MSG_GET_DEVICE_STATUS: {
        // The status, last in the record, is written first.
        const auto* record = static_cast<const DeviceStatusRecord*>(b);
        return Line(level, "%M device \"%.*s\": %R, status %u", message, QV_DEVICE_NAME_LEN, record->deviceName,
                    result, record->status);
    }
    default: break;
    }
    Line(level, "%M: %R", message, result);
}

void InstallLine(Level level, DWORD message, const void* b, DWORD result) {
    switch (message) {
    case IMSG_REGISTER_INTERFACES: {
        const auto* registration = static_cast<const InterfaceRegistrationBlock*>(b);
        // A refused version, or no Info key to write it into, ends the call
        // before the count is read.
        if (result == RES_BAD_VERSION || result == RES_REGISTRY_ERROR)
            return Line(level, "%M version 0x%x: %R", message, registration->version, result);
        Line(level, "%M version 0x%x, %d entries: %R", message, registration->version, registration->count, result);
        if (!On(kMessages) || result != RES_OK) return;
        if (registration->version == DATABASE_VERSION) InterfaceEntries<InterfaceEntry>(registration);
        else InterfaceEntries<InterfaceEntryLegacy>(registration);
        return;
    }
    case IMSG_UNREGISTER_INTERFACES: {
        const auto* registration = static_cast<const InterfaceRegistrationBlock*>(b);
        Line(level, "%M version 0x%x, %d entries: %R", message, registration->version, registration->count, result);
        if (!On(kMessages)) return;
        if (registration->version == DATABASE_VERSION) InterfaceNames<InterfaceEntry>(registration);
        else InterfaceNames<InterfaceEntryLegacy>(registration);
        return;
    }
    case IMSG_REGISTER_DEVICE: {
        // Past the version, the call reads the count, the head's last field.
        const auto* device = static_cast<const DeviceRegistrationBlock*>(b);
        if (device->version > DATABASE_VERSION)
            return Line(level, "%M version 0x%x: %R", message, device->version, result);
        if (device->version < DATABASE_VERSION) {
            const auto* legacy = static_cast<const DeviceRegistrationBlockLegacy*>(b);
            Line(level, "%M version 0x%x by search: class %.*s, hardware ID \"%.*s\", %d module entries: %R", message,
                 legacy->version, QV_GUID_TEXT_LEN, legacy->classGuid, QV_GUID_TEXT_LEN, legacy->hardwareId,
                 legacy->count, result);
            if (On(kMessages) && result == RES_OK)
                ModuleEntries(reinterpret_cast<const ModuleEntry*>(legacy + 1), legacy->count);
            return;
        }
        if (device->flags & INSTALL_FLAG_BY_NAME)
            Line(level, "%M by name \"%.*s\", flags 0x%x, plug-in \"%.*s\", %d module entries: %R", message,
                 QV_INSTALL_NAME_LEN, device->deviceName, device->flags, QV_INSTALL_NAME_LEN,
                 (device->flags & INSTALL_FLAG_PLUGIN) ? device->plugInPath : "", device->count, result);
        else
            Line(level, "%M by search: class %.*s, hardware ID \"%.*s\", flags 0x%x, %d module entries: %R", message,
                 QV_GUID_TEXT_LEN, device->classGuid, QV_GUID_TEXT_LEN, device->hardwareId, device->flags,
                 device->count, result);
        if (On(kMessages) && result == RES_OK) ModuleEntries(reinterpret_cast<const ModuleEntry*>(device + 1), device->count);
        return;
    }
    case IMSG_UNREGISTER_DEVICE: {
        const auto* device = static_cast<const DeviceUnregistrationBlock*>(b);
        // A refused block may hold a text without its end.
        if (result == RES_INVALID_PARAMETER)
            return Line(level, "%M version 0x%x: %R", message, device->version, result);
        if (device->version == DATABASE_VERSION && device->deviceName[0])
            return Line(level, "%M by name \"%.*s\": %R", message, QV_INSTALL_NAME_LEN, device->deviceName, result);
        const auto* legacy = static_cast<const DeviceUnregistrationBlockLegacy*>(b);
        const bool current = device->version == DATABASE_VERSION;
        return Line(level, "%M version 0x%x by class %.*s, hardware ID \"%.*s\": %R", message, device->version,
                    QV_GUID_TEXT_LEN, current ? device->classGuid : legacy->classGuid, QV_GUID_TEXT_LEN,
                    current ? device->hardwareId : legacy->hardwareId, result);
    }
    default: return Line(level, "%M: %R", message, result);
    }
}

}  // namespace

void MessageCall::Write(DWORD result) {
    const Level level = result == RES_OK ? kDecisions : kErrors;
    if (!On(level)) return;
    // A block refused as unusable is not read at all.
    if (result == RES_INVALID_HANDLE || (result == RES_INVALID_PARAMETER && message_ != MSG_START_NOTIFICATION &&
                                          message_ != IMSG_UNREGISTER_DEVICE))
        return Line(level, "%M, block %p: %R", message_, block_, result);
    if (message_ > IMSG_END_INSTALL) return InstallLine(level, message_, block_, result);
    if (message_ >= IMSG_BEGIN_INSTALL) return Line(level, "%M: %R", message_, result);
    RuntimeLine(level, message_, handle_, block_, result);
}

}  // namespace trace
