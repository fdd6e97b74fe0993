// What the device list queries and the status list share: the Devices key for
// one query, and the walk over its subkey names.
#pragma once

#include <windows.h>

#include "manager/manager_context.h"
#include "manager/registry.h"

// The Devices key for one query: the key the manager holds while it is open,
// or one opened read-only for this call and closed when the scope ends.
// No lock: a last closing on another thread waits until the query is done
// with the held key.
class DevicesKeyForCall final {
public:
    explicit DevicesKeyForCall(ManagerContext& context)
        : keys_(context), held_(keys_.open() ? context.devicesKey.get() : nullptr) {
        if (!keys_.open()) own_ = db::OpenForRead(context.rootKey.get(), db::kDevicesKey);
    }
    HKEY get() const { return held_ ? held_ : own_.get(); }
    explicit operator bool() const { return get() != nullptr; }
    // Done with the key: a last closing need not wait for the rest of the query.
    void Done() {
        keys_.Leave();
        held_ = nullptr;
        own_.reset();
    }

private:
    HeldKeys keys_;
    HKEY held_;
    RegKey own_;
};

// The capacity rule of the lists: as many records as are registered, at most
// as many as the caller's block has room for, and RES_MORE_DATA when it is
// too small.
struct ListLimit {
    DWORD limit;
    ResultCode result;
};
inline ListLimit LimitToCapacity(DWORD registered, DWORD capacity) {
    if (registered > capacity) return {capacity, RES_MORE_DATA};
    return {registered, RES_OK};
}

// The names of a key's subkeys in the registry's order. An index whose name
// cannot be read is skipped; a key deleted under its open handle fails at
// every index and never reports the end, so the walk gives up after
// db::kMaxFailedIndexes failing indexes in a row.
class SubkeyListing final {
public:
    explicit SubkeyListing(HKEY key) : key_(key) {}

    // The next readable name into `name` (room for db::kSubkeyNameSize
    // characters): kName; kNoMoreItems at the end; kFailed when it gave up.
    db::EnumResult Next(char* name) {
        for (DWORD failures = 0; failures < db::kMaxFailedIndexes; ++failures) {
            db::EnumResult read = db::EnumSubkey(key_, index_++, name, db::kSubkeyNameSize);
            if (read != db::EnumResult::kFailed) return read;
        }
        return db::EnumResult::kFailed;
    }

private:
    HKEY key_;
    DWORD index_ = 0;
};
