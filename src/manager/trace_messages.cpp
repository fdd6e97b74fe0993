#include "manager/trace_messages.h"

#include "QvLensor.h"

namespace trace {

namespace {

// The bytes of the block head that a line reads; 0 for messages without one.
DWORD HeadSize(DWORD message, const void* block) {
    switch (message) {
    case MSG_GET_VERSION:
    case MSG_GET_RESERVED:
    case MSG_GET_DEVICE_COUNT:
    case MSG_GET_STATUS_COUNT:
    case MSG_ENUM_DEVICES:
    case MSG_ENUM_DEVICE_STATUS: return sizeof(DWORD);
    case MSG_OPEN_INTERFACE: return sizeof(OpenInterfaceBlock);
    case MSG_START_NOTIFICATION: return sizeof(NotificationRequestBlock);
    case MSG_GET_DEVICE_STATUS: return sizeof(DeviceStatusRecord);
    case IMSG_REGISTER_INTERFACES:
    case IMSG_UNREGISTER_INTERFACES: return sizeof(InterfaceRegistrationBlock);
    case IMSG_REGISTER_DEVICE:
    case IMSG_UNREGISTER_DEVICE:
        // The layout is known from the version, its first field.
        if (IsBadReadPtr(block, sizeof(DWORD))) return sizeof(DWORD);
        if (*static_cast<const DWORD*>(block) == DATABASE_VERSION)
            return message == IMSG_REGISTER_DEVICE ? sizeof(DeviceRegistrationBlock) : sizeof(DeviceUnregistrationBlock);
        return message == IMSG_REGISTER_DEVICE ? sizeof(DeviceRegistrationBlockLegacy)
                                               : sizeof(DeviceUnregistrationBlockLegacy);
    default: return 0;
    }
}

template <class Entry>
void InterfaceEntries(const InterfaceRegistrationBlock* block, bool legacy) {
    const Entry* entries = reinterpret_cast<const Entry*>(block + 1);
    for (LONG i = 0; i < block->count && !IsBadReadPtr(&entries[i], sizeof(Entry)); ++i)
        Line(kMessages, "  entry %d: interface \"%.*s\", context offset %u, open command 0x%x, device name offset %u, created %u",
             i, QV_INTERFACE_NAME_LEN, entries[i].name, entries[i].contextOffset, entries[i].openCommand,
             legacy ? 4u : reinterpret_cast<const InterfaceEntry&>(entries[i]).deviceNameOffset, entries[i].created);
}

void ModuleEntries(const ModuleEntry* entries, LONG count) {
    for (LONG i = 0; i < count && !IsBadReadPtr(&entries[i], sizeof(ModuleEntry)); ++i)
        Line(kMessages, "  entry %d: interface \"%.*s\", module type 0x%x, module \"%.*s\", entry point \"%.*s\"", i,
             QV_INTERFACE_NAME_LEN, entries[i].interfaceName, entries[i].moduleType, QV_INTERFACE_NAME_LEN,
             entries[i].moduleName, QV_INTERFACE_NAME_LEN, entries[i].entryPointName);
}

}  // namespace

void MessageCall::NoteInputs() {
    const DWORD head = HeadSize(message_, block_);
    readable_ = head == 0 || !IsBadReadPtr(block_, head);
    if (readable_ && (message_ == MSG_ENUM_DEVICES || message_ == MSG_ENUM_DEVICE_STATUS))
        capacity_ = *static_cast<const DWORD*>(block_);
}

void MessageCall::Write() {
    const DWORD result = result_;
    const Level level = result == RES_OK ? kDecisions : kErrors;
    if (!On(level)) return;
    if (!readable_) return Line(level, "%M with an unreadable block at %p: %R", message_, block_, result);
    const void* b = block_;
    switch (message_) {
    case MSG_GET_VERSION:
    case MSG_GET_RESERVED:
    case MSG_GET_DEVICE_COUNT:
    case MSG_GET_STATUS_COUNT:
        return Line(level, "%M: %R, value %u", message_, result, *static_cast<const DWORD*>(b));
    case MSG_OPEN_INTERFACE: {
        const auto* open = static_cast<const OpenInterfaceBlock*>(b);
        return Line(level, "%M interface \"%.*s\" device \"%.*s\": %R, handle %p", message_, QV_INTERFACE_NAME_LEN,
                    open->interfaceName, QV_DEVICE_NAME_LEN, open->deviceName, result, open->handle);
    }
    case MSG_CLOSE_INTERFACE: return Line(level, "%M handle %p: %R", message_, handle_, result);
    case MSG_ENUM_DEVICES: {
        const auto* list = static_cast<const DeviceListBlock*>(b);
        Line(level, "%M capacity %u: %R, %u names", message_, capacity_, result, list->count);
        for (DWORD i = 0; On(kMessages) && i < list->count && i < capacity_; ++i)
            Line(kMessages, "  name %u: \"%.*s\"", i, QV_DEVICE_NAME_LEN, list->names[i]);
        return;
    }
    case MSG_ENUM_DEVICE_STATUS: {
        const auto* list = static_cast<const DeviceStatusListBlock*>(b);
        Line(level, "%M capacity %u: %R, %u records", message_, capacity_, result, list->count);
        for (DWORD i = 0; On(kMessages) && i < list->count && i < capacity_; ++i)
            Line(kMessages, "  record %u: \"%.*s\" status %u", i, QV_DEVICE_NAME_LEN, list->records[i].deviceName,
                 list->records[i].status);
        return;
    }
    case MSG_START_NOTIFICATION: {
        const auto* request = static_cast<const NotificationRequestBlock*>(b);
        if (!request->deviceNamed)
            return Line(level, "%M client window %p, no device watched: %R", message_, request->clientWindow, result);
        return Line(level, "%M client window %p, watching \"%.*s\": %R", message_, request->clientWindow,
                    QV_DESCRIPTION_LEN, request->description, result);
    }
    case MSG_GET_DEVICE_STATUS: {
        const auto* record = static_cast<const DeviceStatusRecord*>(b);
        return Line(level, "%M device \"%.*s\": %R, status %u", message_, QV_DEVICE_NAME_LEN, record->deviceName,
                    result, record->status);
    }
    case IMSG_REGISTER_INTERFACES:
    case IMSG_UNREGISTER_INTERFACES: {
        const auto* registration = static_cast<const InterfaceRegistrationBlock*>(b);
        Line(level, "%M version 0x%x, %d entries: %R", message_, registration->version, registration->count, result);
        if (!On(kMessages)) return;
        const bool legacy = message_ == IMSG_REGISTER_INTERFACES ? registration->version < DATABASE_VERSION
                                                                 : registration->version != DATABASE_VERSION;
        if (legacy) InterfaceEntries<InterfaceEntryLegacy>(registration, true);
        else InterfaceEntries<InterfaceEntry>(registration, false);
        return;
    }
    case IMSG_REGISTER_DEVICE: {
        const auto* device = static_cast<const DeviceRegistrationBlock*>(b);
        if (device->version > DATABASE_VERSION)
            return Line(level, "%M version 0x%x: %R", message_, device->version, result);
        if (device->version < DATABASE_VERSION) {
            const auto* legacy = static_cast<const DeviceRegistrationBlockLegacy*>(b);
            Line(level, "%M version 0x%x by search: class %.*s, hardware ID \"%.*s\", %d module entries: %R", message_,
                 legacy->version, QV_GUID_TEXT_LEN, legacy->classGuid, QV_GUID_TEXT_LEN, legacy->hardwareId,
                 legacy->count, result);
            if (On(kMessages)) ModuleEntries(reinterpret_cast<const ModuleEntry*>(legacy + 1), legacy->count);
            return;
        }
        if (device->flags & INSTALL_FLAG_BY_NAME)
            Line(level, "%M by name \"%.*s\", flags 0x%x, plug-in \"%.*s\", %d module entries: %R", message_,
                 QV_INSTALL_NAME_LEN, device->deviceName, device->flags, QV_INSTALL_NAME_LEN,
                 (device->flags & INSTALL_FLAG_PLUGIN) ? device->plugInPath : "", device->count, result);
        else
            Line(level, "%M by search: class %.*s, hardware ID \"%.*s\", flags 0x%x, %d module entries: %R", message_,
                 QV_GUID_TEXT_LEN, device->classGuid, QV_GUID_TEXT_LEN, device->hardwareId, device->flags,
                 device->count, result);
        if (On(kMessages)) ModuleEntries(reinterpret_cast<const ModuleEntry*>(device + 1), device->count);
        return;
    }
    case IMSG_UNREGISTER_DEVICE: {
        const auto* device = static_cast<const DeviceUnregistrationBlock*>(b);
        if (device->version == DATABASE_VERSION && device->deviceName[0])
            return Line(level, "%M by name \"%.*s\": %R", message_, QV_INSTALL_NAME_LEN, device->deviceName, result);
        const char* classText = device->version == DATABASE_VERSION
                                    ? device->classGuid
                                    : static_cast<const DeviceUnregistrationBlockLegacy*>(b)->classGuid;
        const char* hardwareId = device->version == DATABASE_VERSION
                                     ? device->hardwareId
                                     : static_cast<const DeviceUnregistrationBlockLegacy*>(b)->hardwareId;
        return Line(level, "%M version 0x%x by class %.*s, hardware ID \"%.*s\": %R", message_, device->version,
                    QV_GUID_TEXT_LEN, classText, QV_GUID_TEXT_LEN, hardwareId, result);
    }
    default: return Line(level, "%M: %R", message_, result);
    }
}

}  // namespace trace
