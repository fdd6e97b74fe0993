// Setup class identifiers read from their registry text form.
#include "install/guid.h"

#include "manager/owners.h"

namespace {

constexpr int kParts = 5;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Leading white space is skipped, then hexadecimal digits are read up to the
// first other character; no digit reads as 0, a value beyond 32 bits as
// 0xFFFFFFFF. Stops at the text's NUL.
DWORD ReadHex(const char* text) {
    while (IsSpace(*text)) ++text;
    DWORD value = 0;
    bool saturated = false;
    for (int digit; (digit = HexDigit(*text)) >= 0; ++text) {
        if (value > 0x0FFFFFFF) saturated = true;
        value = (value << 4) | static_cast<DWORD>(digit);
    }
    return saturated ? 0xFFFFFFFF : value;
}

// The `pair`th pair of characters of `part`, read as one number; a pair
// that the part is too short to hold reads as far as the part goes.
BYTE ReadPair(const char* part, int pair) {
    for (int i = 0; i < 2 * pair && *part; ++i) ++part;
    char digits[3] = {};
    for (int i = 0; i < 2 && part[i]; ++i) digits[i] = part[i];
    return static_cast<BYTE>(ReadHex(digits));
}

// Cuts `copy` at its hyphens (a run of hyphens is one cut) into up to five
// parts; the parts it does not hold are empty.
void CutIntoParts(char* copy, const char* parts[kParts]) {
    char* position = copy;
    for (int i = 0; i < kParts; ++i) {
        while (*position == '-') ++position;
        parts[i] = position;
        while (*position && *position != '-') ++position;
        if (*position == '-') *position++ = '\0';
    }
}

}  // namespace

BOOL ParseGuidString(const char* text, GUID* guid) {
    int length = lstrlenA(text);
    HeapBlock copy(static_cast<SIZE_T>(length) + 1);
    if (!copy) return FALSE;
    char* working = copy.as<char>();
    for (int i = 0; i <= length; ++i) working[i] = text[i];

    const char* parts[kParts];
    CutIntoParts(working, parts);
    // The first part opens with the brace.
    guid->Data1 = ReadHex(parts[0][0] ? parts[0] + 1 : parts[0]);
    guid->Data2 = static_cast<WORD>(ReadHex(parts[1]));
    guid->Data3 = static_cast<WORD>(ReadHex(parts[2]));
    guid->Data4[0] = ReadPair(parts[3], 0);
    guid->Data4[1] = ReadPair(parts[3], 1);
    // What follows the twelfth digit of the last part (the closing brace) is
    // not read.
    for (int pair = 0; pair < 6; ++pair) guid->Data4[2 + pair] = ReadPair(parts[4], pair);
    return TRUE;
}
