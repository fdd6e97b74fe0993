// What the fault fixtures do, shared by the fixtures and the test: the kinds
// of fault, the module's interface and the plug-in's configuration.
#pragma once

#include <windows.h>

#include "module_blocks.h"

enum FaultKind : DWORD {
    kNoFault = 0,
    kAccessViolation,
    kDivideByZero,
    kStackOverflow,
    kRaiseContinuable,     // RaiseException with a code of the module's own
    kRaiseNoncontinuable,  // the same, EXCEPTION_NONCONTINUABLE
    kMsvcThrow,            // a C++ throw as Microsoft's compiler raises it
    kFaultKindCount
};

// The fixture module's interface: device name at 4, context at 260.
constexpr DWORD kFaultOpen = 0x1001;        // the open command
constexpr DWORD kFaultPing = 0x1002;        // block: FaultPing, answered from the context's state
constexpr DWORD kFaultScribble = 0x1003;    // writes garbage over the state the context names; answers 0
constexpr DWORD kFaultMessageBase = 0x2000; // kFaultMessageBase + kind: that fault, outside the open command

// The open command's block. `fault` chooses a fault raised before the module
// answers; kGarbageContext makes it answer success with a context that names
// no state of its own.
constexpr DWORD kGarbageContext = 0x100;
using FaultOpenBlock = OpenCommandBlock;  // the header holds the fault

// What a ping answers: the module's calls so far and the serial number of the
// state the context names.
constexpr DWORD kPingAnswer = 0x600D;
constexpr DWORD kPingNoContext = 0x6000;
struct FaultPing {
    DWORD calls;
    DWORD serial;
};

// The fixture plug-in reads this environment variable at each call:
// "<kind> <message>", the fault to raise on that plug-in message. Unset or
// "0 0": it answers status kPlugInStatus for every device.
constexpr char kPlugInFaultVariable[] = "QV_FAULT_PLUGIN";
constexpr DWORD kPlugInStatus = 5;

// The DllMain fixture (a module and a plug-in at once) raises at its process
// attach the fault of the kind this environment variable holds ("<kind>").
constexpr char kDllMainFaultVariable[] = "QV_FAULT_DLLMAIN";
