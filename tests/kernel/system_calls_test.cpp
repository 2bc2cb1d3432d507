// The real calls where the report relies on more than the C library's own contract.

#include "kernel/system_calls.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "report/run.hpp"
#include "support/null_system_calls.hpp"

namespace ifpeer {
namespace {

// The time limits count milliseconds on a clock that never goes back. Four steps of 300 ms
// cross at least one whole second. The bounds are loose: this checks the unit and the direction,
// not how punctual the sleep is.
TEST(RealSystemCalls, ClockCountsMillisecondsForwards) {
    RealSystemCalls calls;
    std::int64_t last = calls.nowMs();
    for (int step = 0; step < 4; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::int64_t now = calls.nowMs();
        EXPECT_GE(now - last, 250) << "step " << step;
        EXPECT_LE(now - last, 2000) << "step " << step;
        last = now;
    }
}

// A double built on the null calls provides only what a test reaches: the calls it leaves out
// fail with ENOSYS instead of crashing. These provide writes, and maybe the namespace file.
class PartialCalls : public test::NullSystemCalls {
  public:
    explicit PartialCalls(bool opensFiles) : opensFiles_(opensFiles) {}

    ssize_t writeFd(int /*fd*/, const void* buffer, std::size_t length) override {
        output.append(static_cast<const char*>(buffer), length);
        return static_cast<ssize_t>(length);
    }
    int openAt(int directoryFd, const char* path, int flags, mode_t mode) override {
        return opensFiles_ ? 3 : NullSystemCalls::openAt(directoryFd, path, flags, mode);
    }
    int closeFd(int /*fd*/) override { return 0; }

    std::string output;

  private:
    bool opensFiles_;
};

TEST(NullSystemCalls, CallsLeftOutFailWithEnosys) {
    PartialCalls writesOnly(false);
    runReport(writesOnly);
    EXPECT_EQ(writesOnly.output, "Error getting current namespace: function not implemented\n");

    PartialCalls noSockets(true);
    runReport(noSockets);
    EXPECT_EQ(noSockets.output, "Error listing links: function not implemented\n");

    test::NullSystemCalls nothing;
    runReport(nothing);  // nowhere to write: it only must not crash
    EXPECT_EQ(nothing.nowMs(), 0);
    EXPECT_EQ(nothing.getEnvironment("PATH"), nullptr);
}

}  // namespace
}  // namespace ifpeer
