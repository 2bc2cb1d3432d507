/*
 * Builds JSON text by appending to one string, and turns raw bytes and Unix times into text that
 * fits in it. Everything the writer emits as a value or key first passes through beforeValue,
 * which settles the comma from the state left by earlier calls. Strings and keys then go through
 * appendJsonString, which decodes with sequenceAt and reports whether the bytes survived
 * unchanged; name uses that answer to add a hex copy. The writer does not check structure: callers
 * must pair each begin with its end and put a key before each value in an object.
 */
#include "all/json.hpp"

#include <array>
#include <charconv>

#include "report/hex.hpp"

namespace ifpeer {

namespace {

// The length of the UTF-8 sequence that begins at bytes[at] and its code point, or 0 when the
// byte there begins no valid sequence.
std::size_t sequenceAt(std::string_view bytes, std::size_t at, char32_t& codePoint) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    char32_t least = 0;  // the smallest code point of that length: below it, an overlong form
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    if ((lead & 0xe0U) == 0xc0) {
        length = 2;
        least = 0x80;
        codePoint = lead & 0x1fU;
    } else if ((lead & 0xf0U) == 0xe0) {
        length = 3;
        least = 0x800;
        codePoint = lead & 0x0fU;
    } else if ((lead & 0xf8U) == 0xf0) {
        length = 4;
        least = 0x10000;
        codePoint = lead & 0x07U;
    } else {
        return 0;  // a continuation byte, or a lead of 5 bytes or more
    }
    // Needs at < bytes.size(), or the unsigned subtraction would wrap and let a read pass the end.
    if (bytes.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[at + i]);
        if ((next & 0xc0U) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: for c3 a9 the lead leaves 3, and 3 * 64 + 0x29
        // gives U+00E9.
        codePoint = (codePoint << 6U) | (next & 0x3fU);
    }
    // The masks above let some bad leads through, so the decoded value is judged here: c0 af gives
    // 0x2f, below 0x80, and f4 90 80 80 gives 0x110000.
    if (codePoint < least || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
        return 0;
    }
    return length;
}

// What a terminal or a JavaScript string would read as a control, beside what JSON must escape.
bool escaped(char32_t codePoint) {
    return codePoint < 0x20 || codePoint == '"' || codePoint == '\\' ||
           (codePoint >= 0x7f && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029;
}

void appendEscape(std::string& out, char32_t codePoint) {
    switch (codePoint) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    out += "\\u";
    appendHexByte(out, static_cast<unsigned char>(codePoint >> 8U));
    appendHexByte(out, static_cast<unsigned char>(codePoint & 0xffU));
}

constexpr std::string_view replacementCharacter = "\xef\xbf\xbd";  // U+FFFD

template <typename Number>
void appendNumber(std::string& out, Number value) {
    std::array<char, 24> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    static_cast<void>(error);  // 24 characters hold every 64-bit value
    out.append(digits.data(), end);
}

// Appends value in decimal with at least width digits.
void appendPadded(std::string& out, std::int64_t value, std::size_t width) {
    // Needs value >= 0: the zeros go in front of the whole text, so -5 at width 4 would become
    // "00-5".
    std::string digits = std::to_string(value);
    if (digits.size() < width) {
        out.append(width - digits.size(), '0');
    }
    out += digits;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    char32_t codePoint = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequenceAt(bytes, at, codePoint);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string hexBytes(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        appendHexByte(text, static_cast<unsigned char>(c));
    }
    return text;
}

// Returns false only if an invalid byte was replaced; an escape loses nothing and still counts as
// exact. For the bytes 61 ff 62 it appends "a", U+FFFD and "b" in quotes and returns false.
bool appendJsonString(std::string& out, std::string_view bytes) {
    out += '"';
    bool exact = true;
    std::size_t plain = 0;  // the start of the bytes that go in as they are, not yet appended
    char32_t codePoint = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        // Printable ASCII, the bulk of every name, needs neither decoding nor an escape.
        if (const auto c = static_cast<unsigned char>(bytes[at]);
            c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        const std::size_t length = sequenceAt(bytes, at, codePoint);
        if (length != 0 && !escaped(codePoint)) {
            at += length;
            continue;
        }
        // The pending run must go out before the escape or replacement to keep the order.
        out.append(bytes.substr(plain, at - plain));
        if (length == 0) {
            out += replacementCharacter;
            exact = false;
            at += 1;  // each invalid byte on its own
        } else {
            appendEscape(out, codePoint);
            at += length;
        }
        plain = at;
    }
    out.append(bytes.substr(plain));
    out += '"';
    return exact;
}

std::optional<std::string> formatUtcTime(std::int64_t seconds) {
    constexpr std::int64_t secondsPerDay = 86'400;
    constexpr std::int64_t earliest = -62'167'219'200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t latest = 253'402'300'799;    // 9999-12-31T23:59:59Z
    // Besides keeping the year to four digits, this bound keeps the day arithmetic below far from
    // overflow.
    if (seconds < earliest || seconds > latest) {
        return std::nullopt;
    }
    std::int64_t days = seconds / secondsPerDay;
    std::int64_t ofDay = seconds % secondsPerDay;
    // Division truncates toward zero, so -1 second gives day 0 and -1 of day; this makes it day -1
    // and 86399, which is 1969-12-31T23:59:59Z.
    if (ofDay < 0) {
        ofDay += secondsPerDay;
        days -= 1;
    }
    // The civil date of a day count in the proleptic Gregorian calendar, counted in eras of
    // 400 years from 0000-03-01, so that the leap day ends each year.
    const std::int64_t fromMarch = days + 719'468;
    // Rounds down for negative counts too, which occur in January and February of year 0: -60
    // gives era -1, not 0.
    const std::int64_t era = (fromMarch >= 0 ? fromMarch : fromMarch - 146'096) / 146'097;
    const std::int64_t dayOfEra = fromMarch - era * 146'097;
    // Takes the leap days out before dividing by 365. For 1970-01-01, fromMarch is 719468, era 4
    // and dayOfEra 135080; (135080 - 92 + 3 - 0) / 365 gives 369.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March span 153 days. Day 306 of the year gives month 10 and day 1, which is
    // January 1.
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    // January and February close a year that began the March before, hence the 1: 369 + 1600 + 1 =
    // 1970.
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    std::string text;
    text.reserve(sizeof "0000-00-00T00:00:00Z" - 1);
    appendPadded(text, year, 4);
    text += '-';
    appendPadded(text, month, 2);
    text += '-';
    appendPadded(text, day, 2);
    text += 'T';
    appendPadded(text, ofDay / 3'600, 2);
    text += ':';
    appendPadded(text, ofDay / 60 % 60, 2);
    text += ':';
    appendPadded(text, ofDay % 60, 2);
    text += 'Z';
    return text;
}

// After a key the comma is already written, so only the flag is cleared. Otherwise the innermost
// open container decides: no comma before its first entry, one before each later entry. Outside
// any container nothing separates values.
void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!empty_.empty()) {
        if (!empty_.back()) {
            text_ += ',';
        }
        empty_.back() = false;
    }
}

void JsonWriter::open(char bracket) {
    beforeValue();
    text_ += bracket;
    // Pushed after beforeValue, so that the comma is judged by the enclosing container and not by
    // this new one.
    empty_.push_back(true);
}

void JsonWriter::close(char bracket) {
    text_ += bracket;
    empty_.pop_back();
}

void JsonWriter::beginObject() {
    open('{');
}

void JsonWriter::endObject() {
    close('}');
}

void JsonWriter::beginArray() {
    open('[');
}

void JsonWriter::endArray() {
    close(']');
}

// The key takes the comma for its whole pair, and afterKey_ keeps the value from adding another.
void JsonWriter::key(std::string_view name) {
    beforeValue();
    appendJsonString(text_, name);
    text_ += ':';
    afterKey_ = true;
}

// Invalid bytes become U+FFFD without notice here; name is the call that also keeps the exact
// bytes.
void JsonWriter::string(std::string_view bytes) {
    beforeValue();
    appendJsonString(text_, bytes);
}

void JsonWriter::integer(std::int64_t value) {
    beforeValue();
    appendNumber(text_, value);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
    beforeValue();
    appendNumber(text_, value);
}

void JsonWriter::boolean(bool value) {
    beforeValue();
    text_ += value ? "true" : "false";
}

void JsonWriter::null() {
    beforeValue();
    text_ += "null";
}

// Must be called inside an object, since it writes one member or two. With key "dev" and bytes 61
// ff, a second member "dev_hex" holds the hex of both bytes, so the original can be recovered.
void JsonWriter::name(std::string_view key, std::string_view bytes) {
    this->key(key);
    beforeValue();
    if (!appendJsonString(text_, bytes)) {
        std::string hexKey(key);
        hexKey += "_hex";
        this->key(hexKey);
        string(hexBytes(bytes));
    }
}

}  // namespace ifpeer
