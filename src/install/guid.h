// Setup class identifiers in their registry text form.
#pragma once

#include <windows.h>

// Reads "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" into *guid. Never reads past
// the text's NUL, whatever it is given. Returns 1 when the GUID was filled, 0
// when no working copy of the text could be had (the GUID is then unchanged).
BOOL ParseGuidString(const char* text, GUID* guid);
