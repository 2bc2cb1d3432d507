#pragma once

// A strict JSON parser for the tests and the fuzzers, written apart from the product's writer so
// that it can check it: the grammar of RFC 8259 and nothing more. It refuses what lenient parsers
// let through: a trailing comma, a leading zero, an escape JSON does not have, a \u escape of a
// lone surrogate, a control byte or a byte that is not UTF-8 inside a string, a key given twice
// in one object, anything but white space after the value, and nesting deeper than 256.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/result.hpp"

namespace ifpeer::test {

struct JsonValue {
    enum class Type { null, boolean, number, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    std::string text;               // a string's UTF-8, or a number as written
    std::vector<JsonValue> items;   // an array's values; an object's values, beside keys
    std::vector<std::string> keys;  // an object's keys in document order

    // An object's value for key, or nullptr (also when this is no object).
    const JsonValue* find(std::string_view key) const;
    // An object's value for key; a null value when there is none.
    const JsonValue& operator[](std::string_view key) const;
    // A number that is an integer in the range of int64, written without fraction or exponent.
    std::optional<std::int64_t> integer() const;
    bool isNull() const { return type == Type::null; }
};

Result<JsonValue> parseJson(std::string_view text);

}  // namespace ifpeer::test
