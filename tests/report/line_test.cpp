// The line form and the address line, as written to descriptor 1.

#include "report/line.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "report/block.hpp"
#include "support/stdout_capture.hpp"

namespace ifpeer {
namespace {

using Writes = std::vector<std::string>;

TEST(PrintLine, OperandsJoinedBySingleSpacesInOneWrite) {
    const struct {
        std::initializer_list<std::string_view> operands;
        const char* expected;
    } cases[] = {
        {{}, "\n"},
        {{""}, "\n"},
        {{"lo"}, "lo\n"},
        {{"Error listing links:", "invalid argument"}, "Error listing links: invalid argument\n"},
        {{"a", "b", "c"}, "a b c\n"},
        {{"  ", ""}, "   \n"},
        {{"", ""}, " \n"},
        {{"", "x", ""}, " x \n"},
        {{" lead", "trail "}, " lead trail \n"},
        {{"\x1b[94mPeer\x1b[0m", "100%d"}, "\x1b[94mPeer\x1b[0m 100%d\n"},
    };
    for (const auto& c : cases) {
        test::StdoutWrites capture;
        RealSystemCalls calls;
        printLine(calls, c.operands);
        EXPECT_EQ(capture.finish(), Writes{c.expected});
    }
}

TEST(PrintAddressLine, IndentThenStyledAddressInOneWrite) {
    RealSystemCalls calls;
    Report report(calls);
    const Styles& styles = report.styles;
    Renderer& renderer = report.renderer;
    const AddressRecord record{2, std::array<std::uint8_t, 4>{192, 0, 2, 10}, 24};
    for (const std::size_t indent : {3U, 6U, 8U}) {
        test::StdoutWrites capture;
        printAddressLine(report, indent, record);
        EXPECT_EQ(capture.finish(),
                  Writes{std::string(indent, ' ') +
                         renderer.renderStyled(styles.ipStyle, "192.0.2.10/24") + "\n"});
    }
}

}  // namespace
}  // namespace ifpeer
