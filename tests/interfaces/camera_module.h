// The protocol of the camera fixture module, shared by the module and the
// programs that drive it. The module exports its settings and its log as
// data ("cameraSettings", "cameraLog"), so that a test steers what it
// answers and sees what it was called with.
#pragma once

#include <windows.h>

#include "module_blocks.h"

constexpr DWORD kCameraOpen = 0x50;           // the open command of the "Camera" interface
constexpr char kCameraEntryName[] = "CameraEntry";

struct CameraSettings {
    DWORD openCommand;       // which message is the open command
    DWORD nameOffset;        // where the open command's block holds the device name
    DWORD contextOffset;     // where the module stores its context in that block
    DWORD openResult;        // what the open command answers; non-zero: no context is stored
    volatile DWORD nextContext; // the context stored by the next successful open command (then incremented)
    DWORD result;            // what every other message answers
    DWORD revokeBlockOnOpen; // 1: the open command makes its block's page inaccessible before returning
};

struct CameraCall {
    DWORD context;
    DWORD message;
    void* block;
};

struct CameraLog {
    DWORD calls;             // every call; not counted atomically
    CameraCall last;
    char openedName[256];    // the device name the last open command found in its block
};

inline CameraSettings DefaultCameraSettings() { return {kCameraOpen, 4, 260, 0, 0xC0000001, 0, 0}; }

// The "Camera" interface's open command block.
using CameraOpenBlock = OpenCommandBlock;

// The fault module: entry points "FaultAccessViolation", "FaultRaise",
// "FaultMsvcThrow" and "FaultClobbering" fault, each in its own way, on kFaultNow, and on the open
// command when the block's header is non-zero (after storing a context). The
// open command otherwise stores kFaultModuleContext + n and succeeds; every
// other message answers the context it was given.
constexpr DWORD kFaultNow = 0x66;
constexpr DWORD kFaultModuleContext = 0xF0000000;

// The convention module: entry points "ConventionStdcall", "ConventionCdecl",
// "ConventionRet16", "ConventionEbx", "ConventionEsiEdi", "ConventionEbp",
// "ConventionDf" and "ConventionChain", each breaking the calling convention
// in its own way as it returns (the first keeps it). The open command stores
// kConventionContext + n and succeeds; every other message answers the
// context it was given.
constexpr DWORD kConventionContext = 0xCC000000;

// The closing module ("ClosingEntry"): kCloseSelf closes the handle named in
// its ClosingBlock from inside the message, then sends that handle a message
// and closes it again, recording each answer, and answers kClosingAnswer
// (after a fault of its own when asked); kCloseSelfNested sends kCloseSelf to
// the handle from inside itself; the open command does what kCloseSelf does
// and answers RES_OK. Every other message answers the context it was given.
constexpr DWORD kCloseSelf = 0x70;
constexpr DWORD kCloseSelfNested = 0x71;
constexpr DWORD kClosingAnswer = 0xC1;
struct ClosingBlock {
    OpenCommandBlock open;     // the open command's fields, for the open command that closes
    void* handle;
    DWORD faultAfterClose;     // 1: an access violation after the close
    DWORD closeResult;
    DWORD messageAfterClose;
    DWORD secondClose;
    DWORD ranAfterClose;
    DWORD nestedResult;
    DWORD ranAfterNested;
};
