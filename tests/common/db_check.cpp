/*
 * Walks the interface and device keys of the registry database and reports every broken rule as a
 * line of text. The interfaces are checked for their numbers first, then the devices for their own
 * flag and for subkeys that must match an interface by name. Nothing is written, and a missing
 * root key yields an empty list.
 */
#include "db_check.h"

#include <windows.h>

#include "qvtest.h"

namespace {

// Keys are opened through their parent's handle: Wine's ANSI registry calls
// refuse a path of more than 260 characters, and the path of a device-interface
// subkey from HKEY_LOCAL_MACHINE can be longer than that.
std::vector<std::string> Subkeys(HKEY key) {
    std::vector<std::string> names;
    if (!key) return names;
    char name[512];
    // The bound keeps the loop finite if the registry goes on returning an error other than
    // ERROR_NO_MORE_ITEMS; an index that fails that way is skipped, not reported.
    for (DWORD i = 0; i < 100000; ++i) {
        DWORD length = sizeof(name);
        LONG status = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_SUCCESS) names.push_back(name);
    }
    return names;
}

// A value of 4 bytes.
bool ReadDword(HKEY key, const char* name, DWORD* value) {
    DWORD size = sizeof(*value);
    // The size check catches shorter values, which are read successfully; longer ones already fail
    // with ERROR_MORE_DATA.
    return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS && size == 4;
}

bool HasValue(HKEY key, const char* name) {
    return RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

}  // namespace

std::vector<std::string> DatabaseInconsistencies() {
    std::vector<std::string> problems;
    HeldKey root(HKEY_LOCAL_MACHINE, kRootPath);
    if (!root) return problems;
    HeldKey interfaces(root.key, "Interfaces");
    HeldKey devices(root.key, "Devices");
    DWORD value = 0;
    for (const std::string& name : Subkeys(interfaces.key)) {
        HeldKey entry(interfaces.key, name);
        if (!entry || !ReadDword(entry.key, "R2OValue", &value) || !ReadDword(entry.key, "MOCValue", &value))
            problems.push_back("interface " + name + " lacks R2OValue or MOCValue");
        else if (value >= RESERVED_CODE_FIRST && value <= RESERVED_CODE_LAST)
            problems.push_back("interface " + name + " has a reserved open command");
    }
    for (const std::string& device : Subkeys(devices.key)) {
        HeldKey record(devices.key, device);
        if (!record || !ReadDword(record.key, "InstallFlag", &value))
            problems.push_back("device " + device + " lacks InstallFlag");
        // When the record could not be opened its key is null, and Subkeys answers that with an
        // empty list.
        for (const std::string& name : Subkeys(record.key)) {
            HeldKey binding(record.key, name);
            if (!HeldKey(interfaces.key, name))
                problems.push_back("device " + device + " names the unregistered interface " + name);
            if (!binding || !ReadDword(binding.key, "ModuleType", &value) || !HasValue(binding.key, "ModuleName") ||
                !HasValue(binding.key, "ModuleEP"))
                problems.push_back("device " + device + " interface " + name + " lacks a module value");
        }
    }
    return problems;
}
