// The report on the real kernel, compared byte for byte.

#include <gtest/gtest.h>

#include "sandbox.hpp"

namespace ifpeer::test {
namespace {

TEST(Report, LoopbackAloneDownThenUp) {
    IFPEER_REQUIRE_SANDBOX();
    RunResult down = runInSandbox({});
    EXPECT_EQ(down.out, "lo   65536 DOWN\n\n");
    EXPECT_EQ(down.err, "");
    EXPECT_TRUE(down.exitedWithZero());

    RunResult up = runInSandbox({.setup = "ip link set lo up"});
    EXPECT_EQ(up.out, "lo   65536 UP\n   127.0.0.1/8\n\n");
    EXPECT_EQ(up.err, "");
    EXPECT_TRUE(up.exitedWithZero());
}

}  // namespace
}  // namespace ifpeer::test
