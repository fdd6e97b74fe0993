// What the device list queries and the status list share: the Devices key for
// one query, and the walk over its subkey names.
#pragma once

#include <windows.h>

#include "manager/caller_memory.h"
#include "manager/database.h"
#include "manager/registry.h"

// The Devices key for one query: the key the manager holds while it is open,
// or one opened read-only for this call and closed when the scope ends.
// No lock: a last closing on another thread waits until the query is done
// with the held key.
class DevicesKeyForCall final {
public:
    explicit DevicesKeyForCall(Database& database) : keys_(database), held_(keys_.devices()) {
        if (!keys_.open()) own_ = database.OpenDevicesForCall();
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

// The caller's block of a listing: a count (in: the capacity, out: the
// records written) followed by fixed-size records that begin with a name.
// The listing writes as many records as are registered, at most the
// capacity: it probes that many before it writes any, and touches the block
// only through caller_memory's guarded copies, so that a block freed or
// protected meanwhile answers false here rather than fault with the keys held.
class CallerList final {
public:
    CallerList(void* block, DWORD recordSize) : block_(static_cast<BYTE*>(block)), recordSize_(recordSize) {}

    bool ReadCapacity(DWORD* capacity) const { return caller_memory::CopyFrom(capacity, block_, sizeof(DWORD)); }
    // Whether the first `records` records can be written.
    bool CanHold(DWORD records) const {
        return caller_memory::Writable(Record(0), static_cast<unsigned long long>(records) * recordSize_);
    }
    // The name, with its NUL and nothing after it, at the start of a record.
    bool WriteName(DWORD index, const char* name) const {
        return caller_memory::CopyTo(Record(index), name, static_cast<DWORD>(lstrlenA(name)) + 1);
    }
    bool WriteField(DWORD index, DWORD offset, DWORD value) const {
        return caller_memory::CopyTo(Record(index) + offset, &value, sizeof(value));
    }
    bool WriteCount(DWORD count) const { return caller_memory::CopyTo(block_, &count, sizeof(count)); }

private:
    BYTE* Record(DWORD index) const { return block_ + sizeof(DWORD) + index * recordSize_; }

    BYTE* block_;
    DWORD recordSize_;
};
