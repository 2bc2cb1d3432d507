// The line form and the address line, as written to the fake kernel's descriptor 1.

#include "report/line.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "report/block.hpp"
#include "report/report.hpp"
#include "support/fake_kernel.hpp"

namespace ifpeer {
namespace {

using Writes = std::vector<std::string>;

TEST(PrintLine, OperandsJoinedBySingleSpacesInOneWrite) {
    const struct {
        std::initializer_list<std::string_view> operands;
        const char* expected = nullptr;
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
        test::FakeKernel kernel;
        StandardOutput output(kernel);
        printLine(output, c.operands);
        EXPECT_EQ(kernel.writes(), Writes{c.expected});
    }
}

TEST(PrintAddressLine, IndentThenStyledAddressInOneWrite) {
    const AddressRecord record{2, std::array<std::uint8_t, 4>{192, 0, 2, 10}, 24};
    for (const std::size_t indent : {3U, 6U, 8U}) {
        // On a 256-colour terminal, so that the address is styled.
        test::FakeKernel kernel;
        kernel.terminal = true;
        kernel.environment = {{"TERM", "xterm-256color"}};
        Report report(kernel);
        printAddressLine(report, indent, record);
        const std::string address =
            report.renderer.renderStyled(report.styles.ipStyle, "192.0.2.10/24");
        EXPECT_NE(address, "192.0.2.10/24");
        EXPECT_EQ(kernel.writes(), Writes{std::string(indent, ' ') + address + "\n"});
    }
}

}  // namespace
}  // namespace ifpeer
