// Shared ground of the test programs: the library loaded afresh for each test
// case on an empty database, registry helpers, blocks placed at the end of
// accessible memory, and results printed by name.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "QvLensor.h"

// A result code that doctest prints by name.
struct Result {
    DWORD code;
    Result(DWORD c) : code(c) {}  // NOLINT: implicit on purpose
    bool operator==(const Result& other) const { return code == other.code; }
    bool operator!=(const Result& other) const { return code != other.code; }
};
std::string ResultText(DWORD code);
namespace doctest {
template <> struct StringMaker<::Result> {
    static String convert(const ::Result& r) { return ResultText(r.code).c_str(); }
};
}  // namespace doctest

// Deletes the whole database, HKLM\Software\Quorbis, if it exists.
void DeleteDatabase();

// QvLensor.dll loaded for the scope: a fresh manager context. The database is
// deleted before the library is loaded, so every test case starts empty.
class Library {
public:
    explicit Library(bool cleanDatabase = true);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    Result Run(DWORD message, void* parameter = nullptr) { return entry_(nullptr, message, parameter); }
    Result Run(void* handle, DWORD message, void* parameter) { return entry_(handle, message, parameter); }
    Result Install(DWORD message, void* parameter = nullptr) { return install_(message, parameter); }
    HMODULE module() const { return module_; }
    QvLensorEntryPointFn entry() const { return entry_; }
    // Unloads the library now (a later Run is a test fault).
    void Unload();

private:
    HMODULE module_ = nullptr;
    QvLensorEntryPointFn entry_ = nullptr;
    QvLensorInstallEntryPointFn install_ = nullptr;
};

// ---- Registry, below HKEY_LOCAL_MACHINE ----
constexpr char kRootPath[] = "Software\\Quorbis\\VidrelManager";

bool KeyExists(const std::string& path);
// Creates the key (and its parents).
void CreateKey(const std::string& path);
void DeleteKeyTree(const std::string& path);
void SetDword(const std::string& path, const char* name, DWORD value);
void SetString(const std::string& path, const char* name, const std::string& value);
// Stores exactly `size` bytes of `data` as REG_SZ.
void SetStringBytes(const std::string& path, const char* name, const void* data, DWORD size);
// Stores exactly `size` bytes of `data` with the given type.
void SetBytes(const std::string& path, const char* name, DWORD type, const void* data, DWORD size);
// The value, or false when missing or not 4 bytes.
bool GetDword(const std::string& path, const char* name, DWORD* value);
bool GetString(const std::string& path, const char* name, std::string* value);
bool ValueExists(const std::string& path, const char* name);
DWORD SubkeyCount(const std::string& path);
// The names of the key's subkeys in the registry's order; none when it is missing.
std::vector<std::string> SubkeyNames(const std::string& path);

// ---- Memory ----
// Two pages: the first read-write, the second inaccessible. At(size) gives a
// block of `size` bytes that ends right before the inaccessible page.
class EdgeOfMemory {
public:
    EdgeOfMemory();
    ~EdgeOfMemory();
    EdgeOfMemory(const EdgeOfMemory&) = delete;
    EdgeOfMemory& operator=(const EdgeOfMemory&) = delete;

    void* At(size_t size) const { return base_ + kPage - size; }
    template <class T> T* As(size_t size = sizeof(T)) const { return static_cast<T*>(At(size)); }
    // The start of the inaccessible page.
    void* Inaccessible() const { return base_ + kPage; }
    // Makes the first page read-only.
    void MakeReadOnly();

    static constexpr size_t kPage = 4096;

private:
    BYTE* base_ = nullptr;
};

// Whether reading an inaccessible page faults. Where Wine emulates Windows
// 9x it does not: such reads go through.
bool ReadsOfInaccessiblePagesFault();

// The folder of the running test program, with a trailing backslash.
std::string ProgramFolder();
