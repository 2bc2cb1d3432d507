// The bytes of styled pieces at each colour level, and the 16-colour replacement.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "level_name.hpp"
#include "style/style.hpp"

namespace ifpeer {
namespace {

// For checks that must hold whatever the level, including colorNone, where no escape sequence is
// added.
constexpr ColorLevel allLevels[] = {ColorLevel::colorDirect, ColorLevel::color256,
                                    ColorLevel::color16, ColorLevel::colorNone};

// Builds the expected bytes independently of the renderer: one opening sequence with the
// parameters joined by semicolons, the text, then a full reset. framed("2", "x") is ESC[2mxESC[0m.
// The hex escape in the literal ends at the bracket because that is no hex digit.
std::string framed(const std::string& parameters, const std::string& text) {
    return "\x1b[" + parameters + "m" + text + "\x1b[0m";
}

// Both palette levels share one expected string, since indexes up to 255 are written as 38;5;N
// even at colorDirect. At color16 the colour becomes a basic code while bold and faint stay as
// they are: header goes from 1;38;5;63 to 1;94.
TEST(RenderStyled, SixStylesAtEveryLevel) {
    const Styles s = buildStyles();
    const struct {
        const char* name = nullptr;
        TextStyle style;
        const char* palette = nullptr;  // colorDirect and color256
        const char* basic = nullptr;    // color16
    } cases[] = {
        {"headerStyle", s.headerStyle, "1;38;5;63", "1;94"},
        {"ipStyle", s.ipStyle, "38;5;203", "91"},
        {"upStyle", s.upStyle, "38;5;42", "92"},
        {"downStyle", s.downStyle, "38;5;196", "91"},
        {"addrStyle", s.addrStyle, "2", "2"},
        {"infoStyle", s.infoStyle, "38;5;33", "94"},
    };
    for (const auto& c : cases) {
        // The dash takes three bytes in UTF-8 and must pass through unchanged. The empty text must
        // still get its opening sequence and reset at the colour levels.
        for (const std::string text :
             {"eth0", "Peer not found \u2014 may be deleted or hidden", ""}) {
            EXPECT_EQ(renderStyledAt(c.style, text, ColorLevel::colorDirect),
                      framed(c.palette, text))
                << c.name;
            EXPECT_EQ(renderStyledAt(c.style, text, ColorLevel::color256), framed(c.palette, text))
                << c.name;
            EXPECT_EQ(renderStyledAt(c.style, text, ColorLevel::color16), framed(c.basic, text))
                << c.name;
            // Without colour these texts come back untouched, as they hold no tabs and only one
            // line.
            EXPECT_EQ(renderStyledAt(c.style, text, ColorLevel::colorNone), text) << c.name;
        }
    }
}

// The order is bold (1), faint (2), colour, whatever the level. Index 203 maps to basic colour 9,
// whose code is 90 + (9 - 8) = 91.
TEST(RenderStyled, BoldFaintAndColourInFixedOrder) {
    const TextStyle all{.bold = true, .faint = true, .foreground = 203};
    EXPECT_EQ(renderStyledAt(all, "x", ColorLevel::color256), framed("1;2;38;5;203", "x"));
    EXPECT_EQ(renderStyledAt(all, "x", ColorLevel::color16), framed("1;2;91", "x"));
    EXPECT_EQ(renderStyledAt(all, "x", ColorLevel::colorNone), "x");
}

// Indexes 0-15 are written as basic codes at every colour level.
TEST(RenderStyled, BasicIndexesGiveBasicCodes) {
    // The position is the colour index: 0-7 give 30 + index and 8-15 give 90 + index - 8, so index
    // 12 is "94".
    const char* codes[] = {"30", "31", "32", "33", "34", "35", "36", "37",
                           "90", "91", "92", "93", "94", "95", "96", "97"};
    for (std::uint8_t index = 0; index < 16; ++index) {
        const TextStyle style{.bold = false, .faint = false, .foreground = index};
        for (const ColorLevel level :
             {ColorLevel::colorDirect, ColorLevel::color256, ColorLevel::color16}) {
            // The cast to int makes the message show a number; a std::uint8_t would be streamed as
            // a character.
            EXPECT_EQ(renderStyledAt(style, "x", level), framed(codes[index], "x"))
                << "index " << int{index} << " at " << levelName(level);
        }
        EXPECT_EQ(renderStyledAt(style, "x", ColorLevel::colorNone), "x");
    }
}

// These indexes are the foregrounds of the styles above, so the two tables must agree: 63 maps to
// 12, which is the 94 in the header's "1;94", and 42 maps to 10, which is the 92 of the up style.
TEST(NearestBasicColor, TheFivePaletteColoursOfTheReport) {
    const struct {
        int index;
        int basic;
    } cases[] = {{63, 12}, {203, 9}, {42, 10}, {196, 9}, {33, 12}};
    for (const auto& c : cases) {
        EXPECT_EQ(nearestBasicColor(c.index), c.basic) << "index " << c.index;
    }
}

// A tab becomes four spaces wherever it stands, not a jump to the next tab stop. A style with an
// attribute also folds CR LF to LF and pads each line to the widest. In "a\n\nbcd" the width is 3,
// so the lines get 2, 3 and 0 spaces. The padding follows the reset, which keeps it outside the
// styled run.
TEST(RenderStyled, TabsCarriageReturnsAndLines) {
    const TextStyle plain{};
    // With faint alone the opening sequence is the same at each colour level, so rows can switch
    // level without changing the expected bytes.
    const TextStyle faint{.bold = false, .faint = true, .foreground = std::nullopt};
    // Rows spell out these two pieces instead of calling framed, because padding and line feeds
    // fall between one reset and the next opening sequence.
    const std::string on = "\x1b[2m";
    const std::string off = "\x1b[0m";
    const struct {
        const char* what;
        TextStyle style;
        ColorLevel level;
        std::string text;
        std::string expected;
    } cases[] = {
        // A style without attributes only widens tabs, at every level.
        {"plain, tab", plain, ColorLevel::color256, "a\tb", "a    b"},
        {"plain keeps CR LF and does not even out", plain, ColorLevel::color256, "ab\r\nc",
         "ab\r\nc"},
        {"plain at colorNone", plain, ColorLevel::colorNone, "\t\t", "        "},
        {"styled, tab", faint, ColorLevel::color256, "a\tb", on + "a    b" + off},
        {"plain, tabs side by side", plain, ColorLevel::color256, "ab\t\t", "ab        "},
        {"styled, tabs side by side", faint, ColorLevel::color16, "ab\t\t",
         on + "ab        " + off},
        {"styled, lone CR kept", faint, ColorLevel::color16, "a\rb", on + "a\rb" + off},
        {"styled, % copied", faint, ColorLevel::color16, "100% %s", on + "100% %s" + off},
        {"each line framed, shorter lines padded after the reset", faint, ColorLevel::color256,
         "ab\r\nc", on + "ab" + off + "\n" + on + "c" + off + " "},
        {"empty lines framed too", faint, ColorLevel::color16, "a\n\nbcd",
         on + "a" + off + "  \n" + on + off + "   \n" + on + "bcd" + off},
        {"trailing line feed gives an empty last line", faint, ColorLevel::color16, "ab\n",
         on + "ab" + off + "\n" + on + off + "  "},
        {"tabs widen before lines are measured", faint, ColorLevel::color256, "\tx\nabcde",
         on + "    x" + off + "\n" + on + "abcde" + off},
        {"escape sequences in the text take no width", faint, ColorLevel::color256,
         "\x1b[1mab\x1b[22m\nc\x1b[38;5;203m",
         on + "\x1b[1mab\x1b[22m" + off + "\n" + on + "c\x1b[38;5;203m" + off + " "},
        {"escape sequences in the text take no width, colorNone", faint, ColorLevel::colorNone,
         "\x1b[1mab\x1b[22m\nc", "\x1b[1mab\x1b[22m\nc "},
        // Only CSI sequences (ESC [) take no width: an OSC (ESC ]) counts each of its bytes.
        {"an OSC sequence takes one column a byte", faint, ColorLevel::colorNone,
         "\x1b]0;t\x07\nab", "\x1b]0;t\x07\nab    "},
        {"width counts characters, not UTF-8 bytes", faint, ColorLevel::color256, "\u2014\nab",
         on + "\u2014" + off + " \n" + on + "ab" + off},
        {"colorNone: CR LF folded and lines evened out", faint, ColorLevel::colorNone,
         "abc\r\nd\te", "abc   \nd    e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderStyledAt(c.style, c.text, c.level), c.expected) << c.what;
    }
}

// The link line fills the rendered " %s" and " %d" pieces with printf-style formatting: the
// added bytes must not disturb the one placeholder, and the value lands inside the faint run.
TEST(RenderStyled, AddrPieceAsAFormatTemplate) {
    // The real style is used, so giving it another attribute would show up in the literal check at
    // the end.
    const TextStyle addr = buildStyles().addrStyle;
    for (const ColorLevel level : allLevels) {
        const std::string hardware = renderStyledAt(addr, " %s", level);
        const std::string mtu = renderStyledAt(addr, " %d", level);
        // A second percent sign would make snprintf read an argument that was not passed.
        EXPECT_EQ(std::count(hardware.begin(), hardware.end(), '%'), 1) << levelName(level);
        // The longest result is 4 bytes of opening sequence, 18 of text and 4 of reset, plus the
        // terminator: 27 bytes.
        std::vector<char> buffer(128);
        std::snprintf(buffer.data(), buffer.size(), hardware.c_str(), "52:54:00:12:34:56");
        // Filling after rendering must equal rendering the filled text. That holds because the
        // piece is a single line without tabs: padding or tab widening would have been worked out
        // from the width of the placeholder instead of the value.
        EXPECT_EQ(buffer.data(), renderStyledAt(addr, " 52:54:00:12:34:56", level))
            << levelName(level);
        std::snprintf(buffer.data(), buffer.size(), mtu.c_str(), 1500);
        EXPECT_EQ(buffer.data(), renderStyledAt(addr, " 1500", level)) << levelName(level);
        // An empty value must leave the leading space inside the faint run. The buffer can be used
        // again because snprintf terminates each result.
        std::snprintf(buffer.data(), buffer.size(), hardware.c_str(), "");
        EXPECT_EQ(buffer.data(), renderStyledAt(addr, " ", level)) << levelName(level);
    }
    // Literal bytes, since the checks in the loop compare the renderer only with itself.
    EXPECT_EQ(renderStyledAt(addr, " %s", ColorLevel::color16), "\x1b[2m %s\x1b[0m");
}

}  // namespace
}  // namespace ifpeer
