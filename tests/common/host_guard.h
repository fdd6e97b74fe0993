// Calls made under a guard of the host's own, as a host that catches faults
// itself makes them: a fault that escapes the library reaches that guard, is
// counted as a crash of the host, and the test goes on.
#pragma once

#include <windows.h>

#include "qvtest.h"

// What a guarded call answers when a fault reached the host.
constexpr DWORD kFaultReachedHost = 0xFA0170;

// `message` with `parameter`: with a handle, through the handle; without one,
// a runtime message, or an install message through the install entry point.
Result CallUnderHostGuard(Library& lib, void* handle, DWORD message, void* parameter);
inline Result CallUnderHostGuard(Library& lib, DWORD message, void* parameter) {
    return CallUnderHostGuard(lib, nullptr, message, parameter);
}
