#include "report/line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ifpeer {

void writeOut(SystemCalls& calls, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = calls.writeFd(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // nothing was taken: trying again would only spin
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void printLine(SystemCalls& calls, std::initializer_list<std::string_view> operands) {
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
    writeOut(calls, line);
}

}  // namespace ifpeer
