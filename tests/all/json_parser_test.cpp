// The tests' strict JSON parser: what it takes, what it gives back, and what it refuses. It
// checks the product's writer, so a text that lenient parsers let through must fail here.

#include "support/json_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ifpeer::test {
namespace {

using namespace std::string_literals;

// An empty decoded makes TheGrammar check acceptance alone, so a case whose value should be
// compared must give a non-empty one.
struct AcceptCase {
    const char* what;
    std::string text;
    std::string decoded;  // for a string: its bytes; for a number: as written; else empty
};

// SurrogatePair combines d83d and de00 as 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, whose UTF-8 is
// f0 9f 98 80. UnicodeEscapes needs the s suffix on its expected bytes, or the std::string would
// stop before the NUL and lose it. Deep nests 256 arrays, one level fewer than TooDeep in
// rejectCases, so the two cases hold the depth limit from both sides.
const std::vector<AcceptCase> acceptCases = {
    {"EmptyObject", "{}", ""},
    {"EmptyArray", " \t\r\n[ ] \n", ""},
    {"Zero", "0", "0"},
    {"NegativeZero", "-0", "-0"},
    {"Fraction", "-12.50", "-12.50"},
    {"Exponents", "1E+2", "1E+2"},
    {"FractionAndExponent", "0.5e-3", "0.5e-3"},
    {"AllShortEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
    {"UnicodeEscapes", R"("\u00e9\u20AC\u0000")", "\xc3\xa9\xe2\x82\xac\0"s},
    {"SurrogatePair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
    {"RawUtf8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
    {"Nested", R"({"a":{"b":[true,false,null,{}]},"c":[[]]})", ""},
    {"Deep", std::string(256, '[') + std::string(256, ']'), ""},
};

// GoogleTest makes this part of the test's name, so each what must be unique in its table and hold
// just letters, digits and underscores.
std::string acceptName(const testing::TestParamInfo<AcceptCase>& info) {
    return info.param.what;
}

class JsonParserAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(JsonParserAccepts, TheGrammar) {
    const auto parsed = parseJson(GetParam().text);
    // Stops the test on a refusal, as the comparison below reads through parsed.
    ASSERT_TRUE(parsed) << parsed.error();
    if (!GetParam().decoded.empty()) {
        EXPECT_EQ(parsed->text, GetParam().decoded);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JsonParserAccepts, testing::ValuesIn(acceptCases), acceptName);

struct RejectCase {
    const char* what;
    std::string text;
};

// RawNul needs its s suffix: without it the text would end at the NUL and be refused as an
// unclosed string instead. RawControl is split into two literals because the b would otherwise be
// read as a further digit of the hex escape. The bytes ed a0 80 would encode U+D800, and f4 90 80
// 80 would encode U+110000, one past the highest code point.
const std::vector<RejectCase> rejectCases = {
    {"Nothing", ""},
    {"OnlySpace", " \n"},
    {"TrailingCommaInArray", "[1,]"},
    {"TrailingCommaInObject", R"({"a":1,})"},
    {"LeadingComma", "[,1]"},
    {"NoComma", "[1 2]"},
    {"LeadingZero", "01"},
    {"NegativeLeadingZero", "-01"},
    {"PlusSign", "+1"},
    {"BareFraction", ".5"},
    {"NoFractionDigit", "1."},
    {"NoExponentDigit", "1e+"},
    {"Hex", "0x10"},
    {"NotANumber", "NaN"},
    {"Infinity", "-Infinity"},
    {"SingleQuotes", "'a'"},
    {"Truncated", "tru"},
    {"Capitalised", "True"},
    {"UnknownEscape", R"("\x41")"},
    {"EscapedApostrophe", R"("\'")"},
    {"ShortUnicodeEscape", R"("\u12")"},
    {"NoHexInEscape", R"("\u12g4")"},
    {"LoneHighSurrogate", R"("\ud800")"},
    {"HighThenOther", R"("\ud800\u0041")"},
    {"HighThenHigh", R"("\ud800\ud800")"},
    {"LoneLowSurrogate", R"("\udc00")"},
    {"LowThenHigh", R"("\udc00\ud800")"},
    {"RawControl",
     "\"a\x01"
     "b\""},
    {"RawTab", "\"a\tb\""},
    {"RawNewline", "\"a\nb\""},
    {"RawNul", "\"a\0b\""s},
    {"InvalidByte", "\"\xff\""},
    {"OverlongInString", "\"\xc0\xaf\""},
    {"OverlongThree", "\"\xe0\x80\xaf\""},
    {"SurrogateBytes", "\"\xed\xa0\x80\""},
    {"PastHighest", "\"\xf4\x90\x80\x80\""},
    {"TruncatedSequence", "\"\xe2\x82\""},
    {"LoneContinuation", "\"\x80\""},
    {"Unclosed", "\"abc"},
    {"UnclosedArray", "[1"},
    {"UnclosedObject", R"({"a":1)"},
    {"NumberKey", "{1:2}"},
    {"NoColon", R"({"a" 1})"},
    {"NoValue", R"({"a":})"},
    {"DuplicateKey", R"({"a":1,"a":2})"},
    {"TwoValues", "[1] [2]"},
    {"TextAfter", "{}x"},
    {"FormFeedAsSpace", "\f[]"},
    {"VerticalTabAsSpace", "[\v]"},
    {"NoBreakSpaceAsSpace", "\xc2\xa0[]"},
    {"TooDeep", std::string(257, '[') + std::string(257, ']')},
};

std::string rejectName(const testing::TestParamInfo<RejectCase>& info) {
    return info.param.what;
}

class JsonParserRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(JsonParserRejects, WhatTheGrammarLacks) {
    const auto parsed = parseJson(GetParam().text);
    EXPECT_FALSE(parsed) << "parsed " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, JsonParserRejects, testing::ValuesIn(rejectCases), rejectName);

// An object keeps its members in document order, and a lookup finds each.
TEST(JsonParser, KeepsMembersInOrder) {
    // The value of d is -(2^53 + 1), which a double cannot hold: a parser that went through one
    // would give -9007199254740992 and fail the check below.
    const auto parsed = parseJson(R"({"b":1,"a":[2,"x"],"c":null,"d":-9007199254740993})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->keys, (std::vector<std::string>{"b", "a", "c", "d"}));
    EXPECT_EQ((*parsed)["b"].integer(), 1);
    EXPECT_EQ((*parsed)["a"].items.at(1).text, "x");
    EXPECT_TRUE((*parsed)["c"].isNull());
    // A member whose value is null is still found, while an absent one gives nullptr.
    EXPECT_NE(parsed->find("c"), nullptr);
    EXPECT_EQ(parsed->find("e"), nullptr);
    EXPECT_EQ((*parsed)["d"].integer(), -9'007'199'254'740'993);
    // Valid as a number, but written with a fraction, so integer() gives nullopt and not 1.
    EXPECT_EQ(parseJson("1.0")->integer(), std::nullopt);
}

}  // namespace
}  // namespace ifpeer::test
