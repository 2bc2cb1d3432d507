// The line form and the write of every piece, as written to the fake kernel's descriptor 1: a
// pipe that may be full, non-blocking, read slowly or never.

#include "report/line.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_kernel.hpp"

namespace ifpeer {
namespace {

using Writes = std::vector<std::string>;
using test::FakeKernel;

// A non-blocking pipe that holds 4 bytes, whose reader takes all it holds every readEveryMs from
// then on; forever: never.
std::function<void(FakeKernel&)> smallPipe(std::int64_t firstReadMs, std::int64_t everyMs = 0) {
    return [firstReadMs, everyMs](FakeKernel& kernel) {
        kernel.outputNonBlocking = true;
        kernel.pipeCapacity = 4;
        kernel.readerStartMs = firstReadMs;
        kernel.readerEveryMs = everyMs;
    };
}

struct WriteCase {
    const char* name = nullptr;
    std::function<void(FakeKernel&)> output;
    std::vector<std::string> pieces;  // each written by one writeOut
    std::string arrived;              // what the reader got
    Writes writes;                    // the bytes of every write(2), in order
    std::vector<int> polls = {};      // the time-out of every poll
    std::int64_t waitedMs = 0;
    bool stillWaits = true;  // whether a later write would still wait for room
};

TEST(WriteOut, EveryByteReachesAReaderThatReads) {
    constexpr int limit = writeTimeLimitMs;
    const WriteCase cases[] = {
        {.name = "BlockingOutputOneWriteAPiece",
         .output = [](FakeKernel&) {},
         .pieces = {"lo ", " UP\n"},
         .arrived = "lo  UP\n",
         .writes = {"lo ", " UP\n"}},
        // A short write, then EAGAIN until the reader has taken what the pipe holds; each wait
        // counts from the write's first wait.
        {.name = "FullPipeWaitedOnUntilRead",
         .output = smallPipe(10, 10),
         .pieces = {"veth0 UP\n"},
         .arrived = "veth0 UP\n",
         .writes = {"veth0 UP\n", "0 UP\n", "0 UP\n", "\n", "\n"},
         .polls = {limit, limit - 10},
         .waitedMs = 20},
        // The reader's first read comes after the limit: the write gives up after 60 s.
        {.name = "ReaderThatNeverReadsGivenUpAfterTheLimit",
         .output = smallPipe(FakeKernel::forever),
         .pieces = {"veth0 UP\n"},
         .arrived = "veth",
         .writes = {"veth0 UP\n", "0 UP\n"},
         .polls = {limit},
         .waitedMs = limit,
         .stillWaits = false},
        {.name = "RoomAfterTheLimitTooLate",
         .output = smallPipe(limit + 1),
         .pieces = {"veth0 UP\n"},
         .arrived = "veth",
         .writes = {"veth0 UP\n", "0 UP\n"},
         .polls = {limit},
         .waitedMs = limit,
         .stillWaits = false},
        // A signal ends the first wait 1 ms before the limit; room comes in the last millisecond.
        {.name = "RoomInTheLastMillisecondTaken",
         .output =
             [](FakeKernel& kernel) {
                 smallPipe(limit)(kernel);
                 kernel.signalAt(limit - 1);
             },
         .pieces = {"veth0 UP"},
         .arrived = "veth0 UP",
         .writes = {"veth0 UP", "0 UP", "0 UP"},
         .polls = {limit, 1},
         .waitedMs = limit},
        // After a write that timed out, the later ones are made once each, without a wait.
        {.name = "WritesAfterATimeOutMadeWithoutWaiting",
         .output = smallPipe(FakeKernel::forever),
         .pieces = {"veth0 UP\n", "lo\n", "\n"},
         .arrived = "veth",
         .writes = {"veth0 UP\n", "0 UP\n", "lo\n", "\n"},
         .polls = {limit},
         .waitedMs = limit,
         .stillWaits = false},
        // Each write has its own limit: two waits of 50 s, 100 s in all.
        {.name = "EachWriteWaitsItsOwnLimit",
         .output = smallPipe(50'000, 50'000),
         .pieces = {"abcdefgh", "ijkl"},
         .arrived = "abcdefghijkl",
         .writes = {"abcdefgh", "efgh", "efgh", "ijkl", "ijkl"},
         .polls = {limit, limit},
         .waitedMs = 100'000},
        // A signal ends the wait; the wait goes on, within the same limit.
        {.name = "InterruptedWaitMadeAgain",
         .output =
             [](FakeKernel& kernel) {
                 smallPipe(20)(kernel);
                 kernel.signalAt(5);
             },
         .pieces = {"veth0"},
         .arrived = "veth0",
         .writes = {"veth0", "0", "0"},
         .polls = {limit, limit - 5},
         .waitedMs = 20},
        {.name = "InterruptedWriteMadeAgain",
         .output = [](FakeKernel& kernel) { kernel.failWrite("lo", EINTR); },
         .pieces = {"lo\n"},
         .arrived = "lo\n",
         .writes = {"lo\n", "lo\n"}},
        // Any other error loses the piece, once, and the next piece is written.
        {.name = "RefusedWriteNotMadeAgain",
         .output = [](FakeKernel& kernel) { kernel.failWrite("lo", EPERM); },
         .pieces = {"lo\n", "br0\n"},
         .arrived = "br0\n",
         .writes = {"lo\n", "br0\n"}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKernel kernel;
        c.output(kernel);
        StandardOutput output(kernel);
        for (const std::string& piece : c.pieces) {
            writeOut(output, piece);
        }
        kernel.endRun();
        EXPECT_EQ(kernel.problems(), std::vector<std::string>{});
        EXPECT_EQ(kernel.output(), c.arrived);
        EXPECT_EQ(kernel.writes(), c.writes);
        EXPECT_EQ(kernel.pollTimeouts(), c.polls);
        EXPECT_EQ(kernel.waitedMs(), c.waitedMs);
        EXPECT_EQ(output.waitsForRoom(), c.stillWaits);
    }
}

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
