// ifpeer-all's JSON writer: how bytes become JSON strings, how a name that is not UTF-8 keeps its
// bytes, the document's punctuation, and the time format. Every string the writer makes is read
// back by the tests' own strict parser.

#include "all/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_parser.hpp"

namespace ifpeer::test {
namespace {

using namespace std::string_literals;

// Rows of stringCases are built from this string while the file's globals are initialised, so it
// has to stay defined above them.
const std::string fffd = "\xef\xbf\xbd";  // U+FFFD as UTF-8

// One row of the string table. The field what becomes part of a GoogleTest test name, so it has to
// be unique in the table and hold only letters, digits or underscores.
struct StringCase {
    const char* what;
    // A std::string can hold a NUL byte, but a plain literal stops at the first one. That is why
    // the Nul row needs the s suffix: without it the input would be just "a".
    std::string bytes;
    std::string expected;  // the JSON text, quotes included
    // The flag can't be told from expected alone: the rows ReplacementCharacterItself and Ff both
    // expect a single U+FFFD, but the first is true and the second false.
    bool exact;            // every byte valid UTF-8: the string gives the bytes back
};

// Some literals are split in two because a hex escape takes every hex digit after it: "\x82A"
// would be read as one escape. After a bad byte, decoding resumes at the very next byte, so e2 c3
// a9 gives one U+FFFD for e2 and then the valid pair c3 a9 unchanged.
const std::vector<StringCase> stringCases = {
    {"Plain", "eth0", R"("eth0")", true},
    {"Empty", "", R"("")", true},
    {"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")", true},
    {"SlashAsIs", "a/b", R"("a/b")", true},
    {"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", true},
    {"OtherControls", "\x01\x1b[31m\x1f", R"("\u0001\u001b[31m\u001f")", true},
    {"Nul", "a\0b"s, R"("a\u0000b")", true},
    {"Delete", "a\x7f", R"("a\u007f")", true},
    {"C1Controls", "\xc2\x80\xc2\x9b\xc2\x9f", R"("\u0080\u009b\u009f")", true},
    {"NoBreakSpaceAsIs", "\xc2\xa0", "\"\xc2\xa0\"", true},
    {"LineAndParagraphSeparators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9",
     R"("a\u2028b\u2029")", true},
    {"NextToSeparatorsAsIs", "\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\"", true},
    {"TwoAndThreeBytes", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", true},
    {"FourBytes", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", true},
    {"Highest", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", true},
    {"BelowSurrogates", "\xed\x9f\xbf", "\"\xed\x9f\xbf\"", true},
    {"AboveSurrogates", "\xee\x80\x80", "\"\xee\x80\x80\"", true},
    {"ReplacementCharacterItself", fffd, "\"" + fffd + "\"", true},
    // Not UTF-8: each byte of a sequence that is not valid is U+FFFD on its own.
    {"OverlongSlash", "\xc0\xaf", "\"" + fffd + fffd + "\"", false},
    {"OverlongTwoBytes", "\xc1\xbf", "\"" + fffd + fffd + "\"", false},
    {"OverlongThreeBytes", "\xe0\x9f\xbf", "\"" + fffd + fffd + fffd + "\"", false},
    {"OverlongFourBytes", "\xf0\x8f\xbf\xbf", "\"" + fffd + fffd + fffd + fffd + "\"", false},
    {"OverlongNul", "\xc0\x80", "\"" + fffd + fffd + "\"", false},
    {"HighSurrogate", "\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\"", false},
    {"LowSurrogate", "\xed\xbf\xbf", "\"" + fffd + fffd + fffd + "\"", false},
    {"PastHighest", "\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\"", false},
    {"LeadOfFive", "\xf8\x88\x80\x80\x80", "\"" + fffd + fffd + fffd + fffd + fffd + "\"", false},
    {"LoneContinuation", "a\x80z", "\"a" + fffd + "z\"", false},
    {"TruncatedAtEnd", "a\xe2\x82", "\"a" + fffd + fffd + "\"", false},
    {"TruncatedFourAtEnd", "\xf0\x9f\x98", "\"" + fffd + fffd + fffd + "\"", false},
    {"TruncatedBeforeAscii",
     "\xe2\x82"
     "A",
     "\"" + fffd + fffd + "A\"", false},
    {"TruncatedBeforeQuote", "\xc3\"", "\"" + fffd + "\\\"\"", false},
    {"TruncatedBeforeValid", "\xe2\xc3\xa9", "\"" + fffd + "\xc3\xa9\"", false},
    {"Ff", "\xff", "\"" + fffd + "\"", false},
    {"FeFfAmongAscii",
     "a\xfe\xff"
     "b",
     "\"a" + fffd + fffd + "b\"", false},
    {"InvalidThenControl", "\xff\n", "\"" + fffd + "\\n\"", false},
};

std::string stringCaseName(const testing::TestParamInfo<StringCase>& info) {
    return info.param.what;
}

class JsonString : public testing::TestWithParam<StringCase> {};

TEST_P(JsonString, IsWrittenAsJsonRequires) {
    const StringCase& c = GetParam();
    // The opening bracket shows that appendJsonString adds to what out already holds, and later
    // makes the text an array that the parser can read.
    std::string out = "[";
    const bool exact = appendJsonString(out, c.bytes);
    EXPECT_EQ(out, "[" + c.expected);
    EXPECT_EQ(exact, c.exact);
    // The validity check on its own has to agree with the flag the writer returned, for each row.
    EXPECT_EQ(isValidUtf8(c.bytes), c.exact);

    // The strict parser reads it, and gives the bytes back whenever they were UTF-8.
    out += ']';
    const auto parsed = parseJson(out);
    ASSERT_TRUE(parsed) << parsed.error();
    // Exactly one item means the string ended where it should. The check is fatal because items[0]
    // is read next.
    ASSERT_EQ(parsed->items.size(), 1U);
    if (c.exact) {
        EXPECT_EQ(parsed->items[0].text, c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JsonString, testing::ValuesIn(stringCases), stringCaseName);

// A name keeps its bytes: as the string when they are UTF-8, else in name_hex right after it.
TEST(JsonWriter, NameThatIsNoUtf8GetsItsBytesInHex) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // The hex covers the whole name, not just its bad bytes: 61 ff 0a 42 becomes 61ff0a42, with
    // the valid a, newline and B included. A name that really is U+FFFD gets no name_hex, which
    // tells it apart from a replaced byte.
    const std::vector<Case> cases = {
        {"veth0", R"({"name":"veth0"})"},
        {fffd, "{\"name\":\"" + fffd + "\"}"},
        {"a\xff\x0a"
         "B",
         "{\"name\":\"a" + fffd + "\\nB\",\"name_hex\":\"61ff0a42\"}"},
        {"\xc0\xaf\xed\xa0\x80",
         "{\"name\":\"" + fffd + fffd + fffd + fffd + fffd + "\",\"name_hex\":\"c0afeda080\"}"},
    };
    for (const Case& c : cases) {
        JsonWriter json;
        json.beginObject();
        json.name("name", c.bytes);
        json.endObject();
        EXPECT_EQ(json.text(), c.expected);
        const auto parsed = parseJson(json.text());
        // A failure here leaves the whole test, so the cases after it are not run.
        ASSERT_TRUE(parsed) << parsed.error();
    }
}

// The nesting checks that the comma state is kept per level: none after a key or an opening
// bracket, one after an empty container, and one before "x", once the object inside the array has
// closed.
TEST(JsonWriter, PutsCommasBetweenValuesAndMembersOnly) {
    JsonWriter json;
    json.beginObject();
    json.key("a");
    json.beginArray();
    json.endArray();
    json.key("b");
    json.beginObject();
    json.endObject();
    json.key("c");
    json.beginArray();
    json.integer(1);
    json.beginObject();
    json.key("d");
    json.null();
    json.key("e");
    json.beginArray();
    json.boolean(false);
    json.endArray();
    json.endObject();
    json.string("x");
    json.endArray();
    json.key("f");
    json.boolean(true);
    json.endObject();
    EXPECT_EQ(json.text(), R"({"a":[],"b":{},"c":[1,{"d":null,"e":[false]},"x"],"f":true})");
    EXPECT_TRUE(parseJson(json.text()));
}

TEST(JsonWriter, WritesEverySixtyFourBitInteger) {
    JsonWriter json;
    json.beginArray();
    // The lowest value has no positive counterpart in 64 bits, so writing it by negating first
    // would overflow.
    json.integer(std::numeric_limits<std::int64_t>::min());
    json.integer(-1);
    json.integer(0);
    // This maximum is beyond the signed range, hence the separate unsigned call.
    json.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
    json.endArray();
    EXPECT_EQ(json.text(), "[-9223372036854775808,-1,0,18446744073709551615]");
    EXPECT_TRUE(parseJson(json.text()));
}

TEST(JsonWriter, HexIsLowerCaseAndWhole) {
    // The suffix keeps the leading NUL in the input. The bytes 00 and 0f show that each byte gives
    // two digits, zeros included.
    EXPECT_EQ(hexBytes("\x00\x0f\xa0\xff"s), "000fa0ff");
    EXPECT_EQ(hexBytes(""), "");
}

struct TimeCase {
    const char* what;
    std::int64_t seconds;
    // Empty when the time has no four-digit year, that is, outside 0000 to 9999.
    std::optional<std::string> expected;
};

// The rows sit on edges. Second -1 must round down to the day before the epoch, not toward zero.
// Adding 86,400 to LeapDay gives AfterLeapDay, while 1900 has no 29 February, so its 1 March comes
// 59 days after 1 January. One second outside either end of the year range gives no text.
const std::vector<TimeCase> timeCases = {
    {"Epoch", 0, "1970-01-01T00:00:00Z"},
    {"BeforeEpoch", -1, "1969-12-31T23:59:59Z"},
    {"Now", 1'798'000'000, "2026-12-23T04:26:40Z"},
    {"LeapDay", 951'782'400, "2000-02-29T00:00:00Z"},
    {"AfterLeapDay", 951'868'800, "2000-03-01T00:00:00Z"},
    {"CenturyNotLeap", -2'203'891'200, "1900-03-01T00:00:00Z"},
    {"LeapDay2024", 1'709'210'096, "2024-02-29T12:34:56Z"},
    {"EndOfYear", 1'767'225'599, "2025-12-31T23:59:59Z"},
    {"FirstYear", -62'167'219'200, "0000-01-01T00:00:00Z"},
    {"BeforeFirstYear", -62'167'219'201, std::nullopt},
    {"LastSecond", 253'402'300'799, "9999-12-31T23:59:59Z"},
    {"AfterLastSecond", 253'402'300'800, std::nullopt},
    {"Lowest", std::numeric_limits<std::int64_t>::min(), std::nullopt},
    {"Highest", std::numeric_limits<std::int64_t>::max(), std::nullopt},
};

std::string timeCaseName(const testing::TestParamInfo<TimeCase>& info) {
    return info.param.what;
}

class UtcTime : public testing::TestWithParam<TimeCase> {};

TEST_P(UtcTime, IsRfc3339) {
    // Both sides are optionals, so a text returned for a row that expects none fails too.
    EXPECT_EQ(formatUtcTime(GetParam().seconds), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, UtcTime, testing::ValuesIn(timeCases), timeCaseName);

}  // namespace
}  // namespace ifpeer::test
