// How the manager compares device names, Plug and Play descriptions and
// hardware identifiers: the letters A to Z without regard to their case, and
// every other byte as it is. The same on every Windows and in every code
// page, unlike the language rules of lstrcmpiA (which skip a soft hyphen and
// take a sharp s for "ss"), so that every query and notification matches
// alike.
#pragma once

#include <windows.h>

namespace names {

inline char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the `length` characters at `text` equal the NUL-terminated `other`.
inline bool EqualIgnoringCase(const char* text, DWORD length, const char* other) {
    for (DWORD i = 0; i < length; ++i, ++other)
        if (*other == '\0' || FoldCase(text[i]) != FoldCase(*other)) return false;
    return *other == '\0';
}

// Whether two NUL-terminated texts are equal.
inline bool EqualIgnoringCase(const char* text, const char* other) {
    DWORD length = 0;
    while (text[length] != '\0') ++length;
    return EqualIgnoringCase(text, length, other);
}

// Orders two NUL-terminated texts so that the equal ones by the rule above
// sort together: negative, zero or positive.
inline int CompareIgnoringCase(const char* text, const char* other) {
    for (;; ++text, ++other) {
        const int a = static_cast<unsigned char>(FoldCase(*text)), b = static_cast<unsigned char>(FoldCase(*other));
        if (a != b || a == 0) return a - b;
    }
}

}  // namespace names
