// Functions of Windows' DLLs that only some operations need, taken from their
// DLL on the first call that needs them, so that loading the library does not
// load those DLLs into every process that uses it: SetupAPI and the
// configuration manager (Plug and Play presence, device search, notification),
// USER32 and GDI32 (the notifier's hidden window and its class).
//
// A DLL loaded here is kept while the library is loaded: its reference is
// never given back, because the only place to give it back is the library's
// own detach, where FreeLibrary is not safe.
//
// Each list below is the one place that names the functions: it makes both the
// table of pointers and the names resolved, which the import test reads from
// the built library (the text after QV_ON_DEMAND_IMPORTS_MARK).
#pragma once

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#define QV_SETUPAPI_FUNCTIONS(F) \
    F(SetupDiGetClassDevsA)      \
    F(SetupDiEnumDeviceInfo)     \
    F(SetupDiOpenDevRegKey)      \
    F(SetupDiDestroyDeviceInfoList)

#define QV_CFGMGR32_FUNCTIONS(F) \
    F(CM_Get_DevNode_Status)     \
    F(CM_Get_DevNode_Registry_PropertyA)

#define QV_USER32_FUNCTIONS(F) \
    F(RegisterClassA)          \
    F(UnregisterClassA)        \
    F(CreateWindowExA)         \
    F(DestroyWindow)           \
    F(DefWindowProcA)          \
    F(GetMessageA)             \
    F(TranslateMessage)        \
    F(DispatchMessageA)        \
    F(PostMessageA)            \
    F(PostQuitMessage)         \
    F(SetTimer)                \
    F(KillTimer)               \
    F(LoadCursorA)

#define QV_GDI32_FUNCTIONS(F) \
    F(GetStockObject)

// The first text of the names' block: then, for each DLL, its file name and
// its functions, each ended by a NUL; an empty name ends a DLL's group, and an
// empty group the block.
#define QV_ON_DEMAND_IMPORTS_MARK "QvLensor resolves on first use:"

namespace on_demand {


#define QV_ON_DEMAND_POINTER(name) decltype(&::name) name;
struct SetupApi { QV_SETUPAPI_FUNCTIONS(QV_ON_DEMAND_POINTER) };
struct ConfigManager { QV_CFGMGR32_FUNCTIONS(QV_ON_DEMAND_POINTER) };
struct User { QV_USER32_FUNCTIONS(QV_ON_DEMAND_POINTER) };
struct Gdi { QV_GDI32_FUNCTIONS(QV_ON_DEMAND_POINTER) };
#undef QV_ON_DEMAND_POINTER

// The DLL's table, every function of it resolved; null when the DLL or one of
// its functions cannot be had (GetLastError tells why: ERROR_PROC_NOT_FOUND,
// or the loader's own error). That failure is kept, and answered at once to
// every later call while the library is loaded; only a lack of memory for
// the table is tried again.
// SetupAPI, USER32 and GDI32 come from the system folder only; the configuration
// manager is found as the DLLs the database names are (LoadNamedModule), so
// that one beside the application is taken first, as the loader would.
// Thread-safe without a lock: racing first calls each resolve the table, one
// of them publishes its own, and the others give theirs back.
const SetupApi* SetupApiTable();
const ConfigManager* ConfigManagerTable();
const User* UserTable();
const Gdi* GdiTable();

// Frees the tables at the library's detach (not the DLLs). No lock: no other
// thread runs the library's code then.
void Release();

}  // namespace on_demand

// ---- Plug and Play calls that answer as the calls themselves fail when
// their DLL cannot be had, so that every caller's handling of a failed call
// holds for a missing DLL too. No lock. ----

// INVALID_HANDLE_VALUE without SetupAPI.
HDEVINFO PnpGetClassDevs(const GUID* setupClass, DWORD flags);
// FALSE without SetupAPI.
BOOL PnpEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
// INVALID_HANDLE_VALUE without SetupAPI.
HKEY PnpOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD profile, DWORD keyType,
                      REGSAM access);
void PnpDestroyDeviceInfoList(HDEVINFO set);
// CR_CALL_NOT_IMPLEMENTED without the configuration manager.
CONFIGRET PnpGetDevNodeStatus(ULONG* status, ULONG* problem, DEVINST devnode);
CONFIGRET PnpGetDevNodeRegistryProperty(DEVINST devnode, ULONG property, void* buffer, ULONG* length);
