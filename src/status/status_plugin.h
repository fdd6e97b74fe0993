// Status plug-ins: DLLs named by a device's PlugIn value that tell whether the
// device is present. A plug-in is loaded for one status query, asked what it
// supports, possibly asked the status once, and released before the query
// returns; nothing about it is remembered between calls.
#pragma once

#include <windows.h>

#include "QvLensor.h"
#include "manager/owners.h"

constexpr DWORD PLUGIN_REPORTS_STATUS = 0x1;         // the plug-in answers PMSG_QUERY_STATUS
constexpr DWORD PLUGIN_DEVICE_MATCHED = 0x80000000;  // a Plug and Play device matched the entry

// One device's plug-in while it is consulted; its module is released when the
// record goes, before the operation returns.
struct PlugInInfo {
    DWORD flags = 0;
    LoadedModule module;
    PlugInEntryPoint entryPoint = nullptr;
};

// Loads the plug-in named by the PlugIn value of `deviceName` under
// `devicesKey` (null: nothing is loaded) and asks it PMSG_QUERY_CAPS. Returns 1
// when the DLL is loaded, with or without the export or status support; 0 when
// nothing is loaded. Only ever sets PLUGIN_REPORTS_STATUS. No lock.
DWORD LoadStatusPlugIn(HKEY devicesKey, const char* deviceName, PlugInInfo* info);

// Calls the plug-in's entry point under a fault guard. A fault inside the
// plug-in answers a non-zero result, as a plug-in that did not answer. No
// lock: status queries on several threads may call one plug-in at once.
DWORD CallPlugIn(PlugInEntryPoint entryPoint, DWORD message, void* block);

// Asks a plug-in that reports status for `deviceName`'s status: a record with
// the name and the status 0, handed to PMSG_QUERY_STATUS. Returns the call's
// result; *status receives what the plug-in left in the record.
DWORD QueryPlugInStatus(const PlugInInfo& info, const char* deviceName, DWORD* status);

// A heap table of empty PlugInInfo records; the records, and with them every
// module they hold, go when the scope ends.
class PlugInTable final {
public:
    explicit PlugInTable(DWORD count);
    ~PlugInTable();
    PlugInTable(const PlugInTable&) = delete;
    PlugInTable& operator=(const PlugInTable&) = delete;

    explicit operator bool() const { return static_cast<bool>(block_); }
    PlugInInfo& operator[](DWORD index) { return block_.as<PlugInInfo>()[index]; }
    // Releases entry `index`'s module now.
    void Release(DWORD index) { (*this)[index].module.reset(); }

private:
    HeapBlock block_;
    DWORD count_ = 0;
};
