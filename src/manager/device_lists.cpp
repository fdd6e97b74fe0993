// MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT and MSG_ENUM_DEVICES: the names of
// the registered devices, the subkeys of the Devices key, read straight into
// the caller's slots.
#include "manager/device_lists.h"
#include "manager/trace.h"

ResultCode ManagerContext::GetDeviceCount(DWORD* count) {
    DevicesKeyForCall devices(*this);
    if (!devices) return RES_REGISTRY_ERROR;
    if (!db::QuerySubkeyCount(devices.get(), count)) return RES_REGISTRY_ERROR;
    return RES_OK;
}

ResultCode ManagerContext::EnumDevices(DeviceListBlock* block) {
    DevicesKeyForCall devices(*this);
    if (!devices) return RES_REGISTRY_ERROR;
    DWORD registered = 0;
    if (!db::QuerySubkeyCount(devices.get(), &registered)) return RES_REGISTRY_ERROR;
    const auto [limit, result] = LimitToCapacity(registered, block->count);
    QV_TRACE(kDecisions, "%u devices registered, room for %u in the block", registered, block->count);
    block->count = 0;
    SubkeyListing listing(devices.get());
    while (block->count < limit) {
        char* slot = &block->names[0][0] + block->count * QV_DEVICE_NAME_LEN;
        db::EnumResult read = listing.Next(slot);
        if (read == db::EnumResult::kNoMoreItems) break;
        if (read == db::EnumResult::kFailed) return RES_REGISTRY_ERROR;
        ++block->count;
    }
    return result;
}
