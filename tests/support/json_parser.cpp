/*
 * A strict recursive-descent JSON parser that builds a tree of JsonValue, with the lookups on that
 * tree. parseJson runs one Parser over the text; parseValue picks a parse function by the first
 * byte, and arrays and objects call back into it for their contents. These functions share the
 * cursor at_, and a failure travels up as false while error_ keeps the message. Strings come out
 * as UTF-8 with their escapes decoded; numbers stay text until integer() converts them.
 */
#include "support/json_parser.hpp"

#include <charconv>
#include <cstddef>

namespace ifpeer::test {

namespace {

// Bounds the recursion, and with it the stack a hostile or random input can use. The outermost
// array or object has depth 1, so 256 nested brackets parse and the 257th fails; scalars add no
// depth.
constexpr int maximumDepth = 256;

// The well-formed byte sequences of UTF-8 (the Unicode standard's table 3-7): a lead byte range
// and the range of each byte after it.
struct Utf8Form {
    unsigned char leadLow, leadHigh;
    int trailing;
    unsigned char secondLow, secondHigh;  // the second byte's range; later ones are 80..BF
};
// The narrowed second bytes do the strict work: after e0 and f0 they shut out overlong forms,
// after ed the surrogates, after f4 anything above U+10FFFF. Leads c0, c1 and f5 to ff match no
// row at all.
constexpr Utf8Form utf8Forms[] = {
    {0xc2, 0xdf, 1, 0x80, 0xbf}, {0xe0, 0xe0, 2, 0xa0, 0xbf}, {0xe1, 0xec, 2, 0x80, 0xbf},
    {0xed, 0xed, 2, 0x80, 0x9f}, {0xee, 0xef, 2, 0x80, 0xbf}, {0xf0, 0xf0, 3, 0x90, 0xbf},
    {0xf1, 0xf3, 3, 0x80, 0xbf}, {0xf4, 0xf4, 3, 0x80, 0x8f},
};

// Good for one document: neither the cursor nor the error is ever reset. Each parse function
// starts at the first byte of its piece and, on success, leaves the cursor just past it.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Exactly one value may stand in the text, with white space around it. For "1 2" the cursor
    // stops at the 2 and the error is "at byte 2: text after the value"; offsets count from 0.
    Result<JsonValue> document() {
        JsonValue value;
        skipSpace();
        if (!parseValue(value, 0)) {
            return failure(error_);
        }
        skipSpace();
        if (at_ != text_.size()) {
            return failure(where() + "text after the value");
        }
        return value;
    }

  private:
    std::string where() const { return "at byte " + std::to_string(at_) + ": "; }

    // Returns false so that a caller can report and leave in one statement. The first message
    // stays, since it was made where the cursor stood at the fault.
    bool fail(std::string_view what) {
        if (error_.empty()) {
            error_ = where() + std::string(what);
        }
        return false;
    }

    bool atEnd() const { return at_ >= text_.size(); }
    // Call only when atEnd() is false. The cast keeps bytes from 0x80 up positive where char is
    // signed, which the range comparisons rely on.
    unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }

    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }

    // Checks the word alone, not what follows: "truex" passes here and then fails in the caller,
    // which finds an x where it wants a comma, a bracket or the end.
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return fail("not a value");
        }
        at_ += word.size();
        return true;
    }

    // Expects a newly made value, as parseString appends to its text. After a failure the value
    // may be half filled; document() then returns the error and drops the tree.
    bool parseValue(JsonValue& value, int depth) {
        if (atEnd()) {
            return fail("a value is missing");
        }
        switch (peek()) {
            case '{':
                return parseObject(value, depth + 1);
            case '[':
                return parseArray(value, depth + 1);
            case '"':
                value.type = JsonValue::Type::string;
                return parseString(value.text);
            case 't':
                value.type = JsonValue::Type::boolean;
                value.boolean = true;
                return literal("true");
            case 'f':
                value.type = JsonValue::Type::boolean;
                return literal("false");
            case 'n':
                value.type = JsonValue::Type::null;
                return literal("null");
            // Any other byte lands here, and parseNumber turns away what cannot start a number.
            // That is also how "[1,]" fails: the ']' after the comma is "not a value" at byte 3.
            default:
                value.type = JsonValue::Type::number;
                return parseNumber(value.text);
        }
    }

    bool digits() {
        const std::size_t from = at_;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            ++at_;
        }
        return at_ > from;
    }

    // Keeps the spelling, so "1e5" and "-0" stay as written and no number is too large at this
    // stage.
    bool parseNumber(std::string& out) {
        const std::size_t from = at_;
        if (!atEnd() && peek() == '-') {
            ++at_;
        }
        if (atEnd() || peek() < '0' || peek() > '9') {
            return fail("not a value");
        }
        // A leading zero must be the whole integer part: "0.5" goes on to the fraction, "01"
        // fails.
        if (peek() == '0') {
            ++at_;
            if (!atEnd() && peek() >= '0' && peek() <= '9') {
                return fail("a number with a leading zero");
            }
        } else {
            // The result can be ignored, as the check above already saw a first digit.
            digits();
        }
        if (!atEnd() && peek() == '.') {
            ++at_;
            if (!digits()) {
                return fail("no digit after the decimal point");
            }
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) {
                ++at_;
            }
            if (!digits()) {
                return fail("no digit in the exponent");
            }
        }
        out.assign(text_.substr(from, at_ - from));
        return true;
    }

    // Reads exactly four digits, in either case: "0041" gives 0x41. The subtraction cannot wrap,
    // because the cursor never passes the end of the text.
    bool hexQuad(std::uint32_t& value) {
        if (text_.size() - at_ < 4) {
            return fail("a \\u escape cut short");
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = peek();
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10U;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10U;
            } else {
                return fail("a \\u escape with a character that is no hex digit");
            }
            value = value * 16 + digit;
            ++at_;
        }
        return true;
    }

    // Splits the code point into six-bit groups under a lead byte that tells the length: U+20AC
    // takes the third branch and becomes e2 82 ac. escape() passes no surrogates, so the output
    // stays valid UTF-8.
    static void appendUtf8(std::string& out, std::uint32_t codePoint) {
        if (codePoint < 0x80) {
            out += static_cast<char>(codePoint);
        } else if (codePoint < 0x800) {
            out += static_cast<char>(0xc0 | (codePoint >> 6));
            out += static_cast<char>(0x80 | (codePoint & 0x3f));
        } else if (codePoint < 0x10000) {
            out += static_cast<char>(0xe0 | (codePoint >> 12));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (codePoint & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (codePoint >> 18));
            out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (codePoint & 0x3f));
        }
    }

    bool escape(std::string& out) {
        ++at_;  // the backslash
        if (atEnd()) {
            return fail("an escape cut short");
        }
        const unsigned char c = peek();
        ++at_;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out += static_cast<char>(c);
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                // Steps back so that the error names the offending character and not the one after
                // it.
                --at_;
                return fail("an escape JSON does not have");
        }
        std::uint32_t unit = 0;
        if (!hexQuad(unit)) {
            return false;
        }
        // A low surrogate is legal only as the second half of a pair, which is read below; met
        // first, it has no partner.
        if (unit >= 0xdc00 && unit <= 0xdfff) {
            return fail("a lone low surrogate");
        }
        if (unit >= 0xd800 && unit <= 0xdbff) {
            if (text_.substr(at_, 2) != "\\u") {
                return fail("a high surrogate without its low one");
            }
            at_ += 2;
            std::uint32_t low = 0;
            if (!hexQuad(low)) {
                return false;
            }
            if (low < 0xdc00 || low > 0xdfff) {
                return fail("a high surrogate without its low one");
            }
            unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        }
        appendUtf8(out, unit);
        return true;
    }

    // One UTF-8 sequence of two bytes or more, copied to out.
    bool multibyte(std::string& out) {
        const unsigned char lead = peek();
        // The lead ranges do not overlap, so the first row that fits decides. A stray continuation
        // byte such as 0x80 fits none and fails after the loop.
        for (const Utf8Form& form : utf8Forms) {
            if (lead < form.leadLow || lead > form.leadHigh) {
                continue;
            }
            const auto length = static_cast<std::size_t>(form.trailing) + 1;
            // Must come before the loop, which reads ahead of the cursor without a check of its
            // own.
            if (text_.size() - at_ < length) {
                return fail("a UTF-8 sequence cut short");
            }
            for (std::size_t i = 1; i < length; ++i) {
                const auto c = static_cast<unsigned char>(text_[at_ + i]);
                const unsigned char low = i == 1 ? form.secondLow : 0x80;
                const unsigned char high = i == 1 ? form.secondHigh : 0xbf;
                if (c < low || c > high) {
                    return fail("a byte that is not UTF-8");
                }
            }
            out.append(text_.substr(at_, length));
            at_ += length;
            return true;
        }
        return fail("a byte that is not UTF-8");
    }

    // Appends the decoded text to out, so escapes and raw characters give the same bytes. Bytes
    // below 0x20 are refused raw and must be written as escapes.
    bool parseString(std::string& out) {
        ++at_;  // the opening quote
        while (true) {
            if (atEnd()) {
                return fail("a string without its closing quote");
            }
            const unsigned char c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) {
                    return false;
                }
            } else if (c < 0x20) {
                return fail("a control byte in a string");
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                ++at_;
            } else if (!multibyte(out)) {
                return false;
            }
        }
    }

    bool parseArray(JsonValue& value, int depth) {
        if (depth > maximumDepth) {
            return fail("nested too deep");
        }
        value.type = JsonValue::Type::array;
        ++at_;
        skipSpace();
        if (!atEnd() && peek() == ']') {
            ++at_;
            return true;
        }
        while (true) {
            skipSpace();
            // The reference stays valid through the nested parse, which adds to item's own items
            // and not to this array's.
            JsonValue& item = value.items.emplace_back();
            if (!parseValue(item, depth)) {
                return false;
            }
            skipSpace();
            if (atEnd()) {
                return fail("an array without its closing bracket");
            }
            if (peek() == ']') {
                ++at_;
                return true;
            }
            if (peek() != ',') {
                return fail("no comma between values");
            }
            ++at_;
        }
    }

    bool parseObject(JsonValue& value, int depth) {
        if (depth > maximumDepth) {
            return fail("nested too deep");
        }
        // Has to be set before the members are read: find() returns nullptr for anything but an
        // object, and the duplicate check below would then never hit.
        value.type = JsonValue::Type::object;
        ++at_;
        skipSpace();
        if (!atEnd() && peek() == '}') {
            ++at_;
            return true;
        }
        while (true) {
            skipSpace();
            if (atEnd() || peek() != '"') {
                return fail("a member without a string key");
            }
            std::string key;
            if (!parseString(key)) {
                return false;
            }
            if (value.find(key) != nullptr) {
                return fail("the key \"" + key + "\" twice in one object");
            }
            skipSpace();
            if (atEnd() || peek() != ':') {
                return fail("no colon after a key");
            }
            ++at_;
            skipSpace();
            // Key and value go in as a pair, which keeps keys[i] the name of items[i]; find()
            // depends on it.
            value.keys.push_back(std::move(key));
            if (!parseValue(value.items.emplace_back(), depth)) {
                return false;
            }
            skipSpace();
            if (atEnd()) {
                return fail("an object without its closing brace");
            }
            if (peek() == '}') {
                ++at_;
                return true;
            }
            if (peek() != ',') {
                return fail("no comma between members");
            }
            ++at_;
        }
    }

    std::string_view text_;
    // Never greater than text_.size(), which the substr calls and the length subtractions need.
    std::size_t at_ = 0;
    std::string error_;
};

}  // namespace

// A member whose value is null still gives a pointer; nullptr means that the key is absent or this
// is no object. The pointer aims into items, so it lasts only while they stay unchanged.
const JsonValue* JsonValue::find(std::string_view key) const {
    if (type != Type::object) {
        return nullptr;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            return &items[i];
        }
    }
    return nullptr;
}

// A missing key gives a shared empty value instead of a failure, so lookups can be chained and
// loops over a missing array's items run zero times. Use find() where absent and null must be told
// apart.
const JsonValue& JsonValue::operator[](std::string_view key) const {
    static const JsonValue none;
    const JsonValue* found = find(key);
    return found != nullptr ? *found : none;
}

// Goes by spelling: "12" gives 12, but "1.0" and "1e3" give nothing although their values are
// whole. So does a number outside 64 bits, such as 9223372036854775808, which from_chars reports
// as an error.
std::optional<std::int64_t> JsonValue::integer() const {
    if (type != Type::number || text.find_first_of(".eE") != std::string::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The text need only last for this call, since the tree holds its own copies of strings and
// numbers.
Result<JsonValue> parseJson(std::string_view text) {
    return Parser(text).document();
}

}  // namespace ifpeer::test
