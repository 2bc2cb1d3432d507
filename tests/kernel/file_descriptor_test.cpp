// The descriptor owner: each descriptor closed once, by whoever holds it last, and never after
// it was given up.

#include "kernel/file_descriptor.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/null_system_calls.hpp"

namespace ifpeer::test {
namespace {

// Only closes, each one noted.
class ClosingCalls : public NullSystemCalls {
  public:
    int closeFd(int fd) override {
        closed.push_back(fd);
        return 0;
    }
    std::vector<int> closed;
};

TEST(FileDescriptor, ClosesOnceWhereverItIsMoved) {
    ClosingCalls calls;
    {
        FileDescriptor first(calls, 0);  // 0 is a descriptor like any other
        FileDescriptor moved(std::move(first));
        FileDescriptor assigned(calls, 7);
        assigned = std::move(moved);  // 7 is closed here, 0 moves on
        EXPECT_EQ(calls.closed, std::vector<int>{7});
        EXPECT_EQ(assigned.get(), 0);
        EXPECT_FALSE(first.isOpen());  // NOLINT(bugprone-use-after-move): moved-from is empty
    }
    EXPECT_EQ(calls.closed, (std::vector<int>{7, 0}));
}

TEST(FileDescriptor, ReleasedIsNeverClosed) {
    ClosingCalls calls;
    int kept = -1;
    {
        FileDescriptor held(calls, 5);
        kept = held.release();
        EXPECT_FALSE(held.isOpen());
        FileDescriptor reset(calls, 6);
        reset.reset();
        reset.reset();
    }
    EXPECT_EQ(kept, 5);
    EXPECT_EQ(calls.closed, std::vector<int>{6});
}

}  // namespace
}  // namespace ifpeer::test
