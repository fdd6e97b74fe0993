/*
 * Turns JSON text into a tree of JsonValue by recursive descent, and looks members up in that
 * tree. Parse clears the caller's value and hands it to a JsonParser, which moves one shared
 * position, at_, forward through the text and writes straight into the values' private fields.
 * Value picks the reader by the next character, and Object and Array call it again for what they
 * hold. The first false passes up through every level and ends the reading, leaving in the
 * caller's value whatever was stored before it.
 */
#include "json_value.h"

#include <windows.h>

#include <cstdlib>

class JsonParser {
public:
    explicit JsonParser(const std::string& text) : text_(text) {}

    bool Document(JsonValue* value) {
        if (!Value(value, 0)) return false;
        Space();
        // Anything but white space after the one top-level value makes the whole text fail.
        return at_ == text_.size();
    }

private:
    // Deeper than this is not what lensorctl writes.
    static constexpr int kMaxDepth = 32;

    void Space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
            ++at_;
    }
    bool Take(char c) {
        Space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool Word(const char* word) {
        size_t length = std::char_traits<char>::length(word);
        if (text_.compare(at_, length, word) != 0) return false;
        at_ += length;
        return true;
    }

    bool Value(JsonValue* value, int depth) {
        // The outermost value has depth 0, so 33 arrays can stand inside each other and a 34th
        // fails; this bounds the recursion on the stack.
        if (depth > kMaxDepth) return false;
        Space();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') return Object(value, depth);
        if (c == '[') return Array(value, depth);
        if (c == '"') {
            value->kind_ = JsonValue::Kind::kString;
            return String(&value->text_);
        }
        if (Word("true") || Word("false")) {
            value->kind_ = JsonValue::Kind::kBool;
            // Word has already moved past the literal, so its last two letters tell which it was:
            // "ue" for true, "se" for false.
            value->boolean_ = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
            return true;
        }
        // The kind needs no setting: each value arrives here freshly made, and kNull is its
        // default.
        if (Word("null")) return true;
        return Number(value);
    }

    bool Object(JsonValue* value, int depth) {
        value->kind_ = JsonValue::Kind::kObject;
        ++at_;
        if (Take('}')) return true;
        do {
            std::pair<std::string, JsonValue> member;
            Space();
            // String skips the opening quote unchecked, so the quote must be tested first. After a
            // trailing comma, as in {"a":1,}, the brace found here fails the object.
            if (at_ >= text_.size() || text_[at_] != '"' || !String(&member.first) || !Take(':') ||
                !Value(&member.second, depth + 1))
                return false;
            value->members_.push_back(std::move(member));
        } while (Take(','));
        return Take('}');
    }

    bool Array(JsonValue* value, int depth) {
        value->kind_ = JsonValue::Kind::kArray;
        ++at_;
        if (Take(']')) return true;
        do {
            JsonValue item;
            if (!Value(&item, depth + 1)) return false;
            value->items_.push_back(std::move(item));
        } while (Take(','));
        return Take(']');
    }

    bool Number(JsonValue* value) {
        const char* start = text_.c_str() + at_;
        char* end = nullptr;
        value->number_ = std::strtod(start, &end);
        // Number gets whatever no other branch took, so a stray character such as the ] in [1,] is
        // refused here, where strtod consumes nothing.
        if (end == start) return false;
        value->kind_ = JsonValue::Kind::kNumber;
        at_ += static_cast<size_t>(end - start);
        return true;
    }

    // A string at `at_` (its opening quote). lensorctl writes every
    // character beyond ASCII as \uXXXX, a UTF-16 code unit of the ANSI
    // code page's character: it goes back to that code page here.
    bool String(std::string* out) {
        ++at_;
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            c = text_[at_++];
            switch (c) {
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'r': *out += '\r'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'u': {
                if (at_ + 4 > text_.size()) return false;
                const std::string hex = text_.substr(at_, 4);
                char* end = nullptr;
                const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
                // All four characters must be hex digits: for 12G4 the conversion stops at G and
                // the string fails.
                if (end != hex.c_str() + 4) return false;
                at_ += 4;
                *out += Ansi(static_cast<wchar_t>(code));
                break;
            }
            default: *out += c; break;  // \" \\ \/
            }
        }
        return false;
    }

    static std::string Ansi(wchar_t unit) {
        if (unit < 0x80) return std::string(1, static_cast<char>(unit));
        char bytes[8] = {};
        // One UTF-16 unit can become more than one byte in a double-byte code page, hence the
        // buffer and the returned length.
        const int length = WideCharToMultiByte(CP_ACP, 0, &unit, 1, bytes, sizeof(bytes), nullptr, nullptr);
        return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string("?");
    }

    const std::string& text_;
    size_t at_ = 0;
};

bool JsonValue::Parse(const std::string& text, JsonValue* value) {
    *value = JsonValue();
    return JsonParser(text).Document(value);
}

namespace {

// Outlives every lookup, so operator[] can return a reference to it, and a chained lookup through
// a missing member ends in null again.
const JsonValue kNone;

}  // namespace

const JsonValue& JsonValue::operator[](const char* name) const {
    // Members keep the order of the text, so of two with the same name the first is found.
    for (const auto& member : members_)
        if (member.first == name) return member.second;
    return kNone;
}
