#pragma once

#include <cstdint>

#include "kernel/system_calls.hpp"

namespace ifpeer {

// Waits with poll(2) until fd is ready for events or the monotonic deadline (nowMs) passes,
// retrying after EINTR. Gives false on time-out, with errno 0, or when poll itself failed, with
// errno its error.
bool waitReady(ReportCalls& calls, int fd, short events, std::int64_t deadline);

}  // namespace ifpeer
