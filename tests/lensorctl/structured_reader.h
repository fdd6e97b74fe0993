// Readers of lensorctl's JSON and CSV, strict enough that output a standard
// reader would refuse is refused here too: a JSON document (RFC 8259) and a
// CSV table (RFC 4180, CR-LF records). The tests read every field through
// them, never by searching the text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// Turns JSON and CSV text into values in memory and refuses input that breaks the grammar, giving
// the offset and the reason. Parse starts a recursive descent: Value picks a reader by the first
// character, and Array and Object call Value again one level deeper, sharing the text, one cursor
// and the first error. A JsonValue is a tagged tree whose type says which field holds the data.
// CSV takes two steps: ParseCsv checks that the rows have one width, and CsvRecords relies on that
// when it pairs fields with the header's names.
struct JsonValue {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
    bool boolean = false;
    double number = 0;
    std::string text;  // a string, as UTF-8
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in document order

    // The member `key` of an object; a null value when there is none.
    const JsonValue& operator[](const std::string& key) const {
        // Static, so the returned reference stays valid after the call. It has no members itself,
        // so a chain such as value["a"]["b"] ends in null when "a" is missing.
        static const JsonValue kNone;
        for (const auto& member : members)
            if (member.first == key) return member.second;
        return kNone;
    }
    // Tells a missing member from one whose value is null, which operator[] answers alike.
    bool Has(const std::string& key) const {
        for (const auto& member : members)
            if (member.first == key) return true;
        return false;
    }
    bool IsNull() const { return type == Type::kNull; }
};

class JsonReader {
public:
    // Parses the whole of `document`; false with the offset and reason.
    static bool Parse(const std::string& document, JsonValue* value, std::string* error) {
        JsonReader reader(document);
        // The comma expression skips trailing white space once a value was read, then demands the
        // end of the text: "1 " passes, "1 2" fails at offset 2. The caller passes a fresh
        // JsonValue, since nothing here clears an earlier one, and after a failure it may be
        // partly filled.
        if (!reader.Value(value, 0) || (reader.SkipSpace(), reader.at_ != document.size())) {
            if (reader.error_.empty()) reader.Fail("text after the document");
            *error = reader.error_;
            return false;
        }
        return true;
    }

private:
    // Keeps a reference, so the text has to outlive the reader; Parse's local reader meets that.
    explicit JsonReader(const std::string& text) : text_(text) {}

    // Keeps the first reason and always returns false, so a caller can write return Fail(...). An
    // outer Fail after an inner one changes nothing: a bad digit in a low surrogate is reported by
    // Hex4's reason, not by String's.
    bool Fail(const std::string& why) {
        if (error_.empty()) error_ = "at offset " + std::to_string(at_) + ": " + why;
        return false;
    }
    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
    }
    bool Literal(const char* word) {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return Fail("expected " + w);
        at_ += w.size();
        return true;
    }
    // The document is at depth 0 and a nested value one deeper, so the value at depth 65 is
    // refused; this bounds the recursion on the stack.
    bool Value(JsonValue* value, int depth) {
        if (depth > 64) return Fail("nested too deeply");
        SkipSpace();
        if (at_ >= text_.size()) return Fail("expected a value");
        const char c = text_[at_];
        if (c == '{') return Object(value, depth);
        if (c == '[') return Array(value, depth);
        if (c == '"') {
            value->type = JsonValue::Type::kString;
            return String(&value->text);
        }
        if (c == 't' || c == 'f') {
            value->type = JsonValue::Type::kBool;
            value->boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        // Leaves the type alone: a fresh JsonValue is already null.
        if (c == 'n') return Literal("null");
        // Whatever no other branch claims lands here, so a stray letter or a ] after a comma fails
        // as "expected a value".
        return Number(value);
    }
    // Walks the JSON grammar first and converts afterwards, because stod alone would also take
    // forms that JSON forbids, such as "+1", ".5" or "0x10".
    bool Number(JsonValue* value) {
        const size_t start = at_;
        auto digits = [&]() {
            size_t first = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ > first;
        };
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        // A leading zero ends the integer part. In "01" the number is 0 and the cursor stays on
        // the 1, which the caller then refuses.
        if (at_ < text_.size() && text_[at_] == '0') ++at_;
        else if (!digits()) return Fail("expected a value");
        if (at_ < text_.size() && text_[at_] == '.' && (++at_, !digits())) return Fail("a fraction without digits");
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return Fail("an exponent without digits");
        }
        value->type = JsonValue::Type::kNumber;
        value->number = std::stod(text_.substr(start, at_ - start));
        return true;
    }
    // Writes one to four bytes by the size of the code point: 0xE9 gives C3 A9, and 0x1F600 gives
    // F0 9F 98 80. Surrogates have been combined or refused by String before this.
    static void AppendUtf8(unsigned code, std::string* out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (code >> 18));
            *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // Reads four digits in either case and leaves the cursor behind them. The length is checked
    // first, so the loop needs no bounds test.
    bool Hex4(unsigned* code) {
        if (at_ + 4 > text_.size()) return Fail("a short \\u escape");
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return Fail("a \\u escape that is not hexadecimal");
            *code = *code * 16 + static_cast<unsigned>(digit);
        }
        return true;
    }
    bool String(std::string* out) {
        ++at_;  // the opening quote
        for (;;) {
            if (at_ >= text_.size()) return Fail("a string without its closing quote");
            // Unsigned, because a UTF-8 byte such as 0xC3 in a signed char would be negative and
            // fail the control character test below.
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return Fail("a control character inside a string");
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (at_ >= text_.size()) return Fail("a string ending in a backslash");
            const char e = text_[at_++];
            switch (e) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                if (!Hex4(&code)) return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    unsigned low = 0;
                    if (text_.compare(at_, 2, "\\u") != 0 || (at_ += 2, !Hex4(&low)) || low < 0xDC00 || low >= 0xE000)
                        return Fail("a high surrogate without its low one");
                    // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return Fail("a low surrogate alone");
                }
                AppendUtf8(code, out);
                break;
            }
            default: return Fail(std::string("an unknown escape \\") + e);
            }
        }
    }
    bool Array(JsonValue* value, int depth) {
        value->type = JsonValue::Type::kArray;
        ++at_;
        SkipSpace();
        // The empty array is settled before the loop, so within it a value must follow, and "[1,]"
        // is refused.
        if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
        for (;;) {
            value->items.emplace_back();
            // The pointer into items holds because the recursion adds to the new item's own lists,
            // never to this one.
            if (!Value(&value->items.back(), depth + 1)) return false;
            SkipSpace();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
            return Fail("expected , or ]");
        }
    }
    bool Object(JsonValue* value, int depth) {
        value->type = JsonValue::Type::kObject;
        ++at_;
        SkipSpace();
        if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
        for (;;) {
            SkipSpace();
            if (at_ >= text_.size() || text_[at_] != '"') return Fail("expected a member name");
            std::string key;
            if (!String(&key)) return false;
            // Checked before the value is read, so a repeated name is an error and neither value
            // silently wins.
            if (value->Has(key)) return Fail("the member \"" + key + "\" twice");
            SkipSpace();
            if (at_ >= text_.size() || text_[at_] != ':') return Fail("expected :");
            ++at_;
            value->members.emplace_back(key, JsonValue());
            if (!Value(&value->members.back().second, depth + 1)) return false;
            SkipSpace();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
            return Fail("expected , or }");
        }
    }

    const std::string& text_;
    size_t at_ = 0;
    std::string error_;
};

// A CSV table whose records end with CR-LF; quoted fields may hold commas,
// doubled quotes and line breaks. False with the reason for anything else
// (a bare quote inside a field, an LF without its CR, records of different
// widths, a last record without its CR-LF).
inline bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>* rows, std::string* error) {
    // The cursor that fail reports. Rows are appended to what the caller passes, so rows must
    // start empty for the first record to count as the header.
    size_t at = 0;
    auto fail = [&](const std::string& why) {
        *error = "at offset " + std::to_string(at) + ": " + why;
        return false;
    };
    while (at < text.size()) {
        std::vector<std::string> row;
        for (;;) {
            std::string field;
            if (at < text.size() && text[at] == '"') {
                // A doubled quote adds one quote and skips both characters, so "a""b" in quotes
                // reads as a"b. On the closing quote the break leaves the cursor just behind it,
                // where a comma or CR-LF must follow.
                for (++at;; ++at) {
                    if (at >= text.size()) return fail("a quoted field without its closing quote");
                    if (text[at] != '"') {
                        field += text[at];
                    } else if (at + 1 < text.size() && text[at + 1] == '"') {
                        field += '"';
                        ++at;
                    } else {
                        ++at;
                        break;
                    }
                }
            } else {
                while (at < text.size() && text[at] != ',' && text[at] != '\r' && text[at] != '\n') {
                    if (text[at] == '"') return fail("a quote inside an unquoted field");
                    field += text[at++];
                }
            }
            // An empty field counts too: "a," and CR-LF make two fields, and a blank line makes a
            // record of one.
            row.push_back(field);
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (text.compare(at, 2, "\r\n") != 0) return fail("a record that does not end with CR-LF");
            at += 2;
            break;
        }
        if (!rows->empty() && row.size() != rows->front().size()) return fail("a record of another width than the header");
        rows->push_back(row);
    }
    if (rows->empty()) return fail("no header");
    return true;
}

// The records of a CSV table as maps from the header's names.
inline std::vector<std::map<std::string, std::string>> CsvRecords(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::map<std::string, std::string>> records;
    // Starts after the header; no rows, or a header alone, give no records. If a name occurs twice
    // in the header, the rightmost field is kept.
    for (size_t r = 1; r < rows.size(); ++r) {
        std::map<std::string, std::string> record;
        for (size_t c = 0; c < rows[r].size(); ++c) record[rows[0][c]] = rows[r][c];
        records.push_back(record);
    }
    return records;
}
