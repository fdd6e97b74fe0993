#include "manager/database.h"

#include "manager/registry.h"
#include "manager/trace.h"

Database::Database() {
    keyUsesSlot_ = TlsAlloc();
    root_ = db::OpenForRead(HKEY_LOCAL_MACHINE, db::kRootPath);
    if (!root_) QV_TRACE(kDecisions, "no database: HKLM\\%s cannot be opened: error %E", db::kRootPath, GetLastError());
}

Database::~Database() {
    root_.reset();
    if (keyUsesSlot_ != TLS_OUT_OF_INDEXES) TlsFree(keyUsesSlot_);
}

// Without a slot every use counts as another thread's, and a last closing
// inside an operation's foreign code waits out its bound, as it did before.
// TlsGetValue sets the last error to 0 when it succeeds; the count is kept
// without touching the Windows error an operation leaves for its caller.
LONG Database::OwnKeyUses() const {
    if (keyUsesSlot_ == TLS_OUT_OF_INDEXES) return 0;
    const DWORD error = GetLastError();
    const LONG uses = static_cast<LONG>(reinterpret_cast<LONG_PTR>(TlsGetValue(keyUsesSlot_)));
    SetLastError(error);
    return uses;
}

void Database::CountOwnKeyUse(LONG change) {
    if (keyUsesSlot_ == TLS_OUT_OF_INDEXES) return;
    TlsSetValue(keyUsesSlot_, reinterpret_cast<void*>(static_cast<LONG_PTR>(OwnKeyUses() + change)));
}

namespace {

ResultCode OpeningFailed(const char* what, LONG error) {
    QV_TRACE(kErrors, "a first opening finds no database: its %s key cannot be opened: error %E", what, error);
    SetLastError(error);
    return RES_REGISTRY_ERROR;
}

}  // namespace

// A first opening: both keys with the access asked for, or none.
ResultCode Database::OpenFirst(REGSAM access) {
    if (!root_) return OpeningFailed("root", ERROR_FILE_NOT_FOUND);
    RegKey interfaces = db::Open(root_.get(), db::kInterfacesKey, access);
    if (!interfaces) return OpeningFailed(db::kInterfacesKey, static_cast<LONG>(GetLastError()));
    RegKey devices = db::Open(root_.get(), db::kDevicesKey, access);
    if (!devices) return OpeningFailed(db::kDevicesKey, static_cast<LONG>(GetLastError()));
    BecomeOpen(std::move(interfaces), std::move(devices));
    QV_TRACE(kDecisions, "first opening: the database's keys are open for %s", access == db::kReadAccess ? "reading" : "writing");
    return RES_OK;
}

// The first opening in force: the keys it opened, a count of one.
void Database::BecomeOpen(RegKey interfaces, RegKey devices) {
    interfaces_ = std::move(interfaces);
    devices_ = std::move(devices);
    openingCount_ = 1;
    isOpen_ = 1;
}

ResultCode Database::Open() {
    CriticalSectionLock held(lock_);
    if (isOpen_) {
        ++openingCount_;
        return RES_OK;
    }
    return OpenFirst(db::kReadAccess);
}

bool Database::CloseOne() {
    if (!isOpen_) return false;
    if (--openingCount_ != 0) return false;
    // Not open from here on: operations that start now leave the keys alone,
    // and those that use them already are waited for.
    InterlockedExchange(&isOpen_, 0);
    if (WaitForKeyUsers()) {
        devices_.reset();
        interfaces_.reset();
    } else {
        // A user that does not leave keeps the keys it reads from: they
        // stay open rather than be closed under it.
        devices_.release();
        interfaces_.release();
    }
    return true;
}

// Waits, for a bounded time, until no operation on another thread uses the
// keys; the calling thread's own uses are below it on its stack and cannot
// leave before it returns. A module or plug-in that an operation runs may
// itself call the manager, so the wait must end even when such a user never
// leaves.
bool Database::WaitForKeyUsers() {
    constexpr DWORD kMaxWaitMs = 2000;
    const LONG own = OwnKeyUses();
    const DWORD start = GetTickCount();
    while (keyUsers_ != own) {
        if (GetTickCount() - start > kMaxWaitMs) return false;
        Sleep(1);
    }
    return true;
}

ResultCode Database::BeginInstall() {
    CriticalSectionLock held(lock_);
    if (isOpen_) {
        ++openingCount_;
        return RES_OK;
    }
    ResultCode result = OpenFirst(db::kWriteAccess);
    if (result != RES_REGISTRY_ERROR) return result;
    return CreateDatabase();
}

// Creates (or opens) the whole tree for writing and opens the manager on it.
ResultCode Database::CreateDatabase() {
    QV_TRACE(kDecisions, "the database is created (or completed) for an installation");
    RegKey root = db::CreateForWrite(HKEY_LOCAL_MACHINE, db::kRootPath);
    if (!root) return RES_REGISTRY_ERROR;
    root_ = std::move(root);
    RegKey info = db::CreateForWrite(root_.get(), db::kInfoKey);
    RegKey interfaces = db::CreateForWrite(root_.get(), db::kInterfacesKey);
    RegKey devices = db::CreateForWrite(root_.get(), db::kDevicesKey);
    if (!info || !interfaces || !devices) {
        root_.reset();
        return RES_REGISTRY_ERROR;
    }
    BecomeOpen(std::move(interfaces), std::move(devices));
    return RES_OK;
}

bool Database::CountInterfaces(DWORD* count) const { return db::QuerySubkeyCount(interfaces_.get(), count); }

void Database::DeleteDatabase() {
    QV_TRACE(kDecisions, "no interface is registered any more: the database is deleted");
    root_.reset();
    db::DeleteTree(HKEY_LOCAL_MACHINE, db::kRootPath);
}

ResultCode Database::GetVersion(DWORD* version) {
    ResultCode result = RES_OK;
    if (cachedVersion_ == 0) {
        RegKey info = db::OpenForRead(root_.get(), db::kInfoKey);
        DWORD read = 0;
        if (!info || !db::ReadDword(info.get(), db::kVersion, &read)) {
            QV_TRACE(kErrors, "the database's Info\\Version cannot be read: error %E", GetLastError());
            result = RES_REGISTRY_ERROR;
        }
        else
            cachedVersion_ = read;
    }
    *version = cachedVersion_;
    return result;
}

namespace {

bool WriteVersionUnder(HKEY root) {
    RegKey info = db::CreateForWrite(root, db::kInfoKey);
    if (info && db::WriteDword(info.get(), db::kVersion, DATABASE_VERSION)) return true;
    QV_TRACE(kErrors, "the database's Info\\Version cannot be written%s", root ? "" : ": no database is open");
    return false;
}

}  // namespace

bool Database::WriteVersion(bool keysHeld) {
    if (keysHeld) return WriteVersionUnder(root_.get());
    CriticalSectionLock held(lock_);
    return WriteVersionUnder(root_.get());
}

RegKey Database::OpenDevicesForCall() const { return db::OpenForRead(root_.get(), db::kDevicesKey); }
