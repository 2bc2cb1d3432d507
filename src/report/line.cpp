#include "report/line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ifpeer {

void writeOut(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void printLine(std::initializer_list<std::string_view> operands) {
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
    writeOut(line);
}

}  // namespace ifpeer
