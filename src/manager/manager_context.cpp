#include "manager/manager_context.h"

#include "manager/registry.h"
#include "manager/trace.h"

ManagerContext* g_context = nullptr;
HINSTANCE g_instance = nullptr;

ManagerContext::ManagerContext() {
    keyUsesSlot = TlsAlloc();
    rootKey = db::OpenForRead(HKEY_LOCAL_MACHINE, db::kRootPath);
    if (!rootKey) QV_TRACE(kDecisions, "no database: HKLM\\%s cannot be opened: error %E", db::kRootPath, GetLastError());
}

ManagerContext::~ManagerContext() {
    ShutdownNotification();
    rootKey.reset();
    if (keyUsesSlot != TLS_OUT_OF_INDEXES) TlsFree(keyUsesSlot);
}

// Without a slot every use counts as another thread's, and a last closing
// inside an operation's foreign code waits out its bound, as it did before.
// TlsGetValue sets the last error to 0 when it succeeds; the count is kept
// without touching the Windows error an operation leaves for its caller.
LONG ManagerContext::OwnKeyUses() const {
    if (keyUsesSlot == TLS_OUT_OF_INDEXES) return 0;
    const DWORD error = GetLastError();
    const LONG uses = static_cast<LONG>(reinterpret_cast<LONG_PTR>(TlsGetValue(keyUsesSlot)));
    SetLastError(error);
    return uses;
}

void ManagerContext::CountOwnKeyUse(LONG change) {
    if (keyUsesSlot == TLS_OUT_OF_INDEXES) return;
    TlsSetValue(keyUsesSlot, reinterpret_cast<void*>(static_cast<LONG_PTR>(OwnKeyUses() + change)));
}

namespace {

ResultCode OpeningFailed(const char* what, LONG error) {
    QV_TRACE(kErrors, "a first opening finds no database: its %s key cannot be opened: error %E", what, error);
    SetLastError(error);
    return RES_REGISTRY_ERROR;
}

}  // namespace

// A first opening: both keys with the access asked for, or none.
ResultCode ManagerContext::OpenFirst(REGSAM access) {
    if (!rootKey) return OpeningFailed("root", ERROR_FILE_NOT_FOUND);
    RegKey interfaces = db::Open(rootKey.get(), db::kInterfacesKey, access);
    if (!interfaces) return OpeningFailed(db::kInterfacesKey, static_cast<LONG>(GetLastError()));
    RegKey devices = db::Open(rootKey.get(), db::kDevicesKey, access);
    if (!devices) return OpeningFailed(db::kDevicesKey, static_cast<LONG>(GetLastError()));
    BecomeOpen(std::move(interfaces), std::move(devices));
    QV_TRACE(kDecisions, "first opening: the database's keys are open for %s", access == db::kReadAccess ? "reading" : "writing");
    return RES_OK;
}

// The first opening in force: the keys it opened, a count of one. Under the lock.
void ManagerContext::BecomeOpen(RegKey interfaces, RegKey devices) {
    interfacesKey = std::move(interfaces);
    devicesKey = std::move(devices);
    openingCount = 1;
    isOpen = 1;
}

ResultCode ManagerContext::Open() {
    CriticalSectionLock held(lock);
    if (isOpen) {
        ++openingCount;
        return RES_OK;
    }
    return OpenFirst(db::kReadAccess);
}

ResultCode ManagerContext::Close() {
    CriticalSectionLock held(lock);
    if (!isOpen) return RES_OK;
    if (--openingCount != 0) return RES_OK;
    // Not open from here on: operations that start now leave the keys alone,
    // and those that use them already are waited for.
    InterlockedExchange(&isOpen, 0);
    if (WaitForKeyUsers()) {
        devicesKey.reset();
        interfacesKey.reset();
    } else {
        // A user that does not leave keeps the keys it reads from: they
        // stay open rather than be closed under it.
        devicesKey.release();
        interfacesKey.release();
    }
    bool handlesOpen = openInterfaceCount != 0;
    QV_TRACE(kDecisions, "last closing: the database's keys are closed, %u interface handles still open",
             openInterfaceCount);
    openInterfaceCount = 0;
    return handlesOpen ? RES_INTERFACES_OPEN : RES_OK;
}

// Waits, for a bounded time, until no operation on another thread uses the
// keys; the calling thread's own uses are below it on its stack and cannot
// leave before it returns. A module or plug-in that an operation runs may
// itself call the manager, so the wait must end even when such a user never
// leaves.
bool ManagerContext::WaitForKeyUsers() {
    constexpr DWORD kMaxWaitMs = 2000;
    const LONG own = OwnKeyUses();
    const DWORD start = GetTickCount();
    while (keyUsers != own) {
        if (GetTickCount() - start > kMaxWaitMs) return false;
        Sleep(1);
    }
    return true;
}

ResultCode ManagerContext::BeginInstall() {
    CriticalSectionLock held(lock);
    if (isOpen) {
        ++openingCount;
        return RES_OK;
    }
    ResultCode result = OpenFirst(db::kWriteAccess);
    if (result != RES_REGISTRY_ERROR) return result;
    return CreateDatabase();
}

// Creates (or opens) the whole tree for writing and opens the manager on it.
// Called under the lock.
ResultCode ManagerContext::CreateDatabase() {
    QV_TRACE(kDecisions, "the database is created (or completed) for an installation");
    RegKey root = db::CreateForWrite(HKEY_LOCAL_MACHINE, db::kRootPath);
    if (!root) return RES_REGISTRY_ERROR;
    rootKey = std::move(root);
    RegKey info = db::CreateForWrite(rootKey.get(), db::kInfoKey);
    RegKey interfaces = db::CreateForWrite(rootKey.get(), db::kInterfacesKey);
    RegKey devices = db::CreateForWrite(rootKey.get(), db::kDevicesKey);
    if (!info || !interfaces || !devices) {
        rootKey.reset();
        return RES_REGISTRY_ERROR;
    }
    BecomeOpen(std::move(interfaces), std::move(devices));
    return RES_OK;
}

ResultCode ManagerContext::EndInstall() {
    CriticalSectionLock held(lock);
    DWORD interfaces = 0;
    bool counted = db::QuerySubkeyCount(interfacesKey.get(), &interfaces);
    ResultCode result = Close();
    if (result != RES_OK) return result;
    if (!counted || interfaces != 0) return RES_OK;
    // No interface is registered any more: the database goes.
    QV_TRACE(kDecisions, "no interface is registered any more: the database is deleted");
    rootKey.reset();
    db::DeleteTree(HKEY_LOCAL_MACHINE, db::kRootPath);
    return RES_OK;
}

ResultCode ManagerContext::GetVersion(DWORD* version) {
    ResultCode result = RES_OK;
    if (cachedVersion == 0) {
        RegKey info = db::OpenForRead(rootKey.get(), db::kInfoKey);
        DWORD read = 0;
        if (!info || !db::ReadDword(info.get(), db::kVersion, &read)) {
            QV_TRACE(kErrors, "the database's Info\\Version cannot be read: error %E", GetLastError());
            result = RES_REGISTRY_ERROR;
        }
        else
            cachedVersion = read;
    }
    *version = cachedVersion;
    return result;
}
