// What lensorctl's commands share: exit codes, the printing of results, and
// the database read directly for what no message lists, by the names the
// manager gives its keys and values (db::).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "internal/tool_support.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFile = 3;

// What list and doctor say when there is no database at all.
constexpr char kNoDatabase[] =
    "No database (HKLM\\Software\\Quorbis\\VidrelManager): nothing is registered, and MSG_OPEN answers "
    "RES_REGISTRY_ERROR until a setup program registers something.";

// Prints a result by name with its meaning; true when it is RES_OK.
bool Report(const std::string& what, DWORD result);
// A bad argument: the message on stderr, and kExitUsage.
int Usage(const std::string& message);
std::string Hex(DWORD value);
// Whether `text` is a decimal number from `least` to `most`.
bool ParseCount(const std::string& text, DWORD least, DWORD most, DWORD* value);

// A registry key opened for reading.
class Key {
public:
    Key() = default;
    Key(HKEY parent, const std::string& path);
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    explicit operator bool() const { return key_ != nullptr; }
    HKEY get() const { return key_; }

    std::vector<std::string> Subkeys() const;
    bool Dword(const char* name, DWORD* value) const;
    // As the manager reads strings: at most 260 bytes, terminated.
    bool String(const char* name, std::string* value) const;
    bool HasValue(const char* name) const;

private:
    HKEY key_ = nullptr;
};

// Why the manager cannot use the database's Interfaces and Devices keys (one
// line each), or nothing. `root` is open.
std::vector<std::string> DatabaseProblems(const Key& root);

// The ways out of the driver-description trap (pnp_devices.h), as install
// and doctor give them.
extern const char kDriverDescriptionWaysOut[];

int Install(const std::vector<std::string>& args);
int Uninstall(const std::vector<std::string>& args);
int Remove(const std::vector<std::string>& args);
int Doctor(const std::vector<std::string>& args);
