/*
 * Sets up and reads the registry state that the status tests share with their fixture plug-ins. A
 * StatusDatabase first clears what an earlier run left, then makes the keys, and removes them when
 * it ends. The helpers write devices and plug-in answers below those keys and read call counts
 * back, so they belong inside its lifetime. The remaining helpers expose leaked handles and stray
 * writes.
 */
#include "status_ground.h"

#include <shlwapi.h>

namespace {
constexpr char kConfigPath[] = "Software\\QvLensorTest";
}

StatusDatabase::StatusDatabase() {
    DeleteDatabase();
    DeleteKeyTree(kConfigPath);
    CreateKey(std::string(kRootPath) + "\\Info");
    CreateKey(std::string(kInterfacesPath));
    CreateKey(std::string(kDevicesPath));
    CreateKey(kConfigPath);
}

StatusDatabase::~StatusDatabase() {
    DeleteKeyTree(kMakerPath);
    DeleteKeyTree(kConfigPath);
}

std::string DevicePath(const std::string& name) { return std::string(kDevicesPath) + "\\" + name; }

std::string PlugInPath(const std::string& kind) { return ProgramFolder() + "qv_status_" + kind + ".dll"; }

void AddDevice(const std::string& name, const std::string& plugIn) {
    const bool withPlugIn = !plugIn.empty();
    SetDword(DevicePath(name), "InstallFlag", INSTALL_FLAG_BY_NAME | (withPlugIn ? INSTALL_FLAG_PLUGIN : 0));
    // A bare kind such as "reporter" becomes the full path of qv_status_reporter.dll in the
    // program folder.
    if (withPlugIn)
        SetString(DevicePath(name), "PlugIn", plugIn.find('\\') == std::string::npos ? PlugInPath(plugIn) : plugIn);
}

void SetPlugInStatus(const std::string& device, DWORD status) {
    SetDword(std::string(kConfigPath) + "\\PlugInStatus", device.c_str(), status);
}

void SetPlugInConfig(const char* name, DWORD value) { SetDword(kConfigPath, name, value); }

DWORD PlugInCalls(const std::string& kind, const char* what) {
    DWORD calls = 0;
    // A count that cannot be read is taken as no calls.
    if (!GetDword(std::string(kConfigPath) + "\\Calls", (kind + "." + what).c_str(), &calls)) return 0;
    return calls;
}

bool PlugInLoaded(const std::string& kind) { return GetModuleHandleA(("qv_status_" + kind + ".dll").c_str()) != nullptr; }

HANDLE NextHandle() {
    HKEY key = nullptr;
    REQUIRE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key) == ERROR_SUCCESS);
    RegCloseKey(key);
    // The key is already closed: the value is for comparing, not for use.
    return key;
}

std::vector<std::string> RegisteredNames() { return SubkeyNames(std::string(kDevicesPath)); }

StatusListBuffer::StatusListBuffer(DWORD capacity) : bytes_(DEVICE_STATUS_LIST_BLOCK_SIZE(capacity + 1), 0xCC) {
    // The block claims one record fewer than the memory holds, so a write past its count lands in
    // the spare record.
    block()->count = capacity;
}

bool StatusListBuffer::untouched(DWORD index) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&record(index));
    for (size_t i = 0; i < sizeof(DeviceStatusRecord); ++i)
        if (bytes[i] != 0xCC) return false;
    return true;
}
