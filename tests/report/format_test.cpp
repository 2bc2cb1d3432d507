// The texts of the link line and address lines.

#include "report/block.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include <string>

#include "report/report.hpp"
#include "support/fake_kernel.hpp"

namespace ifpeer {
namespace {

using namespace std::string_literals;

TEST(FormatHardwareAddr, EveryLengthPrintedWhole) {
    std::string twenty;
    for (char b = 0; b < 20; ++b) {
        twenty += b;
    }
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
    EXPECT_EQ(formatHardwareAddr(twenty).size(), 59U);
}

TEST(FormatAddress, DottedDecimalAsStored) {
    using Ipv4 = std::array<std::uint8_t, 4>;
    const struct {
        AddressRecord record;
        const char* text = nullptr;
    } cases[] = {
        {{1, Ipv4{10, 1, 2, 3}, 8}, "10.1.2.3/8"},
        {{1, Ipv4{192, 168, 1, 10}, 24}, "192.168.1.10/24"},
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
    EXPECT_NE(up, "UP");
    EXPECT_EQ(renderLinkState(report, IFF_UP), up);
    EXPECT_EQ(renderLinkState(report, 0xffffffffU), up);
    EXPECT_EQ(renderLinkState(report, 0), down);
    EXPECT_EQ(renderLinkState(report, 0xffffffffU & ~static_cast<unsigned>(IFF_UP)), down);
    EXPECT_EQ(renderLinkState(report, IFF_RUNNING | IFF_BROADCAST), down);
}

}  // namespace
}  // namespace ifpeer
