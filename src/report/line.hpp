#pragma once

#include <initializer_list>
#include <string_view>

#include "kernel/system_calls.hpp"

namespace ifpeer {

// Writes bytes to standard output in one write(2), finishing a short write. Errors are ignored:
// the report has nowhere else to say them, and a reader that has gone ends it by SIGPIPE.
void writeOut(SystemCalls& calls, std::string_view bytes);

// The line form of the report: operands joined by single spaces, then a line feed, one write.
void printLine(SystemCalls& calls, std::initializer_list<std::string_view> operands);

}  // namespace ifpeer
