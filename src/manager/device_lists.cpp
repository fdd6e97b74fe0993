// MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT and MSG_ENUM_DEVICES: the names of
// the registered devices, the subkeys of the Devices key, read straight into
// the caller's slots.
#include "manager/device_lists.h"
#include "manager/trace.h"

ResultCode Database::GetDeviceCount(DWORD* count) {
    DevicesKeyForCall devices(*this);
    if (!devices) return RES_REGISTRY_ERROR;
    if (!db::QuerySubkeyCount(devices.get(), count)) return RES_REGISTRY_ERROR;
    return RES_OK;
}

ResultCode Database::EnumDevices(DeviceListBlock* block) {
    const CallerList list(block, QV_DEVICE_NAME_LEN);
    DWORD capacity = 0;
    if (!list.ReadCapacity(&capacity)) return RES_INVALID_PARAMETER;
    DevicesKeyForCall devices(*this);
    if (!devices) return RES_REGISTRY_ERROR;
    DWORD registered = 0;
    if (!db::QuerySubkeyCount(devices.get(), &registered)) return RES_REGISTRY_ERROR;
    const auto [limit, result] = LimitToCapacity(registered, capacity);
    QV_TRACE(kDecisions, "%u devices registered, room for %u in the block", registered, capacity);
    if (!list.CanHold(limit)) return RES_INVALID_PARAMETER;
    DWORD listed = 0;
    db::SubkeyListing listing(devices.get());
    char name[db::kSubkeyNameSize];
    while (listed < limit) {
        db::EnumResult read = listing.Next(name);
        if (read == db::EnumResult::kNoMoreItems) break;
        if (read == db::EnumResult::kFailed) return list.WriteCount(listed) ? RES_REGISTRY_ERROR : RES_INVALID_PARAMETER;
        if (!list.WriteName(listed, name)) return RES_INVALID_PARAMETER;
        ++listed;
    }
    return list.WriteCount(listed) ? result : RES_INVALID_PARAMETER;
}
