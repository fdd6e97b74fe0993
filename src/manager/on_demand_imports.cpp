#include "manager/on_demand_imports.h"

#include "manager/module_loading.h"
#include "manager/owners.h"
#include "manager/trace.h"

namespace on_demand {
namespace {

#define QV_ON_DEMAND_NAME(name) #name "\0"
#define QV_ON_DEMAND_ONE(name) +1

// The DLLs in the block's order.
enum Group : int { kSetupApi, kConfigManager, kUser, kGdi };

const char kNames[] = QV_ON_DEMAND_IMPORTS_MARK "\0"
    "SETUPAPI.dll\0" QV_SETUPAPI_FUNCTIONS(QV_ON_DEMAND_NAME) "\0"
    "cfgmgr32.dll\0" QV_CFGMGR32_FUNCTIONS(QV_ON_DEMAND_NAME) "\0"
    "USER32.dll\0" QV_USER32_FUNCTIONS(QV_ON_DEMAND_NAME) "\0"
    "GDI32.dll\0" QV_GDI32_FUNCTIONS(QV_ON_DEMAND_NAME) "\0";

static_assert(sizeof(SetupApi) == (0 QV_SETUPAPI_FUNCTIONS(QV_ON_DEMAND_ONE)) * sizeof(FARPROC));
static_assert(sizeof(ConfigManager) == (0 QV_CFGMGR32_FUNCTIONS(QV_ON_DEMAND_ONE)) * sizeof(FARPROC));
static_assert(sizeof(User) == (0 QV_USER32_FUNCTIONS(QV_ON_DEMAND_ONE)) * sizeof(FARPROC));
static_assert(sizeof(Gdi) == (0 QV_GDI32_FUNCTIONS(QV_ON_DEMAND_ONE)) * sizeof(FARPROC));

const char* Next(const char* name) { return name + lstrlenA(name) + 1; }

// The file name of the group's DLL; its functions follow it.
const char* GroupName(Group group) {
    const char* name = Next(kNames);
    for (int skipped = 0; skipped < group; ++skipped) {
        while (*name) name = Next(name);
        name = Next(name);  // past the group's empty end
    }
    return name;
}

// Resolves the group's `count` functions into `functions`; false, with
// ERROR_PROC_NOT_FOUND, when the group names another count or the DLL lacks
// one of them.
bool ResolveGroup(HMODULE module, const char* name, FARPROC* functions, DWORD count) {
    DWORD resolved = 0;
    for (name = Next(name); *name; name = Next(name)) {
        FARPROC function = resolved < count ? GetProcAddress(module, name) : nullptr;
        if (!function) {
            QV_TRACE(kErrors, "%s is not in its DLL: the operations that need it fail", name);
            SetLastError(ERROR_PROC_NOT_FOUND);
            return false;
        }
        functions[resolved++] = function;
    }
    if (resolved == count) return true;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
}

HMODULE LoadGroupModule(Group group, const char* name) {
    return group == kConfigManager ? LoadNamedModule(name) : LoadSystemModule(name);
}

// Where a DLL's table is published once: the table, or the error that kept
// the DLL or one of its functions from being had.
template <class Table> struct Slot {
    Table* volatile table;
    volatile LONG failure;
};

// Keeps the first failure of the slot's DLL and answers it.
template <class Table> const Table* Unavailable(Slot<Table>& slot, const char* name, DWORD error) {
    if (!error) error = ERROR_MOD_NOT_FOUND;
    if (__sync_val_compare_and_swap(&slot.failure, 0, static_cast<LONG>(error)) == 0)
        QV_TRACE(kErrors, "%s cannot be loaded: error %E; the operations that need it fail", name, error);
    SetLastError(error);
    return nullptr;
}

// The slot's table, resolved for `group` on the first call.
template <class Table> const Table* Resolved(Slot<Table>& slot, Group group) {
    if (Table* table = slot.table) return table;
    if (const LONG failure = slot.failure) {
        SetLastError(static_cast<DWORD>(failure));
        return nullptr;
    }
    const char* name = GroupName(group);
    LoadedModule reference(LoadGroupModule(group, name));
    if (!reference) return Unavailable(slot, name, GetLastError());
    // Without memory nothing is kept: the next call tries again.
    HeapBlock block(sizeof(Table));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!ResolveGroup(reference.get(), name, block.as<FARPROC>(), sizeof(Table) / sizeof(FARPROC)))
        return Unavailable(slot, name, GetLastError());
    Table* mine = block.as<Table>();
    Table* published = __sync_val_compare_and_swap(&slot.table, nullptr, mine);
    if (published) return published;  // another thread's; ours and its reference go back
    block.release();
    reference.release();  // kept while the library is loaded
    QV_TRACE(kDecisions, "%s loaded for the operations that need it", name);
    return mine;
}

Slot<SetupApi> g_setupApi = {};
Slot<ConfigManager> g_configManager = {};
Slot<User> g_user = {};
Slot<Gdi> g_gdi = {};

template <class Table> void FreeTable(Slot<Table>& slot) {
    HeapBlock owner;
    *owner.out() = slot.table;
    slot.table = nullptr;
    slot.failure = 0;
}

}  // namespace

const SetupApi* SetupApiTable() { return Resolved(g_setupApi, kSetupApi); }
const ConfigManager* ConfigManagerTable() { return Resolved(g_configManager, kConfigManager); }
const User* UserTable() { return Resolved(g_user, kUser); }
const Gdi* GdiTable() { return Resolved(g_gdi, kGdi); }

void Release() {
    FreeTable(g_setupApi);
    FreeTable(g_configManager);
    FreeTable(g_user);
    FreeTable(g_gdi);
}

}  // namespace on_demand

HDEVINFO PnpGetClassDevs(const GUID* setupClass, DWORD flags) {
    const on_demand::SetupApi* setupApi = on_demand::SetupApiTable();
    return setupApi ? setupApi->SetupDiGetClassDevsA(setupClass, nullptr, nullptr, flags) : INVALID_HANDLE_VALUE;
}

BOOL PnpEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
    const on_demand::SetupApi* setupApi = on_demand::SetupApiTable();
    return setupApi ? setupApi->SetupDiEnumDeviceInfo(set, index, device) : FALSE;
}

HKEY PnpOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD profile, DWORD keyType,
                      REGSAM access) {
    const on_demand::SetupApi* setupApi = on_demand::SetupApiTable();
    return setupApi ? setupApi->SetupDiOpenDevRegKey(set, device, scope, profile, keyType, access)
                    : static_cast<HKEY>(INVALID_HANDLE_VALUE);
}

void PnpDestroyDeviceInfoList(HDEVINFO set) {
    if (const on_demand::SetupApi* setupApi = on_demand::SetupApiTable()) setupApi->SetupDiDestroyDeviceInfoList(set);
}

CONFIGRET PnpGetDevNodeStatus(ULONG* status, ULONG* problem, DEVINST devnode) {
    const on_demand::ConfigManager* configManager = on_demand::ConfigManagerTable();
    return configManager ? configManager->CM_Get_DevNode_Status(status, problem, devnode, 0) : CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET PnpGetDevNodeRegistryProperty(DEVINST devnode, ULONG property, void* buffer, ULONG* length) {
    const on_demand::ConfigManager* configManager = on_demand::ConfigManagerTable();
    return configManager ? configManager->CM_Get_DevNode_Registry_PropertyA(devnode, property, nullptr, buffer, length, 0)
                         : CR_CALL_NOT_IMPLEMENTED;
}
