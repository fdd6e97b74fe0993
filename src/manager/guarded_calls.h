// The library's guarded calls: one for each kind of foreign code it runs
// outside the interface-message path, each a body that only calls that code
// or touches that memory (manager/fault_guard.h says why). The module's entry
// point is called under the path's own record (entry/interface_path.S).
//
// Thread-safe: no state; each guard frame lives on the caller's stack.
#pragma once

#include <windows.h>

#include "QvLensor.h"

namespace guarded {

// A module's unload code, run by the release of `module`'s reference
// (FreeLibrary): RES_OK, or `faultResult` when a fault escaped it. The
// reference is given up either way.
DWORD UnloadModule(HMODULE module, DWORD faultResult);

// A status plug-in's entry point: what it answers, or `faultResult` when a
// fault escaped it.
DWORD CallPlugIn(PlugInEntryPoint entryPoint, DWORD message, void* block, DWORD faultResult);

// The caller's memory: copies `size` bytes from `from` to `to`, one of which
// is the caller's; false when the copy faulted.
bool CopyCallerMemory(void* to, const void* from, DWORD size);

}  // namespace guarded
