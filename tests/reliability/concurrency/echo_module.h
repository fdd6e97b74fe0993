// The protocol of the echo fixture module: a well-behaved module whose answers
// tell which handle a message went through. Its open command stores a new
// context for every call; every other message writes the context it was given,
// and the context combined with the message, into the block's first two words.
#pragma once

#include <windows.h>

#include "module_blocks.h"

constexpr char kEchoModuleFile[] = "echo_module.dll";
constexpr char kEchoEntryName[] = "EchoEntry";
constexpr DWORD kEchoOpen = 0x50;             // the open command
constexpr DWORD kEchoNameOffset = 4;          // where the open command's block holds the device name
constexpr DWORD kEchoContextOffset = 260;     // where the module stores its context

using EchoOpenBlock = OpenCommandBlock;
#include <pshpack1.h>
struct EchoAnswer {
    DWORD context;
    DWORD mixed;              // context ^ message
};
#include <poppack.h>

inline DWORD EchoMix(DWORD context, DWORD message) { return context ^ message; }
