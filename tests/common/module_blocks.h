// What the test modules and the programs that drive them share: the open
// command's block of their interfaces and the fault of a Microsoft C++ throw.
// Header only: the fixture DLLs include it as well as the test programs.
#pragma once

#include <windows.h>

// The open command's block of the test interfaces ("Camera" and the others
// registered with the same numbers): a header at 0 (what the module is asked,
// or the fault it raises), the device name at 4, the context at 260.
#include <pshpack1.h>
struct OpenCommandBlock {
    DWORD header;
    char deviceName[256];
    DWORD context;
};
#include <poppack.h>
static_assert(sizeof(OpenCommandBlock) == 264, "device name at 4, context at 260");

// Raises what a module built with Microsoft's compiler raises for a C++ throw.
inline void RaiseMsvcThrow() {
    static int thrown = 7;
    static const DWORD throwInfo[4] = {};
    const ULONG_PTR arguments[3] = {0x19930520, reinterpret_cast<ULONG_PTR>(&thrown),
                                    reinterpret_cast<ULONG_PTR>(throwInfo)};
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, arguments);
}
