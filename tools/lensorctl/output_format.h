// lensorctl's machine-readable output: JSON and CSV for scripts that collect
// camera health from many machines.
//
// Text from the registry and from Windows is in the ANSI code page. JSON is
// written as pure ASCII: every other character is a \uXXXX escape of its
// UTF-16 code unit (a pair for one outside the basic plane), so it reads the
// same whatever code page the reader's console has. CSV is written as UTF-8
// without a byte-order mark, records end with CR-LF, and a field that holds a
// comma, a quote, a line break or white space at an end is quoted, its quotes
// doubled.
#pragma once

#include <string>
#include <vector>

enum class OutputFormat { kText, kJson, kCsv };

// Takes `--format text|json|csv` out of `args`. False with a message for
// lensorctl's usage error when the value is missing or not one of `allowed`
// (e.g. "text, json").
bool TakeFormat(const std::string& command, std::vector<std::string>* args, OutputFormat* format, const char* allowed,
                std::string* error);

// The output is bytes from here on: no CR is added before an LF.
void WriteOutput(const std::string& bytes);

// Builds one JSON document, indented two spaces a level. Keys are ASCII;
// strings are ANSI text.
class JsonWriter {
public:
    JsonWriter& Object();
    JsonWriter& Array();
    JsonWriter& End();
    JsonWriter& Key(const char* name);
    JsonWriter& String(const std::string& text);
    JsonWriter& Number(unsigned long long value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    JsonWriter& Field(const char* name, const std::string& text) { return Key(name).String(text); }
    JsonWriter& Field(const char* name, const char* text) { return Key(name).String(text); }
    JsonWriter& Field(const char* name, unsigned long long value) { return Key(name).Number(value); }
    JsonWriter& Field(const char* name, unsigned long value) { return Key(name).Number(value); }
    JsonWriter& Field(const char* name, unsigned value) { return Key(name).Number(value); }
    JsonWriter& Field(const char* name, int value) { return Key(name).Number(static_cast<unsigned long long>(value)); }
    JsonWriter& Field(const char* name, bool value) { return Key(name).Bool(value); }
    // A string, or null when `present` is false.
    JsonWriter& OptionalField(const char* name, bool present, const std::string& text);

    // The document with its final line break; every object and array ended.
    std::string Text() const { return out_ + "\n"; }

private:
    struct Level {
        char closer;
        bool empty;  // nothing written in it yet
    };
    void BeforeValue();
    void Open(char bracket, char closer);

    std::string out_;
    std::vector<Level> levels_;  // the objects and arrays still open
    bool afterKey_ = false;
};

// The JSON string literal of ANSI text, quotes included.
std::string JsonString(const std::string& text);

// Builds a CSV table: a header and then records of the same width.
class CsvWriter {
public:
    explicit CsvWriter(const std::vector<std::string>& header) : width_(header.size()) { Row(header); }
    // One record; ANSI text, written as UTF-8.
    void Row(const std::vector<std::string>& fields);
    const std::string& Text() const { return out_; }

private:
    size_t width_;
    std::string out_;
};

// ANSI text as UTF-8.
std::string AnsiToUtf8(const std::string& text);
