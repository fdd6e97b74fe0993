// Shared ground of the test programs: the library loaded afresh for each test
// case on an empty database, registry helpers, blocks placed at the end of
// accessible memory, and results printed by name.
#pragma once

#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "QvLensor.h"
#include "database_paths.h"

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
// Labels of table rows, and names, print as their text, not as addresses, in
// CAPTURE, INFO and the operands of a failed check alike (this doctest's own
// switch for it, DOCTEST_CONFIG_TREAT_CHAR_STAR_AS_STRING, does not compile).
namespace detail {
template <> struct filldata<const char*> {
    static void fill(std::ostream* stream, const char* text) {
        if (text) *stream << '"' << text << '"'; else *stream << "(null)";
    }
};
template <> struct filldata<char*> {
    static void fill(std::ostream* stream, const char* text) { filldata<const char*>::fill(stream, text); }
};
}  // namespace detail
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

// Where a checking helper was called from: its last parameter, defaulted, so
// that a failure inside it names the caller's line too.
//   void CheckRecord(const std::string& name, Caller caller = {}) { QV_CALLED_FROM(caller); CHECK(...); }
struct Caller {
    const char* file;
    int line;
    Caller(const char* file_ = __builtin_FILE(), int line_ = __builtin_LINE()) : file(file_), line(line_) {}
    std::string Text() const { return std::string(file) + ":" + std::to_string(line); }
};
#define QV_CALLED_FROM(caller) INFO("called from " << (caller).Text())

// ---- Registry, below HKEY_LOCAL_MACHINE ----

// An open registry key of the test ground, closed when the scope ends. Keys
// are opened through their parent's handle: Wine's ANSI registry calls refuse
// a path of more than 260 characters from a root key.
struct HeldKey {
    HKEY key = nullptr;
    HeldKey() = default;
    // `name` below `parent`; none when `parent` is none or `name` cannot be opened.
    HeldKey(HKEY parent, const std::string& name, REGSAM access = KEY_READ) {
        if (parent && RegOpenKeyExA(parent, name.c_str(), 0, access, &key) != ERROR_SUCCESS) key = nullptr;
    }
    ~HeldKey() { if (key) RegCloseKey(key); }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;
    explicit operator bool() const { return key != nullptr; }
};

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

// The running test program's file, and its folder with a trailing backslash.
std::string ProgramPath();
std::string ProgramFolder();

// True when QV_RELIABILITY_LONG=1: the long form of the reliability suite.
bool LongForm();
