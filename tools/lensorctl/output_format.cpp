#include "lensorctl/output_format.h"

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace {

// ANSI text as UTF-16 code units; each byte that the code page cannot map
// becomes the code page's default character.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return std::wstring(text.begin(), text.end());
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

// Encoded here rather than by WideCharToMultiByte, which knows no UTF-8 on
// Windows 95.
void AppendUtf8(unsigned code, std::string* out) {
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

bool NeedsQuotes(const std::string& field) {
    if (field.empty()) return false;
    if (field.front() == ' ' || field.front() == '\t' || field.back() == ' ' || field.back() == '\t') return true;
    return field.find_first_of(",\"\r\n") != std::string::npos;
}

}  // namespace

bool TakeFormat(const std::string& command, std::vector<std::string>* args, OutputFormat* format, const char* allowed,
                std::string* error) {
    *format = OutputFormat::kText;
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] != "--format") continue;
        if (i + 1 == args->size()) {
            *error = command + ": --format needs one of " + allowed;
            return false;
        }
        const std::string value = (*args)[i + 1];
        const bool known = (value == "text" || value == "json" || value == "csv") &&
                           std::string(allowed).find(value) != std::string::npos;
        if (!known) {
            *error = command + ": --format '" + value + "' is not one of " + allowed;
            return false;
        }
        *format = value == "json" ? OutputFormat::kJson : value == "csv" ? OutputFormat::kCsv : OutputFormat::kText;
        args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
        for (const std::string& rest : *args)
            if (rest == "--format") {
                *error = command + ": --format is given twice";
                return false;
            }
        return true;
    }
    return true;
}

void WriteOutput(const std::string& bytes) {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

std::string AnsiToUtf8(const std::string& text) {
    std::string out;
    const std::wstring wide = Wide(text);
    for (size_t i = 0; i < wide.size(); ++i) {
        unsigned code = static_cast<unsigned short>(wide[i]);
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < wide.size()) {
            unsigned low = static_cast<unsigned short>(wide[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(code, &out);
    }
    return out;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    char escape[8];
    for (wchar_t c : Wide(text)) {
        const unsigned code = static_cast<unsigned short>(c);
        switch (code) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (code >= 0x20 && code < 0x7F) {
                out += static_cast<char>(code);
            } else {
                wsprintfA(escape, "\\u%04x", code);
                out += escape;
            }
        }
    }
    return out + "\"";
}

void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    if (!levels_.back().empty) out_ += ",";
    levels_.back().empty = false;
    out_ += "\n" + std::string(levels_.size() * 2, ' ');
}

void JsonWriter::Open(char bracket, char closer) {
    BeforeValue();
    out_ += bracket;
    levels_.push_back(Level{closer, true});
}

JsonWriter& JsonWriter::Object() {
    Open('{', '}');
    return *this;
}

JsonWriter& JsonWriter::Array() {
    Open('[', ']');
    return *this;
}

JsonWriter& JsonWriter::End() {
    const Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty) out_ += "\n" + std::string(levels_.size() * 2, ' ');
    out_ += level.closer;
    return *this;
}

JsonWriter& JsonWriter::Key(const char* name) {
    BeforeValue();
    out_ += JsonString(name) + ": ";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(const std::string& text) {
    BeforeValue();
    out_ += JsonString(text);
    return *this;
}

JsonWriter& JsonWriter::Number(unsigned long long value) {
    BeforeValue();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::OptionalField(const char* name, bool present, const std::string& text) {
    Key(name);
    return present ? String(text) : Null();
}

void CsvWriter::Row(const std::vector<std::string>& fields) {
    for (size_t i = 0; i < width_; ++i) {
        if (i) out_ += ",";
        const std::string field = i < fields.size() ? AnsiToUtf8(fields[i]) : std::string();
        if (!NeedsQuotes(field)) {
            out_ += field;
            continue;
        }
        out_ += "\"";
        for (char c : field) out_ += c == '"' ? "\"\"" : std::string(1, c);
        out_ += "\"";
    }
    out_ += "\r\n";
}
