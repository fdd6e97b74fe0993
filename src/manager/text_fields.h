// The fixed-size text fields of the caller's blocks and of the library's own
// records. A field is read only up to its own end: a block that holds no NUL
// in a field is refused, never read past it.
#pragma once

#include <stddef.h>

namespace fields {

// The length of the text in a field of `size` bytes, or `size` when the field
// holds no NUL.
inline size_t FieldLength(const char* field, size_t size) {
    size_t length = 0;
    while (length < size && field[length] != '\0') ++length;
    return length;
}

// True when the field holds a NUL somewhere, an empty text included.
inline bool IsTerminated(const char* field, size_t size) { return FieldLength(field, size) < size; }

// True when the text names one key: 1 to size - 1 characters before a NUL
// and no backslash. An empty name would address the parent key itself, and a
// backslash a key below another one.
inline bool IsKeyName(const char* field, size_t size) {
    const size_t length = FieldLength(field, size);
    if (length == 0 || length == size) return false;
    for (size_t i = 0; i < length; ++i)
        if (field[i] == '\\') return false;
    return true;
}

}  // namespace fields
