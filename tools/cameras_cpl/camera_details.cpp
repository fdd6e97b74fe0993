#include "camera_details.h"

#include <windows.h>

#include <vector>

#include "QvLensor.h"
#include "manager/owners.h"

namespace {

const char kDatabase[] = "Software\\Quorbis\\VidrelManager";

RegKey OpenForRead(HKEY parent, const std::string& path) {
    RegKey key;
    if (!parent || RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) key.reset();
    return key;
}

std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0; i < 100000; ++i) {
        DWORD length = sizeof(name);
        LONG status = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_SUCCESS) names.push_back(name);
    }
    return names;
}

bool ReadDword(HKEY key, const char* name, DWORD* value) {
    DWORD size = sizeof(*value);
    return key && RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
           size == sizeof(*value);
}

// Values are read as the manager reads them: 260 bytes, terminated here.
bool ReadString(HKEY key, const char* name, std::string* value) {
    char buffer[261] = {};
    DWORD size = 260;
    if (!key || RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return false;
    *value = buffer;
    return true;
}

std::string Hex(DWORD value) {
    char text[16];
    wsprintfA(text, "0x%lX", value);
    return text;
}

std::string Registration(HKEY device) {
    DWORD flags = 0;
    if (!ReadDword(device, "InstallFlag", &flags)) return "Registered: how is not recorded (no InstallFlag).";
    if (flags & INSTALL_FLAG_BY_NAME) return "Registered by name (flags " + Hex(flags) + "): it can be removed by name.";
    return "Registered by a Plug and Play search (flags " + Hex(flags) + "): it cannot be removed by name.";
}

std::string OpenCommand(HKEY interfaces, const std::string& name) {
    RegKey registered = OpenForRead(interfaces, name);
    DWORD command = 0;
    if (!registered) return "none: the interface is not registered, so it cannot be opened";
    if (!ReadDword(registered.get(), "MOCValue", &command)) return "none recorded: the interface cannot be opened";
    return Hex(command);
}

}  // namespace

std::string CameraDetails(const std::string& name) {
    RegKey root = OpenForRead(HKEY_LOCAL_MACHINE, kDatabase);
    RegKey devices = OpenForRead(root.get(), "Devices");
    RegKey device = OpenForRead(devices.get(), name);
    if (!device) return "\"" + name + "\" is no longer registered.";
    RegKey interfaces = OpenForRead(root.get(), "Interfaces");

    std::string text = name + "\r\n" + Registration(device.get()) + "\r\n";
    std::string plugIn;
    if (ReadString(device.get(), "PlugIn", &plugIn))
        text += "Status plug-in: " + plugIn + "\r\n";
    else
        text += "Status plug-in: none (presence comes from Plug and Play)\r\n";
    std::vector<std::string> names = SubkeyNames(device.get());
    if (names.empty()) text += "No interface is registered for it.\r\n";
    for (const std::string& interfaceName : names) {
        RegKey entry = OpenForRead(device.get(), interfaceName);
        DWORD type = 0;
        std::string module, entryPoint;
        ReadDword(entry.get(), "ModuleType", &type);
        ReadString(entry.get(), "ModuleName", &module);
        ReadString(entry.get(), "ModuleEP", &entryPoint);
        text += "Interface " + interfaceName + "\r\n";
        text += "    Module: " + module + (type == MODULE_TYPE_DLL ? "" : " (module type " + Hex(type) + ": it cannot be opened)") + "\r\n";
        text += "    Entry point: " + entryPoint + "\r\n";
        text += "    Open command: " + OpenCommand(interfaces.get(), interfaceName) + "\r\n";
    }
    return text;
}
