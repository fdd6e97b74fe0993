/*
 * Loads the library under test, by default on an emptied registry database, and gives tests
 * helpers for registry values, memory pages and program paths. The registry helpers take a path
 * below HKEY_LOCAL_MACHINE and open and close their own key, so no handle is carried between
 * calls. Those that set values create missing keys and fail the test on an error, while the
 * reading ones answer false, zero or an empty list for a missing key.
 */
#include "qvtest.h"

#include <shlwapi.h>

#include <cstdio>

#include "common/result_names.h"

std::string ResultText(DWORD code) {
    char scratch[16];
    return ResultName(code, scratch);
}

void DeleteDatabase() {
    // The call also fails when the key is absent, so its result is ignored and the outcome is
    // checked instead.
    SHDeleteKeyA(HKEY_LOCAL_MACHINE, kMakerPath);
    REQUIRE_FALSE(KeyExists(kMakerPath));
}

Library::Library(bool cleanDatabase) {
    if (cleanDatabase) DeleteDatabase();
    module_ = LoadLibraryA("QvLensor.dll");
    REQUIRE_MESSAGE(module_ != nullptr, "LoadLibrary(QvLensor.dll) failed: " << GetLastError());
    entry_ = reinterpret_cast<QvLensorEntryPointFn>(reinterpret_cast<void*>(GetProcAddress(module_, "QvLensorEntryPoint")));
    install_ = reinterpret_cast<QvLensorInstallEntryPointFn>(reinterpret_cast<void*>(GetProcAddress(module_, "QvLensorInstallEntryPoint")));
    REQUIRE_MESSAGE((entry_ && install_), "the library lacks an export");
}

Library::~Library() { Unload(); }

// Clearing module_ makes a second call do nothing, so the destructor does not free the library
// again after an explicit Unload. The entry pointers keep their old values.
void Library::Unload() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
}

namespace {

bool OpenKey(const std::string& path, HeldKey& key, REGSAM access = KEY_READ) {
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key.key) == ERROR_SUCCESS;
}

void CreateKeyAt(const std::string& path, HeldKey& key) {
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key.key, nullptr);
    REQUIRE_MESSAGE(status == ERROR_SUCCESS, "cannot create HKLM\\" << path.c_str() << ": " << status);
}

}  // namespace

bool KeyExists(const std::string& path) {
    HeldKey key;
    return OpenKey(path, key);
}

void CreateKey(const std::string& path) {
    HeldKey key;
    CreateKeyAt(path, key);
}

void DeleteKeyTree(const std::string& path) { SHDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()); }

void SetDword(const std::string& path, const char* name, DWORD value) {
    HeldKey key;
    CreateKeyAt(path, key);
    REQUIRE(RegSetValueExA(key.key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) == ERROR_SUCCESS);
}

void SetString(const std::string& path, const char* name, const std::string& value) {
    // The + 1 stores the terminator too; SetStringBytes can store text without one.
    SetStringBytes(path, name, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void SetStringBytes(const std::string& path, const char* name, const void* data, DWORD size) {
    SetBytes(path, name, REG_SZ, data, size);
}

void SetBytes(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
    HeldKey key;
    CreateKeyAt(path, key);
    REQUIRE(RegSetValueExA(key.key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS);
}

bool GetDword(const std::string& path, const char* name, DWORD* value) {
    HeldKey key;
    if (!OpenKey(path, key)) return false;
    // Goes in as the room in value and comes back as the bytes stored: a shorter value succeeds
    // with a size below 4, and a longer one fails.
    DWORD size = 4;
    return RegQueryValueExA(key.key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS && size == 4;
}

bool GetString(const std::string& path, const char* name, std::string* value) {
    HeldKey key;
    if (!OpenKey(path, key)) return false;
    char buffer[4096];
    // One byte is held back for the null written at buffer[size]; a value longer than 4095 bytes
    // makes the query fail and the function return false.
    DWORD size = sizeof(buffer) - 1;
    if (RegQueryValueExA(key.key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return false;
    buffer[size] = '\0';
    *value = std::string(buffer, size);
    return true;
}

bool ValueExists(const std::string& path, const char* name) {
    HeldKey key;
    if (!OpenKey(path, key)) return false;
    return RegQueryValueExA(key.key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

DWORD SubkeyCount(const std::string& path) {
    HeldKey key;
    if (!OpenKey(path, key)) return 0;
    DWORD count = 0;
    RegQueryInfoKeyA(key.key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return count;
}

std::vector<std::string> SubkeyNames(const std::string& path) {
    std::vector<std::string> names;
    HeldKey key;
    if (!OpenKey(path, key)) return names;
    char name[512];
    for (DWORD i = 0;; ++i) {
        // Reset on each pass, because the call replaces the room it was given with the length of
        // the name.
        DWORD length = sizeof(name);
        if (RegEnumKeyExA(key.key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(name);
    }
    return names;
}

// Both pages come from one allocation so that they are adjacent, and the first byte past a block
// from At lies in the second page. A block of 264 bytes starts at offset 3832 and ends at 4096. A
// size above kPage would start before the allocation.
EdgeOfMemory::EdgeOfMemory() {
    base_ = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    REQUIRE(base_ != nullptr);
    DWORD old = 0;
    REQUIRE(VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old));
}

// MEM_RELEASE requires a size of 0 and frees both pages at once.
EdgeOfMemory::~EdgeOfMemory() { VirtualFree(base_, 0, MEM_RELEASE); }

void EdgeOfMemory::MakeReadOnly() {
    DWORD old = 0;
    REQUIRE(VirtualProtect(base_, kPage, PAGE_READONLY, &old));
}

bool ReadsOfInaccessiblePagesFault() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    GetVersionExA(&version);
    return version.dwPlatformId != VER_PLATFORM_WIN32_WINDOWS;
}

std::string ProgramPath() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, length);
}

std::string ProgramFolder() {
    const std::string path = ProgramPath();
    return path.substr(0, path.find_last_of('\\') + 1);
}

// Read from the process's environment block, which SetEnvironmentVariableA
// changes too, and only the exact value "1" selects it.
bool LongForm() {
    char value[8];
    const DWORD length = GetEnvironmentVariableA("QV_RELIABILITY_LONG", value, sizeof(value));
    // The length is 0 when the variable is unset and the needed size when it is too long, so value
    // is looked at only once it is known to hold one character.
    return length == 1 && value[0] == '1';
}
