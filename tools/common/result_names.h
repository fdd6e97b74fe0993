// Names and meanings of the library's result codes, for programs that print them.
#pragma once

#include "QvLensor.h"

// One row of the result table. The strings are literals, so a copied pointer to them stays valid.
struct ResultInfo {
    DWORD code;
    const char* name;
    const char* meaning;
};

// Searches the table from the top and returns the first row with this code, or null for a code it
// does not list. RES_OK has a row too, so a found row does not mean an error.
inline const ResultInfo* FindResultInfo(DWORD code) {
    // Static, so the returned pointer stays valid after the call.
    static const ResultInfo kResults[] = {
        {RES_OK, "RES_OK", "success"},
        {RES_NOT_SUPPORTED, "RES_NOT_SUPPORTED", "the code is not a message of this export"},
        {RES_INVALID_HANDLE, "RES_INVALID_HANDLE", "not an open interface handle, or a fault while forwarding"},
        {RES_MODULE_ERROR, "RES_MODULE_ERROR", "the device's module cannot be found, loaded or bound"},
        {RES_NOT_OPEN, "RES_NOT_OPEN", "the manager is not open"},
        {RES_REGISTRY_ERROR, "RES_REGISTRY_ERROR", "a key or value of the database cannot be used"},
        {RES_INTERFACES_OPEN, "RES_INTERFACES_OPEN", "the last closing found interface handles still open"},
        {RES_INSTALL_FAILED, "RES_INSTALL_FAILED", "a registration cannot be completed"},
        {RES_NOT_REMOVABLE, "RES_NOT_REMOVABLE", "the device is not registered as removable by name"},
        {RES_DEVICE_NOT_FOUND, "RES_DEVICE_NOT_FOUND", "neither a status plug-in nor Plug and Play knows the device"},
        {RES_BAD_VERSION, "RES_BAD_VERSION", "the structure version of the block is too new"},
        {RES_MORE_DATA, "RES_MORE_DATA", "more devices than the block has room for"},
        {RES_ALREADY_ACTIVE, "RES_ALREADY_ACTIVE", "notification is already running"},
        {RES_INVALID_PARAMETER, "RES_INVALID_PARAMETER", "the block is contradictory or malformed"},
        {RES_RESERVED_CODE, "RES_RESERVED_CODE", "an open command lies in the reserved range 0xCE..0x140"},
        {RES_MODULE_EXCEPTION, "RES_MODULE_EXCEPTION", "a fault or exception escaped the module"},
    };
    for (const ResultInfo& info : kResults)
        if (info.code == code) return &info;
    return nullptr;
}

// "RES_NOT_OPEN", or "0x1234" for a code that is not one of the library's.
inline const char* ResultName(DWORD code, char (&scratch)[16]) {
    // A known code returns its literal and leaves `scratch` untouched. Otherwise the result points
    // into the caller's `scratch` and lives no longer than that. The longest text, "0xFFFFFFFF",
    // takes 11 bytes with its terminator and fits the 16.
    if (const ResultInfo* info = FindResultInfo(code)) return info->name;
    wsprintfA(scratch, "0x%lX", code);
    return scratch;
}
