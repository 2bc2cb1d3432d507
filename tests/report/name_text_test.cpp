// Which bytes of a name a terminal would act on, and how they are written instead.

#include "report/name_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ifpeer {
namespace {

using namespace std::string_literals;

TEST(NameText, EscapesExactlyTheBytesATerminalActsOn) {
    // Adjacent literals keep a hex escape from swallowing the letter after it.
    const struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"empty", "", ""},
        {"printable ASCII", "eth0.100-a_B@~", "eth0.100-a_B@~"},
        {"a backslash stays, even before x", "a\\x1b\\", "a\\x1b\\"},
        {"an ESC sequence that clears the screen", "e\x1b[2J", "e\\x1b[2J"},
        {"an OSC sequence that sets the title", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"NUL, TAB, LF, CR and the last C0 control", "\0\t\n\r\x1f"s, "\\x00\\x09\\x0a\\x0d\\x1f"},
        {"space and tilde stay, DEL is escaped", " ~\x7f", " ~\\x7f"},
        {"a lone 8-bit CSI", "p\x9b", "p\\x9b"},
        {"a lone continuation byte", "\x80", "\\x80"},
        {"the UTF-8 forms of C1 controls", "\xc2\x80|\xc2\x9b|\xc2\x9f",
         "\\xc2\\x80|\\xc2\\x9b|\\xc2\\x9f"},
        {"U+00A0, just past the C1 controls", "\xc2\xa0", "\xc2\xa0"},
        {"bytes that never occur in UTF-8", "\xff\xfe\xf5", "\\xff\\xfe\\xf5"},
        {"overlong two-byte forms", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        {"overlong three-byte forms", "\xe0\x80\xaf\xe0\x9f\xbf", "\\xe0\\x80\\xaf\\xe0\\x9f\\xbf"},
        {"overlong four-byte form", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"the last code point before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"truncated at the end", "a\xe2\x80", "a\\xe2\\x80"},
        {"truncated in the middle",
         "a\xe2\x80"
         "b",
         "a\\xe2\\x80"
         "b"},
        {"truncated four-byte form before a control", "\xf0\x9f\x98\x1b", "\\xf0\\x9f\\x98\\x1b"},
        // The byte that breaks a sequence starts the next one: the dash after the truncated
        // start stays whole.
        {"truncated before a whole sequence", "\xe2\x80\xe2\x80\x94", "\\xe2\\x80\xe2\x80\x94"},
        {"a lead byte before a C1 control", "\xc3\xc2\x9b", "\\xc3\\xc2\\x9b"},
        // A second byte outside the lead's range breaks the sequence at the lead; the stray
        // continuation byte after it is escaped on its own.
        {"E1 before a byte below its range", "\xe1\x41\x80", "\\xe1A\\x80"},
        {"ED before a byte below its range", "\xed\x41\x80", "\\xedA\\x80"},
        {"F1 before a byte below its range", "\xf1\x41\x80\x80", "\\xf1A\\x80\\x80"},
        {"F4 before a byte below its range", "\xf4\x41\x80\x80", "\\xf4A\\x80\\x80"},
        {"stray continuation bytes", "\x80\x90\x80\x80", "\\x80\\x90\\x80\\x80"},
        {"stray continuation bytes, all 80", "\x80\x80\x80\x80", "\\x80\\x80\\x80\\x80"},
        {"F5 leads nothing", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"a whole sequence, then a stray continuation byte", "\xc3\xa9\x80", "\xc3\xa9\\x80"},
        {"valid two-byte", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"valid three-byte: U+0800, U+2014 and U+FFFD", "\xe0\xa0\x80\xe2\x80\x94\xef\xbf\xbd",
         "\xe0\xa0\x80\xe2\x80\x94\xef\xbf\xbd"},
        {"valid four-byte: U+10000, U+1F600 and U+10FFFF",
         "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {"mixed", "v\xc3\xa9\x1b[1A\xff", "v\xc3\xa9\\x1b[1A\\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escapeTerminalControls(c.name), c.shown);
        EXPECT_EQ(holdsTerminalControls(c.name), c.shown != c.name);
    }
    // A view ends inside a longer buffer: the sequence is cut where the view ends, whatever the
    // bytes after it.
    const std::string_view dash = "a\xe2\x80\x94";
    EXPECT_EQ(escapeTerminalControls(dash.substr(0, 3)), "a\\xe2\\x80");
    EXPECT_TRUE(holdsTerminalControls(dash.substr(0, 3)));
    EXPECT_EQ(escapeTerminalControls(dash.substr(0, 2)), "a\\xe2");
    const std::string_view c1 = "\xc2\x9b";
    EXPECT_EQ(escapeTerminalControls(c1.substr(0, 1)), "\\xc2");
}

// The UTF-8 form of a code point, written out from its bits.
std::string utf8(std::uint32_t code) {
    const auto byte = [](std::uint32_t bits) { return static_cast<char>(bits); };
    if (code < 0x80) {
        return std::string(1, byte(code));
    }
    if (code < 0x800) {
        return {byte(0xc0 | code >> 6), byte(0x80 | (code & 0x3f))};
    }
    if (code < 0x10000) {
        return {byte(0xe0 | code >> 12), byte(0x80 | (code >> 6 & 0x3f)),
                byte(0x80 | (code & 0x3f))};
    }
    return {byte(0xf0 | code >> 18), byte(0x80 | (code >> 12 & 0x3f)),
            byte(0x80 | (code >> 6 & 0x3f)), byte(0x80 | (code & 0x3f))};
}

// Every scalar value, whole and with its last byte cut off: whole, only the controls are
// escaped; cut off, every byte is, and the letter after it is not.
TEST(NameText, EveryCodePointWholeAndTruncated) {
    int faults = 0;
    for (std::uint32_t code = 0; code <= 0x10ffff && faults < 10; ++code) {
        if (code >= 0xd800 && code <= 0xdfff) {
            continue;
        }
        const std::string whole = utf8(code);
        const bool control = code < 0x20 || (code >= 0x7f && code <= 0x9f);
        if (holdsTerminalControls(whole) != control ||
            (!control && escapeTerminalControls(whole) != whole)) {
            ADD_FAILURE() << "U+" << std::hex << code << " whole";
            ++faults;
        }
        if (whole.size() > 1) {
            const std::string cut = whole.substr(0, whole.size() - 1);
            if (escapeTerminalControls(cut + "A").size() != 4 * cut.size() + 1 ||
                escapeTerminalControls(cut + "A").back() != 'A') {
                ADD_FAILURE() << "U+" << std::hex << code << " truncated";
                ++faults;
            }
        }
    }
}

}  // namespace
}  // namespace ifpeer
