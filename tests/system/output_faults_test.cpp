// Standard output that cannot take the report: closed, /dev/full, a pipe without reader. Write
// errors are ignored, so the run goes on to its end; only a vanished reader with the default
// SIGPIPE disposition ends it. And one that takes it slowly: a non-blocking pipe whose reader
// lags behind still gets every byte.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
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

// lo (up) and 111 bridges with 25 addresses each, 192.0.2.1/24 to 192.0.2.25/24 (the first the
// primary, the rest secondaries, which the kernel keeps in the order they were added): a report
// of 3,000 lines, some 48 KB.
constexpr int bridges = 111;
constexpr int addressesPerBridge = 25;

std::string manyBridgesSetup() {
    std::string links;
    std::string addresses;
    for (int i = 1; i <= bridges; ++i) {
        std::array<char, 128> line{};
        std::snprintf(line.data(), line.size(),
                      "link add br%d address 02:00:00:00:00:%02x type bridge\n", i, i);
        links += line.data();
        for (int a = 1; a <= addressesPerBridge; ++a) {
            std::snprintf(line.data(), line.size(), "address add 192.0.2.%d/24 dev br%d\n", a, i);
            addresses += line.data();
        }
    }
    return "ip link set lo up\nip -batch - <<'END'\n" + links + addresses + "END\n";
}

std::string manyBridgesReport() {
    std::string report = "lo   65536 UP\n   127.0.0.1/8\n\n";
    for (int i = 1; i <= bridges; ++i) {
        std::array<char, 64> line{};
        std::snprintf(line.data(), line.size(), "br%d  02:00:00:00:00:%02x 1500 DOWN\n", i, i);
        report += line.data();
        for (int a = 1; a <= addressesPerBridge; ++a) {
            report += "   192.0.2." + std::to_string(a) + "/24\n";
        }
        report += "\n";
    }
    return report;
}

// ifpeer's end of the pipe non-blocking, as a parent that shares its pipe may leave it; the pipe
// holds one page, and its reader waits half a second after the first bytes, then takes 4 KiB
// every 5 ms. Every write that meets a full pipe waits for room and goes on with what is left,
// so every byte arrives, in order; traced, the waits are polls of descriptor 1 for room.
TEST(NonBlockingOutput, SlowReaderGetsEveryByte) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string setup = manyBridgesSetup();
    const std::string expected = manyBridgesReport();
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 3000);
    const RunOptions slowPipe{.setup = setup,
                              .environment = plainEnvironment,
                              .nonBlockingOutput = true,
                              .pipeCapacity = 4096,
                              .slowReader = SlowReader{.firstDelay = std::chrono::milliseconds(500),
                                                       .interval = std::chrono::milliseconds(5),
                                                       .bytes = 4096}};
    const RunResult run = runInSandbox(slowPipe);
    EXPECT_EQ(run.out.size(), expected.size());
    EXPECT_TRUE(run.out == expected) << "the report differs from its expected 3,000 lines";
    expectCleanRun(run);

    // Traced (only the calls traced stop the run: --seccomp-bpf), the reader waits for a full
    // pipe, since the run goes slower: within 18 bytes of its page, the longest piece written.
    const ScratchDir scratch;
    const std::string trace = scratch.path() + "/trace";
    RunOptions traced = slowPipe;
    traced.slowReader->filledTo = 4096 - 18;
    traced.wrapper = straceCommand(
        trace, {"--seccomp-bpf", "-xx", "-s", "65536", "-e", "trace=write,poll,ppoll"});
    const RunResult tracedRun = runInSandbox(traced);
    EXPECT_TRUE(tracedRun.out == expected) << "the traced run's report differs";
    EXPECT_TRUE(tracedRun.exitedWithZero()) << tracedRun.err;
    // Each write that meets the full pipe is followed by a wait for room on descriptor 1, and
    // the bytes the writes took are the report.
    std::string written;
    int full = 0;
    std::vector<std::string> problems;  // the first few
    const auto problem = [&](const std::string& text) {
        if (problems.size() < 5) {
            problems.push_back(text);
        }
    };
    const std::vector<TracedCall> calls = readTrace(trace);
    const auto waitsForRoom = [&](std::size_t i) {
        return i < calls.size() && calls[i].name.ends_with("poll") &&
               calls[i].arguments.starts_with("[{fd=1, events=POLLOUT}], 1, ");
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const TracedCall& call = calls[i];
        const bool metFullPipe = call.resultWithoutDescription() == "-1 EAGAIN";
        if (call.name == "write" && call.firstNumber() == 1 && call.returned() > 0) {
            written += call.firstString().substr(0, static_cast<std::size_t>(call.returned()));
        } else if (call.name == "write" && metFullPipe) {
            ++full;
            if (!waitsForRoom(i + 1)) {
                problem("no wait for room after: " + call.line);
            }
        } else if (!waitsForRoom(i) || i == 0 ||
                   calls[i - 1].resultWithoutDescription() != "-1 EAGAIN") {
            problem("unexpected: " + call.line);
        }
    }
    EXPECT_TRUE(written == expected) << "the bytes the traced writes took differ";
    EXPECT_GT(full, 0) << "no write met a full pipe";
    EXPECT_EQ(problems, std::vector<std::string>{});
    std::cout << "slow reader: the run took " << run.elapsed.count() << " ms; traced, "
              << tracedRun.elapsed.count() << " ms, in which " << full
              << " writes met a full pipe\n";
}

}  // namespace
}  // namespace ifpeer::test
