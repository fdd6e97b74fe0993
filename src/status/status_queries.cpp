// MSG_GET_DEVICE_STATUS and MSG_ENUM_DEVICE_STATUS: whether registered devices
// are present, asked of each device's status plug-in where one reports status
// and of Plug and Play otherwise. A Plug and Play device stands for a
// registered device when it stands for the registered name as a description
// (status/pnp_search.h).
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#include <stddef.h>
#include <string.h>

#include "status/status_queries.h"

#include "manager/device_lists.h"
#include "manager/trace.h"
#include "status/pnp_search.h"
#include "status/status_plugin.h"

namespace {

// 1 when the devnode's driver is loaded, 0 when not; `status` is left as it
// is when the devnode status cannot be read. `name` is the registered device's.
void ReadPresence(DEVINST devnode, DWORD* status, const char* name) {
    const DevnodeStatus node = ReadDevnodeStatus(devnode);
    if (node.read == CR_SUCCESS) {
        *status = node.present();
        QV_TRACE(kDecisions, "device \"%.*s\" is Plug and Play devnode %u, status bits 0x%08X, problem %u: %s", QV_DEVICE_NAME_LEN,
                 name, devnode, node.bits, node.problem, *status ? "present (DN_DRIVER_LOADED)" : "absent (no DN_DRIVER_LOADED)");
    } else {
        QV_TRACE(kDecisions, "device \"%.*s\" is Plug and Play devnode %u, whose status cannot be read (CONFIGRET 0x%x): status %u",
                 QV_DEVICE_NAME_LEN, name, devnode, node.read, *status);
    }
}

// The status list being filled, in the library's memory: the records and the
// plug-in of each. The caller's block receives the records at the end.
struct StatusList {
    DeviceStatusRecord* records;
    PlugInTable& plugIns;
    DWORD count = 0;

    DeviceStatusRecord& record(DWORD index) { return records[index]; }
    DWORD listed() const { return count; }

    // The first listed record without a status plug-in that `device` stands
    // for, or the end of the list.
    DWORD FindStoodFor(const StandingDescription& device) {
        for (DWORD i = 0; i < listed(); ++i)
            if (!(plugIns[i].flags & PLUGIN_REPORTS_STATUS) && device.StandsFor(record(i).deviceName)) return i;
        return listed();
    }

    // Writes the listed records into the caller's block (each name with its
    // NUL, and its status), then their count. False when the block faulted.
    bool HandOver(const CallerList& caller) {
        for (DWORD i = 0; i < listed(); ++i) {
            if (!caller.WriteName(i, record(i).deviceName)) return false;
            if (!caller.WriteField(i, offsetof(DeviceStatusRecord, status), record(i).status)) return false;
        }
        return caller.WriteCount(listed());
    }
};

// One walk over all Plug and Play devices for the whole list; it ends once
// every listed record has been matched, whether or not the status of its
// device could be read.
void AskPlugAndPlay(StatusList& list, char* identifiers) {
    DeviceInfoSet set = AllDevices();
    if (!set) {
        QV_TRACE(kErrors, "the Plug and Play devices cannot be listed: error %E; no device is found there", GetLastError());
        return;
    }
    DWORD matched = 0;
    DWORD index = 0;
    SP_DEVINFO_DATA device;
    for (; matched < list.listed(); ++index) {
        device.cbSize = sizeof(device);
        if (!PnpEnumDeviceInfo(set.get(), index, &device)) break;
        StandingDescription described;
        if (!described.Read(device.DevInst, Candidates::Registrable(identifiers))) continue;
        DWORD found = list.FindStoodFor(described);
        if (found == list.listed()) continue;
        PlugInInfo& plugIn = list.plugIns[found];
        if (!(plugIn.flags & PLUGIN_DEVICE_MATCHED)) {
            plugIn.flags |= PLUGIN_DEVICE_MATCHED;
            ++matched;
        }
        ReadPresence(device.DevInst, &list.record(found).status, list.record(found).deviceName);
    }
    for (DWORD i = 0; trace::On(trace::kDecisions) && i < list.listed(); ++i)
        if (!(list.plugIns[i].flags & (PLUGIN_DEVICE_MATCHED | PLUGIN_REPORTS_STATUS)))
            QV_TRACE(kDecisions, "device \"%s\": none of the %u Plug and Play devices looked at has its description: absent",
                     list.record(i).deviceName, index);
}

// The plug-ins that report status answer for their records, whatever their
// call returned; every plug-in is released.
void AskPlugIns(StatusList& list) {
    for (DWORD i = 0; i < list.listed(); ++i) {
        if (list.plugIns[i].flags & PLUGIN_REPORTS_STATUS)
            QueryPlugInStatus(list.plugIns[i], list.record(i).deviceName, &list.record(i).status);
        list.plugIns.Release(i);
    }
}

}  // namespace

ResultCode GetDeviceStatus(Database& database, DeviceStatusRecord* record) {
    record->status = 0;
    {
        HeldKeys keys(database);
        PlugInInfo plugIn;
        if (keys.open() && LoadStatusPlugIn(keys.devices(), record->deviceName, &plugIn) &&
            (plugIn.flags & PLUGIN_REPORTS_STATUS)) {
            DWORD status = 0;
            if (QueryPlugInStatus(plugIn, record->deviceName, &status) == 0) {
                record->status = status;
                return RES_OK;
            }
            QV_TRACE(kDecisions, "the status plug-in gave no answer: Plug and Play is asked instead");
        }
    }
    DeviceInfoSet set = AllDevices();
    if (!set) {
        QV_TRACE(kErrors, "the Plug and Play devices cannot be listed: error %E; device \"%.*s\" is taken as absent",
                 GetLastError(), QV_DEVICE_NAME_LEN, record->deviceName);
        return RES_OK;
    }
    DWORD index = 0;
    DWORD devnode = 0;
    do {
        if (FindNextDevice(set.get(), &index, nullptr, record->deviceName, nullptr, &devnode, 0) == -1) {
            QV_TRACE(kDecisions, "device \"%.*s\": none of the %u Plug and Play devices looked at has its description",
                     QV_DEVICE_NAME_LEN, record->deviceName, index);
            return RES_DEVICE_NOT_FOUND;
        }
    } while (devnode == 0);
    ReadPresence(devnode, &record->status, record->deviceName);
    return RES_OK;
}

ResultCode EnumDeviceStatus(Database& database, DeviceStatusListBlock* block) {
    const CallerList caller(block, sizeof(DeviceStatusRecord));
    DWORD capacity = 0;
    if (!caller.ReadCapacity(&capacity)) return RES_INVALID_PARAMETER;
    DevicesKeyForCall devices(database);
    if (!devices) return RES_REGISTRY_ERROR;
    // Without memory for the work the list is empty.
    HeapBlock identifiers(kIdentifierListSize);
    if (!identifiers) return caller.WriteCount(0) ? RES_REGISTRY_ERROR : RES_INVALID_PARAMETER;
    DWORD registered = 0;
    if (!db::QuerySubkeyCount(devices.get(), &registered)) return RES_REGISTRY_ERROR;
    const auto [limit, listed] = LimitToCapacity(registered, capacity);
    QV_TRACE(kDecisions, "%u devices registered, room for %u in the block", registered, capacity);
    if (!caller.CanHold(limit)) return RES_INVALID_PARAMETER;
    ResultCode result = listed;
    PlugInTable plugIns(limit);
    HeapBlock records((limit ? limit : 1) * sizeof(DeviceStatusRecord));
    if (!plugIns || !records) return caller.WriteCount(0) ? RES_REGISTRY_ERROR : RES_INVALID_PARAMETER;

    StatusList list{records.as<DeviceStatusRecord>(), plugIns};
    db::SubkeyListing listing(devices.get());
    while (list.count < limit) {
        DeviceStatusRecord& record = list.record(list.count);
        db::EnumResult read = listing.Next(record.deviceName);
        if (read == db::EnumResult::kNoMoreItems) break;
        if (read == db::EnumResult::kFailed) {
            // The key went away under us: the records listed so far are
            // still answered, and the result says the list is cut short.
            result = RES_REGISTRY_ERROR;
            break;
        }
        record.status = 0;
        LoadStatusPlugIn(devices.get(), record.deviceName, &plugIns[list.count]);
        ++list.count;
    }
    devices.Done();
    if (list.count != 0) AskPlugAndPlay(list, identifiers.as<char>());
    AskPlugIns(list);
    return list.HandOver(caller) ? result : RES_INVALID_PARAMETER;
}
