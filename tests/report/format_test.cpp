// The texts of the link line and address lines.

#include "report/block.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "report/report.hpp"
#include "support/fake_kernel.hpp"

namespace ifpeer {
namespace {

using namespace std::string_literals;

TEST(FormatHardwareAddr, EveryLengthPrintedWhole) {
    std::string twenty;
    // The bytes run from 0 to 19, so the string begins with a NUL and its length has to come from
    // size(), not from a terminator.
    for (char b = 0; b < 20; ++b) {
        twenty += b;
    }
    // The s suffix keeps embedded NULs: "\x00"s is one byte long and prints as "00", while the
    // same literal without the suffix would be an empty string and print as "".
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"\x00"s, "00"},
        {"\x0a\xff\x00\x10"s, "0a:ff:00:10"},
        {"\x52\x54\x00\x12\x34\x56"s, "52:54:00:12:34:56"},
        {"\xde\xad\xbe\xef\xca\xfe"s, "de:ad:be:ef:ca:fe"},
        {twenty, "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatHardwareAddr(c.bytes), c.text);
    }
    // Two hex digits for each of 20 bytes and a colon between neighbours: 20 * 2 + 19 = 59.
    EXPECT_EQ(formatHardwareAddr(twenty).size(), 59U);
}

TEST(FormatAddress, DottedDecimalAsStored) {
    using Ipv4 = std::array<std::uint8_t, 4>;
    const struct {
        AddressRecord record;
        const char* text = nullptr;
    } cases[] = {
        {{1, Ipv4{203, 0, 113, 77}, 8}, "203.0.113.77/8"},
        {{1, Ipv4{198, 51, 100, 10}, 24}, "198.51.100.10/24"},
        {{1, Ipv4{203, 0, 113, 9}, 32}, "203.0.113.9/32"},
        {{1, Ipv4{0, 0, 0, 0}, 0}, "0.0.0.0/0"},
        {{1, Ipv4{255, 255, 255, 255}, 32}, "255.255.255.255/32"},
        {{1, std::nullopt, 24}, "<nil>"},
        {{1, std::nullopt, 0}, "<nil>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatAddress(c.record), c.text);
    }
}

// Only IFF_UP counts: carrier and operational bits change nothing. On a 256-colour terminal, so
// that the two words carry their styles.
TEST(RenderLinkState, OnlyTheAdministrativeFlag) {
    test::FakeKernel kernel;
    kernel.terminal = true;
    kernel.environment = {{"TERM", "xterm-256color"}};
    Report report(kernel);
    const Styles& styles = report.styles;
    Renderer& renderer = report.renderer;
    const std::string up = renderer.renderStyled(styles.upStyle, "UP");
    const std::string down = renderer.renderStyled(styles.downStyle, "DOWN");
    // The expected words come from the same renderer, so if it applied no style the comparisons
    // below would still hold on plain text. This line makes sure that UP really is styled.
    EXPECT_NE(up, "UP");
    EXPECT_EQ(renderLinkState(report, IFF_UP), up);
    EXPECT_EQ(renderLinkState(report, 0xffffffffU), up);
    EXPECT_EQ(renderLinkState(report, 0), down);
    // Differs from the all-ones case above in the IFF_UP bit alone, so that bit by itself turns UP
    // into DOWN.
    EXPECT_EQ(renderLinkState(report, 0xffffffffU & ~static_cast<unsigned>(IFF_UP)), down);
    EXPECT_EQ(renderLinkState(report, IFF_RUNNING | IFF_BROADCAST), down);
}

// The indent, then the address in ipStyle, then a line feed, in one write.
TEST(PrintAddressLine, IndentThenStyledAddressInOneWrite) {
    const AddressRecord record{2, std::array<std::uint8_t, 4>{192, 0, 2, 10}, 24};
    const std::map<std::string, std::string> term256 = {{"TERM", "xterm-256color"}};
    const std::map<std::string, std::string> term16 = {{"TERM", "xterm"}};
    // The first and last cases differ only in terminal: with the same TERM, output that is not a
    // terminal gets no escape sequences. The indent stands before the opening sequence, so the
    // spaces are unstyled.
    const struct {
        std::size_t indent;
        bool terminal;
        std::map<std::string, std::string> environment;
        const char* expected;
    } cases[] = {
        {3, true, term256, "   \x1b[38;5;203m192.0.2.10/24\x1b[0m\n"},
        {6, true, term256, "      \x1b[38;5;203m192.0.2.10/24\x1b[0m\n"},
        {8, true, term16, "        \x1b[91m192.0.2.10/24\x1b[0m\n"},
        {3, false, term256, "   192.0.2.10/24\n"},
    };
    for (const auto& c : cases) {
        // A new kernel for each case, so that writes() holds this case's line alone.
        test::FakeKernel kernel;
        kernel.terminal = c.terminal;
        kernel.environment = c.environment;
        Report report(kernel);
        printAddressLine(report, c.indent, record);
        // Comparing the whole list also checks the number of writes: the same bytes split over two
        // writes would fail.
        EXPECT_EQ(kernel.writes(), std::vector<std::string>{c.expected});
    }
}

}  // namespace
}  // namespace ifpeer
