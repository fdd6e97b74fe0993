// The one manager object of a process, made at process attach: the three
// owners of the manager's state, each with its own rule. The database
// (manager/database.h) holds the keys, the openings and the context lock;
// the interface handles (interfaces/interface_handles.h) their count and
// their lifetime; the notifier (notify/notifier.h) its state and thread.
// The messages that need more than one of them meet here.
#pragma once

#include <windows.h>

#include "QvLensor.h"
#include "interfaces/interface_handles.h"
#include "manager/database.h"
#include "notify/notifier.h"

class ManagerContext final {
public:
    // Set at attach; each owner's members say what guards them.
    explicit ManagerContext(HINSTANCE library) : notifier_(database_.Lock(), library) {}
    ManagerContext(const ManagerContext&) = delete;
    ManagerContext& operator=(const ManagerContext&) = delete;

    Database& database() { return database_; }
    InterfaceHandles& handles() { return handles_; }
    Notifier& notifier() { return notifier_; }

    // MSG_CLOSE and IMSG_END_INSTALL: a last closing forgets the count of
    // the interface handles still open, under the database's lock.
    ResultCode Close() {
        return database_.Close([this] { return handles_.ForgetAtLastClosing(); });
    }
    ResultCode EndInstall() {
        return database_.EndInstall([this] { return handles_.ForgetAtLastClosing(); });
    }
    // MSG_CLOSE_INTERFACE: the handle's closing is claimed; a handle closed
    // from inside one of its own messages is released on the way out of the
    // outermost such message, any other at once. No lock; any thread.
    ResultCode CloseInterface(void* handle);

private:
    // Destroyed in the reverse order: the notifier first, which takes the
    // database's lock.
    Database database_;
    InterfaceHandles handles_;
    Notifier notifier_;
};

// The context of this process: set at process attach, null before and after.
extern ManagerContext* g_context;
