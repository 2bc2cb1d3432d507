// Standard output that cannot take the report: closed, /dev/full, a pipe without reader. Write
// errors are ignored, so the run goes on to its end; only a vanished reader with the default
// SIGPIPE disposition ends it.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "support/strace.hpp"

namespace ifpeer::test {
namespace {

// Enough links, addresses and a veth section for a few dozen writes.
const std::string topology =
    "ip link set lo up\n"
    "ip addr add 203.0.113.1/32 dev lo\n"
    "ip link add br0 address 02:00:00:00:00:01 type bridge\n"
    "ip addr add 192.0.2.1/24 dev br0\n"
    "ip addr add 198.51.100.1/24 dev br0\n"
    "ip netns add amber\n"
    "ip netns add blue\n"
    "ip link add veth0 address 02:00:00:00:00:10 type veth peer name veth1 "
    "address 02:00:00:00:00:11 netns blue\n"
    "ip addr add 192.0.2.17/28 dev veth0\n"
    "ip -n blue addr add 192.0.2.18/28 dev veth1\n"
    "ip -n blue link set lo up\n"
    "ip -n blue link set veth1 up\n";

const std::vector<std::string> plainEnvironment = runEnvironment();

struct Write {
    std::string bytes;
    std::string result;  // the return value, with the error name on failure
};

// The writes to descriptor 1 of a run under strace, in order.
std::vector<Write> tracedWrites(RunOptions options, RunResult& run) {
    const ScratchDir scratch;
    const std::string trace = scratch.path() + "/trace";
    options.wrapper = straceCommand(trace, {"-s", "65536", "-e", "trace=write"});
    run = runInSandbox(options);
    std::vector<Write> writes;
    for (const TracedCall& call : readTrace(trace)) {
        if (call.name == "write" && call.firstNumber() == 1) {
            writes.push_back({call.firstString(), call.resultWithoutDescription()});
        }
    }
    return writes;
}

struct OutputCase {
    std::string name;
    StandardOutput standardOutput;
    bool ignoreSigpipe;
    std::string error;  // what every write gives
};

std::ostream& operator<<(std::ostream& out, const OutputCase& c) {
    return out << c.name;
}

class UnwritableOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(UnwritableOutput, RunGoesOnToTheEndWithEveryWrite) {
    IFPEER_REQUIRE_SANDBOX();
    const OutputCase& c = GetParam();
    const RunOptions options{.setup = topology,
                             .environment = plainEnvironment,
                             .standardOutput = c.standardOutput,
                             .ignoreSigpipe = c.ignoreSigpipe};

    const RunResult run = runInSandbox(options);
    EXPECT_TRUE(run.exitedWithZero()) << "wait status " << run.waitStatus;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");

    // Every write of a normal run is still made, in the same order, and each one fails.
    RunResult normal;
    const std::vector<Write> expected =
        tracedWrites({.setup = topology, .environment = plainEnvironment}, normal);
    ASSERT_GE(expected.size(), 20U) << normal.out;
    RunResult traced;
    std::vector<Write> written = tracedWrites(options, traced);
    EXPECT_TRUE(traced.exitedWithZero()) << "wait status " << traced.waitStatus;
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i].bytes, expected[i].bytes) << "write " << i;
        EXPECT_EQ(written[i].result, "-1 " + c.error) << "write " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Output, UnwritableOutput,
    testing::Values(OutputCase{"Closed", StandardOutput::closed, false, "EBADF"},
                    OutputCase{"DevFull", StandardOutput::full, false, "ENOSPC"},
                    OutputCase{"ReaderGoneWithSigpipeIgnored", StandardOutput::readerGone, true,
                               "EPIPE"}),
    [](const testing::TestParamInfo<OutputCase>& param) { return param.param.name; });

TEST(UnwritableOutput, ReaderGoneEndsTheRunBySigpipe) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runInSandbox({.setup = topology,
                                        .environment = plainEnvironment,
                                        .standardOutput = StandardOutput::readerGone});
    ASSERT_TRUE(WIFSIGNALED(run.waitStatus)) << "wait status " << run.waitStatus;
    EXPECT_EQ(WTERMSIG(run.waitStatus), SIGPIPE);
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace ifpeer::test
