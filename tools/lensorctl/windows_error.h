// A Windows error as lensorctl prints it: "error 126: the specified module
// could not be found", the text from the system's message table.
#pragma once

#include <windows.h>

#include <string>

inline std::string WindowsError(DWORD code) {
    char text[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof(text), nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                          text[length - 1] == '.'))
        text[--length] = '\0';
    if (length > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    std::string message = "error " + std::to_string(code);
    return length > 0 ? message + ": " + text : message + " (no text for it)";
}
