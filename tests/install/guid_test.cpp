// ParseGuidString on its own: the registry text form of a class GUID, and
// malformed texts that end right before inaccessible memory, so that a read
// past the text's NUL faults.
#include "install/guid.h"

#include <cstring>

#include "qvtest.h"

namespace {

struct GuidCase {
    const char* text;
    GUID expected;
};

const GUID kWorked = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

const GuidCase kCases[] = {
    {"{12345678-9ABC-DEF0-0123-456789ABCDEF}", kWorked},
    {"{12345678-9abc-def0-0123-456789abcdef}", kWorked},
    {"{12345678-9ABC-DEF0-0123-456789ABCDEF}trailing", kWorked},
    {"{12345678--9ABC-DEF0-0123-456789ABCDEF}", kWorked},  // a run of hyphens is one cut
    {"{12345678-9ABC-DEF0-0123-456789ABCDEF", kWorked},    // no closing brace
    {"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",
     {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}}},
    // Malformed texts: what the text holds is read, the rest is 0.
    {"", {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
    {"{", {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
    {"-----", {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
    {"{12345678", {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
    {"{12345678-9ABC", {0x12345678, 0x9ABC, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
    {"{12345678-9ABC-DEF0-0", {0x12345678, 0x9ABC, 0xDEF0, {0, 0, 0, 0, 0, 0, 0, 0}}},
    {"{12345678-9ABC-DEF0-012", {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x2, 0, 0, 0, 0, 0, 0}}},
    {"{12345678-9ABC-DEF0-0123-4567", {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0, 0, 0, 0}}},
    {"{12345678-9ABC-DEF0-0123-45678", {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x8, 0, 0, 0}}},
    {"{123456789ABC-DEF0-0123-456789ABCDEF}", {0xFFFFFFFF, 0xDEF0, 0x0123, {0x45, 0x67, 0, 0, 0, 0, 0, 0}}},
    {"{xyz-12345-  7-zz-1 2 3", {0, 0x2345, 0x7, {0, 0, 0x1, 0x2, 0x3, 0, 0, 0}}},
};

std::string Text(const GUID& g) {
    char text[64];
    wsprintfA(text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
              g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace

TEST_CASE("ParseGuidString reads the text form, and never past its NUL") {
    EdgeOfMemory edge;
    for (const auto& c : kCases) {
        CAPTURE(c.text);
        size_t size = std::strlen(c.text) + 1;
        char* text = edge.As<char>(size);  // the NUL is the last accessible byte
        std::memcpy(text, c.text, size);
        GUID guid;
        std::memset(&guid, 0xA5, sizeof(guid));
        CHECK(ParseGuidString(text, &guid) == TRUE);
        CHECK(Text(guid) == Text(c.expected));
        CHECK(std::strcmp(text, c.text) == 0);  // the caller's text is left as it was
    }
}
