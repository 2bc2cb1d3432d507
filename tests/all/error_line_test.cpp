// What ifpeer-all writes of a name on standard error: one line, whatever bytes the name holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "all/command.hpp"

namespace ifpeer::test {
namespace {

struct LineCase {
    const char* what;
    std::string text;
    std::string expected;
};

const std::vector<LineCase> lineCases = {
    {"PlainAscii", "docker-3f4e ~!", "docker-3f4e ~!"},
    {"Controls", std::string("a\0b\n\r\x1b\x7f", 7), "a\\x00b\\x0a\\x0d\\x1b\\x7f"},
    {"Backslash", "a\\x41", "a\\x5cx41"},
    // UTF-8 as it is, each form at its first and last valid code point.
    {"Utf8Kept", "\xc2\xa0 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
     "\xc2\xa0 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
    // C1 controls (CSI as U+009B) are controls too.
    {"C1Controls", "\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
    {"Overlong", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
     "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"PastUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"Truncated", "ab\xe2\x82", "ab\\xe2\\x82"},
    {"LoneContinuation", "\x80z", "\\x80z"},
    {"ValidAfterInvalid", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
};

std::string caseName(const testing::TestParamInfo<LineCase>& info) {
    return info.param.what;
}

class LineSafe : public testing::TestWithParam<LineCase> {};

TEST_P(LineSafe, EscapesWhatCouldBreakTheLine) {
    const LineCase& c = GetParam();
    EXPECT_EQ(lineSafe(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LineSafe, testing::ValuesIn(lineCases), caseName);

}  // namespace
}  // namespace ifpeer::test
