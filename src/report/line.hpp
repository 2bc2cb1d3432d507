#pragma once

#include <initializer_list>
#include <string_view>

#include "style/style.hpp"

namespace ifpeer {

// How long one write waits, in all, for a full non-blocking standard output to take its bytes.
inline constexpr int writeTimeLimitMs = 60'000;

// Writes bytes to standard output in one write(2), finishing a short write. A descriptor that
// is non-blocking and full (EAGAIN) is waited on with poll(2) for room, for at most the time
// limit counted from this write. Errors are ignored: the report has nowhere else to say them,
// and a reader that has gone ends it by SIGPIPE.
void writeOut(StandardOutput& output, std::string_view bytes);

// The same loop on descriptor fd (standard error, say), its waits counted on output's limit.
void writeAll(StandardOutput& output, int fd, std::string_view bytes);

// The line form of the report: operands joined by single spaces, then a line feed, one write.
void printLine(StandardOutput& output, std::initializer_list<std::string_view> operands);

}  // namespace ifpeer
