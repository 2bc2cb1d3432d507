// The real calls where the report relies on more than the C library's own contract.

#include "kernel/system_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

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

}  // namespace
}  // namespace ifpeer
