// The interface handles' lifetime as the manager keeps it: the handles are
// the applications' own, and the manager keeps no list of them, only their
// count; the live-handle table (interfaces/live_handles.h) tells the handles
// that are open from everything else.
#pragma once

#include <windows.h>

#include "QvLensor.h"
#include "manager/database.h"

class InterfaceHandle;

class InterfaceHandles final {
public:
    InterfaceHandles() = default;
    // At process detach, when no message runs any more: frees the live-handle
    // table and the memory of every handle, those still open included.
    ~InterfaceHandles();
    InterfaceHandles(const InterfaceHandles&) = delete;
    InterfaceHandles& operator=(const InterfaceHandles&) = delete;

    // MSG_OPEN_INTERFACE: a new handle, bound to its device's module, counted
    // and then made live. Holds the database's keys for the opening
    // (HeldKeys), so that a last closing takes the count only after this
    // opening is counted. The handle memory's and the live-handle table's
    // locks; any thread.
    ResultCode Open(Database& database, OpenInterfaceBlock* block);
    // Takes `handle` out of the live-handle table, which claims its closing:
    // the handle, or null when it was not live (never opened, or closed
    // already); of two threads closing one handle only one gets it. From
    // here on the handle is dead to every message. The table's lock.
    InterfaceHandle* Claim(void* handle);
    // Releases a claimed handle: its module's reference (the module's unload
    // code, which is foreign, alone runs under a fault guard), its memory,
    // then its count. Answers InterfaceHandle::Close's result. Once per
    // handle: in its closing, or on the way out of the message it was closed
    // inside. The handle memory's lock.
    ResultCode Release(InterfaceHandle* handle);
    // At a last closing, under the database's lock: the count starts again
    // from 0; RES_INTERFACES_OPEN when handles were still open, else RES_OK.
    ResultCode ForgetAtLastClosing();

private:
    // Interlocked: the handles opened (counted before they become live) and
    // not released since the last closing; never below 0.
    volatile DWORD openCount_ = 0;
};
