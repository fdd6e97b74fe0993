// The Windows family the library runs on: where Plug and Play keeps its
// device tree, and which device-change broadcasts come, differ by family.
#pragma once

#include <windows.h>

// One Windows family; callers test groups with the masks below.
enum OsFamily : DWORD {
    OS_OTHER = 0x00,
    OS_WIN95 = 0x01,
    OS_WIN98 = 0x02,
    OS_NT4 = 0x04,
    OS_WIN2000 = 0x08,
    OS_WINME = 0x10,
    OS_WINXP_OR_LATER = 0x20,
};
constexpr DWORD OS_NT_FAMILY_MASK = OS_NT4 | OS_WIN2000 | OS_WINXP_OR_LATER;  // 0x2C
constexpr DWORD OS_98ME_MASK = OS_WIN98 | OS_WINME;                           // 0x12

// The running family, read once per process (a failed read is not cached).
// Thread-safe without a lock: racing first calls store the same value.
DWORD GetOsFamily();
