// A small reader of JSON text, for what lensorctl writes with --format json:
// objects, arrays, strings, numbers, true, false and null. Built without
// exceptions: a text that is not JSON reads as false.
#pragma once

#include <string>
#include <utility>
#include <vector>

class JsonValue {
public:
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

    // Reads the whole of `text` into `value`; false when it is not JSON.
    static bool Parse(const std::string& text, JsonValue* value);

    Kind kind() const { return kind_; }
    // The member `name` of an object; a null value when there is none.
    const JsonValue& operator[](const char* name) const;
    // The items of an array (empty for anything else).
    const std::vector<JsonValue>& items() const { return items_; }
    // A string's text, or empty for anything else.
    const std::string& text() const { return text_; }
    double number() const { return number_; }
    bool boolean() const { return boolean_; }

private:
    friend class JsonParser;
    Kind kind_ = Kind::kNull;
    bool boolean_ = false;
    double number_ = 0;
    std::string text_;
    std::vector<JsonValue> items_;
    std::vector<std::pair<std::string, JsonValue>> members_;
};
