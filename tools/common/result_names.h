// Result codes by name, for programs that print them: the public header's
// names and meanings (QvLensorResultName, QvLensorResultMeaning), which the
// library's trace gives too.
#pragma once

#include <windows.h>

#include "QvLensor.h"

// "RES_NOT_OPEN", or "0x1234" for a code that is not one of the library's.
inline const char* ResultName(DWORD code, char (&scratch)[16]) {
    if (const char* name = QvLensorResultName(code)) return name;
    wsprintfA(scratch, "0x%lX", code);
    return scratch;
}
