#include "lensorctl/install_file.h"

#include <cstdint>
#include <map>

#include "lensorctl/pe_image.h"

namespace {

// The fields of the install blocks hold this many characters before their NUL.
constexpr size_t kNameField = 127;
constexpr size_t kHardwareIdField = 63;
constexpr uint64_t kDeviceNameRoom = 256;  // what the manager may write at the device-name offset

// Strips spaces and tabs only; the carriage return of a line is removed by ReadInstallFile before
// this is called. Once a first character is found a last one exists too, so `last` needs no test.
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Changes A to Z only and so does not depend on the locale. Keys, section kinds and the names used
// to find duplicates go through it; the names stored in the drafts keep their case.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The value of the digit, or -1. ParseNumber uses it for decimal numbers too and refuses digits
// that reach the base: the "a" in "12a" gives 10, which is not below 10.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal, or hexadecimal after 0x; a leading 0 is not octal. No sign, and
// nothing past 32 bits.
bool ParseNumber(const std::string& text, DWORD* value, std::string* error) {
    const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    const unsigned base = hex ? 16 : 10;
    uint64_t number = 0;
    // False from the start when nothing follows the prefix, so both an empty text and a bare "0x"
    // are refused as not being numbers.
    bool digits = start < text.size();
    for (size_t i = start; digits && i < text.size(); ++i) {
        int digit = HexDigit(text[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            digits = false;
            break;
        }
        number = number * base + static_cast<unsigned>(digit);
        // Tested after each digit, so `number` is never above 0xFFFFFFFF when the next one is
        // added, and 64 bits hold that step. 4294967295 passes and 4294967296 is refused, however
        // many digits follow.
        if (number > 0xFFFFFFFFull) {
            *error = "'" + text + "' does not fit in 32 bits (at most 4294967295, 0xFFFFFFFF)";
            return false;
        }
    }
    if (!digits) {
        *error = "'" + text + "' is not a number: numbers are decimal or 0x-hexadecimal, without a sign";
        return false;
    }
    *value = static_cast<DWORD>(number);
    return true;
}

// Empty fields are kept and there is at least one: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty field. A trailing comma therefore adds an empty field, which the Module line
// refuses when it comes fourth, since an empty text is no number.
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

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A module or plug-in path as the database must hold it: absolute, since an
// application loads it from wherever it runs. A relative path is taken
// against the folder of the install file (`folder` ends with a backslash).
bool MakeAbsolute(std::string path, const std::string& folder, std::string* absolute, std::string* error) {
    // Done before the tests below, so that they need to look for backslashes only.
    for (char& c : path)
        if (c == '/') c = '\\';
    // `path` must not be empty, which both callers check. With the install file in D:\setup\,
    // "bin\x.dll" becomes D:\setup\bin\x.dll and "\x.dll" becomes D:\x.dll, while "C:\x.dll" and a
    // path that starts with two backslashes are taken as they are. "C:x.dll" is refused, because
    // its meaning would change with the current folder of drive C.
    const bool drive = path.size() >= 2 && IsLetter(path[0]) && path[1] == ':';
    std::string joined;
    if (drive && (path.size() < 3 || path[2] != '\\')) {
        *error = "'" + path + "' is relative to the current folder of drive " + path.substr(0, 2) +
                 ": give a full path, or one relative to the install file";
        return false;
    } else if (drive || path.compare(0, 2, "\\\\") == 0) {
        joined = path;
    } else if (path[0] == '\\') {
        joined = folder.substr(0, 2) + path;  // the root of the file's drive
    } else {
        joined = folder + path;
    }
    char full[MAX_PATH];
    char* name = nullptr;
    // Resolves "." and ".." by working on the text alone; the file need not exist. If the buffer
    // is too small the call returns the size it needs, so a length of MAX_PATH or more is a
    // failure just like 0.
    DWORD length = GetFullPathNameA(joined.c_str(), MAX_PATH, full, &name);
    if (length == 0 || length >= MAX_PATH) {
        *error = "'" + path + "' does not make a valid path";
        return false;
    }
    *absolute = full;
    return true;
}

// GetFullPathNameA sets `name` to the last component inside `full`, so the text before it is the
// folder with its closing backslash, as MakeAbsolute expects. For a path that ends in a backslash
// `name` is null and the result is empty.
std::string FolderOf(const std::string& path) {
    char full[MAX_PATH];
    char* name = nullptr;
    DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, &name);
    if (length == 0 || length >= MAX_PATH || !name) return std::string();
    return std::string(full, name - full);
}

// Refuses what the file's bytes cannot mean as text: a NUL, a Ctrl-Z or
// another control character (a tab is white space; a carriage return only
// ends a line). A Ctrl-Z as the last byte is the old end-of-file mark.
bool CheckBytes(std::string* bytes, const std::string& path, std::string* error) {
    // Removed before the loop, so that only a Ctrl-Z elsewhere in the file is refused.
    if (!bytes->empty() && bytes->back() == '\x1A') bytes->pop_back();
    int line = 1;
    for (size_t i = 0; i < bytes->size(); ++i) {
        const unsigned char c = static_cast<unsigned char>((*bytes)[i]);
        if (c == '\n') ++line;
        // Bytes from 0x80 up pass as well, so names may hold characters beyond ASCII. The cast to
        // unsigned char above matters here: as a signed char they would be negative and be taken
        // for control characters.
        if (c >= 0x20 || c == '\t' || c == '\n') continue;
        // A carriage return is accepted before a line feed or as the very last byte, the two
        // places where ReadInstallFile strips it from the end of a line.
        if (c == '\r' && (i + 1 == bytes->size() || (*bytes)[i + 1] == '\n')) continue;
        char code[8];
        wsprintfA(code, "0x%02X", c);
        const std::string what = c == 0 ? "a NUL byte" : c == 0x1A ? "a Ctrl-Z byte" : c == '\r' ? "a carriage return inside a line" : "a control character";
        *error = path + ":" + std::to_string(line) + ": " + what + " (" + code + "): an install file is text";
        return false;
    }
    return true;
}

// Why a name cannot be a field of an install block, or empty.
std::string NameProblem(const std::string& what, const std::string& name, size_t limit) {
    // `limit` leaves out the NUL, so a name of exactly `limit` characters is accepted.
    if (name.size() > limit)
        return what + " \"" + name + "\" is longer than " + std::to_string(limit) + " characters";
    if (name.find('\\') != std::string::npos) return what + " \"" + name + "\" holds a backslash, which separates registry keys";
    return std::string();
}

// Why the open command's two fields overlap in its block, or empty: the
// device name takes 256 bytes from its offset (255 characters and the NUL),
// the context 4 bytes from its own. Overlapping fields make the manager probe
// fewer bytes than it writes, and leave the module a context written over the
// name, or a name written over the context.
std::string OverlapProblem(const InterfaceDraft& wanted) {
    const uint64_t name = wanted.deviceNameOffset, context = wanted.contextOffset;
    if (context >= name + kDeviceNameRoom || name >= context + 4) return std::string();
    return "[interface " + wanted.name + "]: the context (4 bytes at offset " + std::to_string(context) +
           ") overlaps the device name (" + std::to_string(kDeviceNameRoom) + " bytes at offset " + std::to_string(name) +
           "): put the context at " + std::to_string(name + kDeviceNameRoom) + " or later" +
           (name >= 4 ? ", or at " + std::to_string(name - 4) + " or earlier" : std::string());
}

}  // namespace

bool IsGuidText(const std::string& text) {
    static const char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // sizeof counts the closing NUL, hence the 1 taken off. With the length settled first, the
    // loop can index both texts together.
    if (text.size() != sizeof(kShape) - 1) return false;
    // An x in the shape accepts a hexadecimal digit of either case; the braces and dashes must
    // match exactly.
    for (size_t i = 0; i < text.size(); ++i)
        if (kShape[i] == 'x' ? HexDigit(text[i]) < 0 : text[i] != kShape[i]) return false;
    return true;
}

// Gives "setup.txt:12: what". CheckMeaning uses it as well, so errors of form and of meaning look
// alike.
std::string AtLine(const InstallFile& file, int line, const std::string& what) {
    return file.path + ":" + std::to_string(line) + ": " + what;
}

bool ReadInstallFile(const std::string& path, InstallFile* file, std::string* error) {
    std::vector<BYTE> contents;
    std::string why;
    if (!ReadFileBytes(path, &contents, &why)) {
        *error = "cannot open " + path + ": " + why;
        return false;
    }
    std::string bytes(contents.begin(), contents.end());
    if (!CheckBytes(&bytes, path, error)) return false;
    file->path = path;
    const std::string folder = FolderOf(path);
    enum class Section { kNone, kInterface, kDevice } section = Section::kNone;
    std::map<std::string, int> keysOfSection;  // key -> the line that gave it
    std::map<std::string, int> sections;       // lower-case header -> its line
    int number = 0;
    int sectionLine = 0;
    auto fail = [&](const std::string& what) {
        *error = AtLine(*file, number, what);
        return false;
    };
    // The keys a section cannot do without, checked when it ends.
    auto finishSection = [&]() {
        auto lacks = [&](const char* key) { return keysOfSection.count(key) == 0; };
        number = sectionLine;
        if (section == Section::kInterface && (lacks("opencommand") || lacks("contextoffset")))
            return fail("[interface " + file->interfaces.back().name + "] needs OpenCommand and ContextOffset");
        if (section == Section::kInterface) {
            const std::string overlap = OverlapProblem(file->interfaces.back());
            if (!overlap.empty()) return fail(overlap);
        }
        if (section == Section::kDevice && file->devices.back().bySearch && (lacks("classguid") || lacks("hardwareid")))
            return fail("a [search] section needs ClassGuid and HardwareId");
        return true;
    };
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t comment = line.find(';');
        if (comment != std::string::npos) line.erase(comment);
        line = Trim(line);
        if (line.empty()) continue;

        if (line.front() == '[') {
            if (line.back() != ']') return fail("a section header must end with ]");
            const int headerLine = number;
            if (!finishSection()) return false;
            number = sectionLine = headerLine;
            std::string header = Trim(line.substr(1, line.size() - 2));
            std::string kind = Lower(header.substr(0, header.find(' ')));
            std::string name = header.find(' ') == std::string::npos ? std::string() : Trim(header.substr(header.find(' ')));
            if (kind == "interface" && !name.empty()) {
                std::string problem = NameProblem("the interface name", name, kNameField);
                if (!problem.empty()) return fail(problem);
                file->interfaces.push_back(InterfaceDraft{name, 4, 0, 0, number});
                section = Section::kInterface;
            } else if (kind == "device" && !name.empty()) {
                std::string problem = NameProblem("the device name", name, kNameField);
                if (!problem.empty()) return fail(problem);
                DeviceDraft device;
                device.name = name;
                device.line = number;
                file->devices.push_back(device);
                section = Section::kDevice;
            } else if (kind == "search" && name.empty()) {
                DeviceDraft device;
                device.bySearch = true;
                device.line = number;
                file->devices.push_back(device);
                section = Section::kDevice;
            } else {
                return fail("unknown section [" + header + "]: use [interface NAME], [device NAME] or [search]");
            }
            if (kind != "search") {
                auto earlier = sections.emplace(kind + " " + Lower(name), number);
                if (!earlier.second)
                    return fail("[" + header + "] is given twice (first on line " + std::to_string(earlier.first->second) + ")");
            }
            keysOfSection.clear();
            continue;
        }

        size_t equals = line.find('=');
        if (equals == std::string::npos) return fail("expected KEY = VALUE");
        std::string key = Lower(Trim(line.substr(0, equals)));
        std::string value = Trim(line.substr(equals + 1));
        if (section == Section::kNone) return fail("a value outside of any section");
        if (key != "module") {
            auto earlier = keysOfSection.emplace(key, number);
            if (!earlier.second)
                return fail("'" + key + "' is given twice in this section (first on line " +
                            std::to_string(earlier.first->second) + ")");
        }
        std::string problem;

        if (section == Section::kInterface) {
            InterfaceDraft& wanted = file->interfaces.back();
            DWORD* target = key == "devicenameoffset" ? &wanted.deviceNameOffset
                            : key == "contextoffset"  ? &wanted.contextOffset
                            : key == "opencommand"    ? &wanted.openCommand
                                                      : nullptr;
            if (!target) return fail("unknown key '" + key + "' in an interface section");
            if (!ParseNumber(value, target, &problem)) return fail(problem);
            if (target == &wanted.openCommand && wanted.openCommand >= 0xCE && wanted.openCommand <= 0x140)
                return fail("open command '" + value + "' lies in the reserved range 0xCE..0x140");
            continue;
        }

        DeviceDraft& device = file->devices.back();
        if (key == "module") {
            std::vector<std::string> fields = SplitCommas(value);
            if (fields.size() < 3 || fields.size() > 4 || fields[0].empty() || fields[1].empty() || fields[2].empty())
                return fail("Module = INTERFACE, MODULE_PATH, ENTRY_POINT [, MODULE_TYPE]");
            ModuleDraft module{fields[0], std::string(), fields[2], 0x100, number};
            for (const ModuleDraft& earlier : device.modules)
                if (Lower(earlier.interfaceName) == Lower(module.interfaceName))
                    return fail("a second Module line for interface \"" + module.interfaceName + "\" (the first is on line " +
                                std::to_string(earlier.line) + "): a device has one module per interface");
            if (!MakeAbsolute(fields[1], folder, &module.modulePath, &problem)) return fail(problem);
            if (fields.size() == 4 && !ParseNumber(fields[3], &module.moduleType, &problem)) return fail(problem);
            problem = NameProblem("the interface name", module.interfaceName, kNameField);
            if (problem.empty() && module.modulePath.size() > kNameField)
                problem = "the module path \"" + module.modulePath + "\" is longer than 127 characters";
            if (problem.empty() && module.entryPoint.size() > kNameField)
                problem = "the entry point \"" + module.entryPoint + "\" is longer than 127 characters";
            if (!problem.empty()) return fail(problem);
            device.modules.push_back(module);
        } else if ((key == "plugin" || key == "flags") && device.bySearch) {
            return fail("'" + key + "' belongs to a [device NAME] section: a device registered by search has no plug-in and no flags");
        } else if (key == "plugin") {
            if (value.empty()) return fail("PlugIn names no file: leave the line out for a device without a plug-in");
            if (!MakeAbsolute(value, folder, &device.plugIn, &problem)) return fail(problem);
            if (device.plugIn.size() > kNameField)
                return fail("the plug-in path \"" + device.plugIn + "\" is longer than 127 characters");
            device.plugInLine = number;
        } else if (key == "flags") {
            if (!ParseNumber(value, &device.flags, &problem)) return fail(problem);
            device.flags |= 0x1;
        } else if (key == "classguid" && device.bySearch) {
            if (!IsGuidText(value))
                return fail("ClassGuid '" + value + "' is not a GUID: {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}");
            device.classGuid = value;
        } else if (key == "hardwareid" && device.bySearch) {
            if (value.empty()) return fail("HardwareId is empty");
            if (value.size() > kHardwareIdField)
                return fail("HardwareId \"" + value + "\" is longer than 63 characters");
            device.hardwareId = value;
        } else {
            return fail("unknown key '" + key + "' in a " + (device.bySearch ? "search" : "device") + " section");
        }
    }
    return finishSection();
}
