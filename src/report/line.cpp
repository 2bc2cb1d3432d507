#include "report/line.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/wait.hpp"

namespace ifpeer {

void writeOut(StandardOutput& output, std::string_view bytes) {
    writeAll(output, STDOUT_FILENO, bytes);
}

void writeAll(StandardOutput& output, int fd, std::string_view bytes) {
    ReportCalls& calls = output.calls();
    // Read at the first wait: until then no time has passed that a time limit would count.
    std::optional<std::int64_t> deadline;
    while (!bytes.empty()) {
        const ssize_t written = calls.writeFd(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && output.waitsForRoom()) {
            if (!deadline) {
                deadline = calls.nowMs() + writeTimeLimitMs;
            }
            if (waitReady(calls, fd, POLLOUT, *deadline)) {
                continue;
            }
            output.stopWaiting();  // a reader that never reads: the rest of the report is lost
        }
        return;  // any other failure, or nothing taken: trying again would only spin
    }
}

void printLine(StandardOutput& output, std::initializer_list<std::string_view> operands) {
    std::string line;
    bool first = true;
    for (const std::string_view operand : operands) {
        if (!first) {
            line += ' ';
        }
        line += operand;
        first = false;
    }
    line += '\n';
    writeOut(output, line);
}

}  // namespace ifpeer
