// The line form, as written to the fake kernel's descriptor 1.

#include "report/line.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace
}  // namespace ifpeer
