#include "lensorctl/database_watch.h"

#include <shlwapi.h>

#include <algorithm>
#include <cstring>

#include "lensorctl/lensorctl.h"
#include "lensorctl/windows_error.h"

namespace {

std::string Upper(std::string text) {
    CharUpperBuffA(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

std::string FullPath(const std::string& path) { return path.empty() ? db::kRootPath : std::string(db::kRootPath) + "\\" + path; }

std::string Join(const std::string& path, const std::string& name) { return path.empty() ? name : path + "\\" + name; }

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

LONG LastWritten(HKEY key, FILETIME* written) {
    return RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, written);
}

// The names of the key's subkeys. Other certifiers make and remove their
// scratch keys beside this one's while they are read, and each key made or
// removed moves the later ones to other indexes, so that a key would be
// missed or read twice: the names are read again until the key was not
// written while they were read (a key's last write time follows its subkeys).
LONG SubkeyNames(HKEY key, std::vector<std::string>* names) {
    constexpr int kReadings = 100;
    for (int reading = 1;; ++reading) {
        FILETIME before = {}, after = {};
        LONG status = LastWritten(key, &before);
        if (status != ERROR_SUCCESS) return status;
        names->clear();
        for (DWORD i = 0;; ++i) {
            char name[256];
            DWORD nameLength = sizeof(name);
            status = RegEnumKeyExA(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS) return status;
            names->emplace_back(name, nameLength);
        }
        status = LastWritten(key, &after);
        if (status != ERROR_SUCCESS) return status;
        if (CompareFileTime(&before, &after) == 0) return ERROR_SUCCESS;
        if (reading == kReadings) return ERROR_BUSY;
    }
}

void ReadKey(HKEY key, const std::string& path, DatabaseSnapshot* snapshot) {
    DatabaseSnapshot::KeyState& state = snapshot->keys[Upper(path)];
    state.path = path;
    for (DWORD i = 0;; ++i) {
        char name[16384];
        DWORD nameLength = sizeof(name), type = 0, size = 0;
        LONG status = RegEnumValueA(key, i, name, &nameLength, nullptr, &type, nullptr, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            snapshot->problem = "a value of " + FullPath(path) + " cannot be read (" + WindowsError(status) + ")";
            break;
        }
        DatabaseSnapshot::Value value;
        value.name.assign(name, nameLength);
        value.type = type;
        value.data.resize(size);
        DWORD read = size;
        if (size && RegQueryValueExA(key, value.name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value.data[0]), &read) ==
                        ERROR_SUCCESS)
            value.data.resize(read);
        state.values[Upper(value.name)] = value;
    }
    std::vector<std::string> names;
    const LONG status = SubkeyNames(key, &names);
    if (status != ERROR_SUCCESS)
        snapshot->problem = "a subkey of " + FullPath(path) + " cannot be read (" + WindowsError(status) + ")";
    for (const std::string& name : names) {
        HKEY subkey = nullptr;
        if (RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &subkey) != ERROR_SUCCESS) continue;
        ReadKey(subkey, Join(path, name), snapshot);
        RegCloseKey(subkey);
    }
}

// A value as a person reads it: a string in quotes, a number in hexadecimal.
std::string Shown(const DatabaseSnapshot::Value& value) {
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && !value.data.empty()) {
        std::string text = value.data.substr(0, value.data.find('\0'));
        if (text.size() > 120) text = text.substr(0, 120) + "...";
        return "\"" + text + "\"";
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = 0;
        std::copy(value.data.begin(), value.data.end(), reinterpret_cast<char*>(&number));
        return Hex(number);
    }
    std::string bytes;
    for (size_t i = 0; i < value.data.size() && i < 16; ++i) {
        char pair[4];
        wsprintfA(pair, "%02X", static_cast<BYTE>(value.data[i]));
        bytes += pair;
    }
    return "type " + std::to_string(value.type) + ", " + std::to_string(value.data.size()) + " byte(s)" +
           (bytes.empty() ? "" : " " + bytes + (value.data.size() > 16 ? "..." : ""));
}

bool Same(const DatabaseSnapshot::Value& a, const DatabaseSnapshot::Value& b) { return a.type == b.type && a.data == b.data; }

// Whether `path` names a key of a certifier's scratch registration, or lies below one.
bool IsScratchName(const std::string& upperPath) {
    for (const char* prefix : {"INTERFACES\\QVLENSORCERTIFY-", "DEVICES\\QVLENSOR CERTIFY "}) {
        const size_t length = std::strlen(prefix);
        if (upperPath.compare(0, length, prefix) != 0) continue;
        const std::string rest = upperPath.substr(length, upperPath.find('\\', length) - length);
        const size_t dash = rest.find('-');
        if (dash != std::string::npos && dash > 0 && dash + 1 < rest.size() &&
            rest.find_first_not_of("0123456789-") == std::string::npos)
            return true;
    }
    return false;
}

LONG WriteValue(HKEY key, const DatabaseSnapshot::Value& value) {
    return RegSetValueExA(key, value.name.c_str(), 0, value.type, reinterpret_cast<const BYTE*>(value.data.data()),
                          static_cast<DWORD>(value.data.size()));
}

}  // namespace

DatabaseSnapshot DatabaseSnapshot::Take() {
    DatabaseSnapshot snapshot;
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, db::kRootPath, 0, KEY_READ, &root) != ERROR_SUCCESS) return snapshot;
    ReadKey(root, std::string(), &snapshot);
    RegCloseKey(root);
    return snapshot;
}

DatabaseWatch::DatabaseWatch(const std::string& scratchInterface, const std::string& scratchDevice)
    : scratchInterface_(scratchInterface.empty() ? std::string() : Upper("Interfaces\\" + scratchInterface)),
      scratchDevice_(scratchDevice.empty() ? std::string() : Upper("Devices\\" + scratchDevice)) {}

bool DatabaseWatch::OwnScratch(const std::string& path) const {
    const std::string upper = Upper(path);
    for (const std::string* own : {&scratchInterface_, &scratchDevice_})
        if (!own->empty() && (upper == *own || upper.compare(0, own->size() + 1, *own + "\\") == 0)) return true;
    return false;
}

bool DatabaseWatch::Watched(const std::string& path, const std::string& value) const {
    const std::string upper = Upper(path);
    if (IsScratchName(upper)) return false;
    return !(upper == "INTERFACES" && Upper(value) == "INTERFACESCOUNT");
}

// The changes from `before` to `after` that are watched (or, with `all`,
// also those of this certifier's own scratch keys), each key created or
// deleted once, at its topmost key.
std::vector<DatabaseWatch::Change> DatabaseWatch::Compare(const DatabaseSnapshot& before, const DatabaseSnapshot& after,
                                                          bool all) const {
    std::vector<Change> changes;
    auto counts = [&](const std::string& path) { return Watched(path) || (all && OwnScratch(path)); };
    auto keyName = [](const std::string& path) { return path.empty() ? std::string("the database's root key") : "key " + path; };
    for (const auto& [upper, key] : after.keys) {
        if (before.keys.count(upper) || !counts(key.path)) continue;
        if (!key.path.empty() && !before.keys.count(Upper(Parent(key.path)))) continue;  // told with its parent
        std::string holding;
        for (const auto& [name, value] : key.values) holding += (holding.empty() ? ", holding " : ", ") + value.name + " = " + Shown(value);
        changes.push_back({"key|" + upper, keyName(key.path) + " was created" + holding});
    }
    for (const auto& [upper, key] : before.keys) {
        if (after.keys.count(upper) || !counts(key.path)) continue;
        if (!key.path.empty() && !after.keys.count(Upper(Parent(key.path))) && before.keys.count(Upper(Parent(key.path)))) continue;
        changes.push_back({"key|" + upper, keyName(key.path) + " was deleted" + (key.values.empty() ? "" : ", with its values")});
    }
    for (const auto& [upper, key] : after.keys) {
        auto earlier = before.keys.find(upper);
        if (earlier == before.keys.end()) continue;
        for (const auto& [name, value] : key.values) {
            if (!Watched(key.path, value.name) && !(all && OwnScratch(key.path))) continue;
            const std::string where = "value " + Join(key.path, value.name);
            auto old = earlier->second.values.find(name);
            if (old == earlier->second.values.end())
                changes.push_back({"value|" + upper + "|" + name, where + " was added: " + Shown(value)});
            else if (!Same(old->second, value))
                changes.push_back({"value|" + upper + "|" + name, where + " was changed from " + Shown(old->second) + " to " + Shown(value) +
                                                                      (Shown(old->second) == Shown(value) ? " (other bytes after its end)" : "")});
        }
        for (const auto& [name, value] : earlier->second.values) {
            if (key.values.count(name) || (!Watched(key.path, value.name) && !(all && OwnScratch(key.path)))) continue;
            changes.push_back({"value|" + upper + "|" + name, "value " + Join(key.path, value.name) + " was deleted (it held " + Shown(value) + ")"});
        }
    }
    return changes;
}

// Makes the tree as it was in `before`, for what is watched and this
// certifier's own keys; the first failure, in words, or empty.
std::string DatabaseWatch::PutBack(const DatabaseSnapshot& before, const DatabaseSnapshot& after) const {
    std::string problem;
    auto note = [&](LONG status, const std::string& what) {
        if (status != ERROR_SUCCESS && problem.empty()) problem = what + ": " + WindowsError(static_cast<DWORD>(status));
    };
    auto restores = [&](const std::string& path, const std::string& value = std::string()) {
        return Watched(path, value) || OwnScratch(path);
    };
    // Keys created: deleted with what they hold, topmost first.
    for (const auto& [upper, key] : after.keys)
        if (!before.keys.count(upper) && restores(key.path) && (key.path.empty() || before.keys.count(Upper(Parent(key.path)))))
            note(static_cast<LONG>(SHDeleteKeyA(HKEY_LOCAL_MACHINE, FullPath(key.path).c_str())), "deleting " + FullPath(key.path));
    // Keys deleted or changed: created again where missing, each value as it was.
    for (const auto& [upper, key] : before.keys) {
        if (!restores(key.path)) continue;
        auto now = after.keys.find(upper);
        HKEY handle = nullptr;
        LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, FullPath(key.path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_READ | KEY_WRITE, nullptr, &handle, nullptr);
        note(status, "opening " + FullPath(key.path));
        if (status != ERROR_SUCCESS) continue;
        for (const auto& [name, value] : key.values) {
            if (!restores(key.path, value.name)) continue;
            if (now != after.keys.end()) {
                auto was = now->second.values.find(name);
                if (was != now->second.values.end() && Same(was->second, value)) continue;
            }
            note(WriteValue(handle, value), "writing " + Join(FullPath(key.path), value.name));
        }
        if (now != after.keys.end())
            for (const auto& [name, value] : now->second.values)
                if (!key.values.count(name) && restores(key.path, value.name))
                    note(RegDeleteValueA(handle, value.name.c_str()), "deleting " + Join(FullPath(key.path), value.name));
        RegCloseKey(handle);
    }
    return problem;
}

void DatabaseWatch::Before() { before_ = DatabaseSnapshot::Take(); }

void DatabaseWatch::After(const std::string& check) {
    ++checks_;
    const DatabaseSnapshot after = DatabaseSnapshot::Take();
    if (Compare(before_, after, true).empty()) return;
    const std::vector<Change> changes = Compare(before_, after, false);
    const std::string problem = PutBack(before_, after);
    const std::vector<Change> left = Compare(before_, DatabaseSnapshot::Take(), true);
    for (const Change& change : changes) {
        std::string notPutBack;
        for (const Change& still : left)
            if (still.identity == change.identity) notPutBack = problem.empty() ? "it is still there after the certifier put it back" : problem;
        auto same = std::find_if(findings_.begin(), findings_.end(), [&](const DatabaseFinding& f) { return f.change == change.text; });
        if (same == findings_.end()) same = findings_.insert(findings_.end(), DatabaseFinding{change.text, {}, {}});
        same->checks.push_back(check);
        if (!notPutBack.empty() && same->notPutBack.empty()) same->notPutBack = check + ": " + notPutBack;
    }
}
