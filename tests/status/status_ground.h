// Registry state for the status tests: a database with devices written
// directly, the fixture plug-ins' configuration and their call counts.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "qvtest.h"

// A database with Info, Interfaces and an empty Devices key, made before the
// library is loaded (so that the context finds its root key), and the
// plug-ins' configuration emptied. Deleted again when the scope ends.
class StatusDatabase {
public:
    StatusDatabase();
    ~StatusDatabase();
    StatusDatabase(const StatusDatabase&) = delete;
    StatusDatabase& operator=(const StatusDatabase&) = delete;
};

std::string DevicePath(const std::string& name);
// Registers a device by writing its key; `plugIn` names a fixture DLL of the
// test folder ("" for none), or, when it holds a backslash, any path.
void AddDevice(const std::string& name, const std::string& plugIn = "");
// The full path of a fixture plug-in, e.g. PlugInPath("reporter").
std::string PlugInPath(const std::string& kind);

// What the reporting plug-ins answer for a device.
void SetPlugInStatus(const std::string& device, DWORD status);
void SetPlugInConfig(const char* name, DWORD value);
// Calls of one kind of fixture plug-in: what = "caps" or "status".
DWORD PlugInCalls(const std::string& kind, const char* what);
// Whether a fixture plug-in is loaded in this process.
bool PlugInLoaded(const std::string& kind);

// The handle value the process gets next. Handles are given lowest free
// first, so a key left open by a call changes it.
HANDLE NextHandle();

// The names of the Devices subkeys in the registry's order.
std::vector<std::string> RegisteredNames();

// A status list block of `capacity` records and one record more beyond it,
// every byte 0xCC.
class StatusListBuffer {
public:
    explicit StatusListBuffer(DWORD capacity);
    DeviceStatusListBlock* block() { return reinterpret_cast<DeviceStatusListBlock*>(bytes_.data()); }
    DeviceStatusRecord& record(DWORD index) { return (&block()->records[0])[index]; }
    // Whether record `index` still holds the 0xCC filling.
    bool untouched(DWORD index);

private:
    std::vector<BYTE> bytes_;
};
