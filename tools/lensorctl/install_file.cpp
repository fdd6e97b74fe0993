#include "lensorctl/install_file.h"

#include <cstdlib>
#include <fstream>

namespace {

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool ParseNumber(const std::string& text, DWORD* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long number = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0') return false;
    *value = static_cast<DWORD>(number);
    return true;
}

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        fields.push_back(Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

// A path without a folder is taken relative to the install file's folder.
std::string Resolve(const std::string& path, const std::string& folder) {
    if (path.find('\\') != std::string::npos || path.find('/') != std::string::npos || path.find(':') != std::string::npos)
        return path;
    return folder + path;
}

std::string FolderOf(const std::string& path) {
    char full[MAX_PATH];
    char* name = nullptr;
    DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, &name);
    if (length == 0 || length >= MAX_PATH || !name) return std::string();
    return std::string(full, name - full);
}

}  // namespace

bool ReadInstallFile(const std::string& path, InstallFile* file, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    const std::string folder = FolderOf(path);
    enum class Section { kNone, kInterface, kDevice } section = Section::kNone;
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& what) {
        *error = path + ":" + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        size_t comment = line.find(';');
        if (comment != std::string::npos) line.erase(comment);
        line = Trim(line);
        if (line.empty()) continue;

        if (line.front() == '[') {
            if (line.back() != ']') return fail("a section header must end with ]");
            std::string header = Trim(line.substr(1, line.size() - 2));
            std::string kind = Lower(header.substr(0, header.find(' ')));
            std::string name = header.find(' ') == std::string::npos ? std::string() : Trim(header.substr(header.find(' ')));
            if (kind == "interface" && !name.empty()) {
                file->interfaces.push_back(InterfaceSpec{name});
                section = Section::kInterface;
            } else if (kind == "device" && !name.empty()) {
                DeviceSpec device;
                device.name = name;
                file->devices.push_back(device);
                section = Section::kDevice;
            } else if (kind == "search" && name.empty()) {
                DeviceSpec device;
                device.bySearch = true;
                file->devices.push_back(device);
                section = Section::kDevice;
            } else {
                return fail("unknown section [" + header + "]: use [interface NAME], [device NAME] or [search]");
            }
            continue;
        }

        size_t equals = line.find('=');
        if (equals == std::string::npos) return fail("expected KEY = VALUE");
        std::string key = Lower(Trim(line.substr(0, equals)));
        std::string value = Trim(line.substr(equals + 1));
        if (section == Section::kNone) return fail("a value outside of any section");

        if (section == Section::kInterface) {
            InterfaceSpec& wanted = file->interfaces.back();
            DWORD* target = key == "devicenameoffset" ? &wanted.deviceNameOffset
                            : key == "contextoffset"  ? &wanted.contextOffset
                            : key == "opencommand"    ? &wanted.openCommand
                                                      : nullptr;
            if (!target) return fail("unknown key '" + key + "' in an interface section");
            if (!ParseNumber(value, target)) return fail("'" + value + "' is not a number");
            continue;
        }

        DeviceSpec& device = file->devices.back();
        if (key == "module") {
            std::vector<std::string> fields = SplitCommas(value);
            if (fields.size() < 3 || fields.size() > 4 || fields[0].empty() || fields[1].empty() || fields[2].empty())
                return fail("Module = INTERFACE, MODULE_PATH, ENTRY_POINT [, MODULE_TYPE]");
            ModuleSpec module{fields[0], Resolve(fields[1], folder), fields[2]};
            if (fields.size() == 4 && !ParseNumber(fields[3], &module.moduleType)) return fail("bad module type");
            device.modules.push_back(module);
        } else if (key == "plugin" && !device.bySearch) {
            device.plugIn = Resolve(value, folder);
        } else if (key == "flags" && !device.bySearch) {
            if (!ParseNumber(value, &device.flags)) return fail("'" + value + "' is not a number");
            device.flags |= 0x1;
        } else if (key == "classguid" && device.bySearch) {
            device.classGuid = value;
        } else if (key == "hardwareid" && device.bySearch) {
            device.hardwareId = value;
        } else {
            return fail("unknown key '" + key + "' in a " + (device.bySearch ? "search" : "device") + " section");
        }
    }
    for (const DeviceSpec& device : file->devices)
        if (device.bySearch && (device.classGuid.empty() || device.hardwareId.empty())) {
            *error = path + ": a [search] section needs ClassGuid and HardwareId";
            return false;
        }
    return true;
}
