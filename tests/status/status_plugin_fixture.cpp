// Status plug-ins for the tests, one DLL per behaviour (chosen by a
// QV_PLUGIN_* definition at build time). They read what to answer from
// HKLM\Software\QvLensorTest and count their calls there:
//   PlugInStatus\<device name>  DWORD the status to report for that device
//   Calls\<dll>.caps, <dll>.status  DWORD calls received
//   DeleteOnCaps                DWORD non-zero: the first PMSG_QUERY_CAPS deletes
//                               the manager's Devices key (a setup program
//                               removing the database while a listing runs)
//   FaultOn                     DWORD the message on which the faulting one faults
#include <windows.h>
#include <shlwapi.h>

#include "QvLensor.h"
#include "database_paths.h"

namespace {

constexpr char kConfigPath[] = "Software\\QvLensorTest";

#if defined(QV_PLUGIN_reporter)
constexpr char kName[] = "reporter";
#elif defined(QV_PLUGIN_failing_status)
constexpr char kName[] = "failing_status";
#elif defined(QV_PLUGIN_no_status)
constexpr char kName[] = "no_status";
#elif defined(QV_PLUGIN_failing_caps)
constexpr char kName[] = "failing_caps";
#elif defined(QV_PLUGIN_faulting)
constexpr char kName[] = "faulting";
#elif defined(QV_PLUGIN_no_export)
constexpr char kName[] = "no_export";
#else
#error "which plug-in?"
#endif

#if !defined(QV_PLUGIN_no_export)
DWORD ReadConfig(const char* subkey, const char* name, DWORD fallback) {
    char path[512];
    wsprintfA(path, "%s%s%s", kConfigPath, subkey[0] ? "\\" : "", subkey);
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
    DWORD value = fallback;
    DWORD size = sizeof(value);
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        value = fallback;
    RegCloseKey(key);
    return value;
}

void CountCall(const char* what) {
    char name[64];
    wsprintfA(name, "%s.%s", kName, what);
    DWORD calls = ReadConfig("Calls", name, 0) + 1;
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\QvLensorTest\\Calls", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&calls), sizeof(calls));
    RegCloseKey(key);
}

void MaybeFault(DWORD message) {
#if defined(QV_PLUGIN_faulting)
    // An address the compiler cannot see through: a real access violation.
    static volatile DWORD* volatile unmapped = reinterpret_cast<DWORD*>(0x10);
    if (ReadConfig("", "FaultOn", 0) == message) *unmapped = message;
#else
    (void)message;
#endif
}

DWORD QueryCaps(PlugInCapsBlock* caps) {
    CountCall("caps");
    MaybeFault(PMSG_QUERY_CAPS);
    if (ReadConfig("", "DeleteOnCaps", 0)) SHDeleteKeyA(HKEY_LOCAL_MACHINE, kDevicesPath);
#if defined(QV_PLUGIN_no_status)
    caps->fields[0] = 1;  // answers, but declares no status support
    return 0;
#elif defined(QV_PLUGIN_failing_caps)
    caps->fields[PLUGIN_STATUS_SUPPORT_FIELD] = 1;
    return 1;
#else
    caps->fields[PLUGIN_STATUS_SUPPORT_FIELD] = 1;
    return 0;
#endif
}

DWORD QueryStatus(DeviceStatusRecord* record) {
    CountCall("status");
    MaybeFault(PMSG_QUERY_STATUS);
    record->status = ReadConfig("PlugInStatus", record->deviceName, record->status);
#if defined(QV_PLUGIN_failing_status)
    return 1;
#else
    return 0;
#endif
}
#endif

}  // namespace

#if defined(QV_PLUGIN_no_export)
extern "C" __declspec(dllexport) DWORD WINAPI OtherEntryPoint(DWORD, void*) { return 0; }
#else
extern "C" __declspec(dllexport) DWORD WINAPI QvLensorPlugInEntryPoint(DWORD message, void* block) {
    switch (message) {
    case PMSG_QUERY_CAPS: return QueryCaps(static_cast<PlugInCapsBlock*>(block));
    case PMSG_QUERY_STATUS: return QueryStatus(static_cast<DeviceStatusRecord*>(block));
    default: return 1;
    }
}
#endif
