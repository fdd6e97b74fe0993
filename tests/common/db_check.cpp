#include "db_check.h"

#include <windows.h>

#include "qvtest.h"

namespace {

std::vector<std::string> Subkeys(const std::string& path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    char name[512];
    for (DWORD i = 0; i < 100000; ++i) {
        DWORD length = sizeof(name);
        LONG status = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_SUCCESS) names.push_back(name);
    }
    RegCloseKey(key);
    return names;
}

}  // namespace

std::vector<std::string> DatabaseInconsistencies() {
    std::vector<std::string> problems;
    const std::string root = kRootPath;
    if (!KeyExists(root)) return problems;
    const std::string interfaces = root + "\\Interfaces";
    const std::string devices = root + "\\Devices";
    DWORD value = 0;
    for (const std::string& name : Subkeys(interfaces)) {
        const std::string path = interfaces + "\\" + name;
        if (!GetDword(path, "R2OValue", &value) || !GetDword(path, "MOCValue", &value))
            problems.push_back("interface " + name + " lacks R2OValue or MOCValue");
        else if (value >= RESERVED_CODE_FIRST && value <= RESERVED_CODE_LAST)
            problems.push_back("interface " + name + " has a reserved open command");
    }
    for (const std::string& device : Subkeys(devices)) {
        const std::string path = devices + "\\" + device;
        if (!GetDword(path, "InstallFlag", &value)) problems.push_back("device " + device + " lacks InstallFlag");
        for (const std::string& name : Subkeys(path)) {
            const std::string binding = path + "\\" + name;
            std::string text;
            if (!KeyExists(interfaces + "\\" + name))
                problems.push_back("device " + device + " names the unregistered interface " + name);
            if (!GetDword(binding, "ModuleType", &value) || !GetString(binding, "ModuleName", &text) ||
                !GetString(binding, "ModuleEP", &text))
                problems.push_back("device " + device + " interface " + name + " lacks a module value");
        }
    }
    return problems;
}
