#include "kernel/wait.hpp"

#include <poll.h>

#include <cerrno>

namespace ifpeer {

bool waitReady(ReportCalls& calls, int fd, short events, std::int64_t deadline) {
    for (;;) {
        const std::int64_t remaining = deadline - calls.nowMs();
        if (remaining <= 0) {
            errno = 0;
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = calls.pollFds(&entry, 1, static_cast<int>(remaining));
        if (ready > 0) {
            return true;  // ready, or an error condition the next call on fd will report
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace ifpeer
