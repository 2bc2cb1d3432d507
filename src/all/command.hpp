#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kernel/system_calls.hpp"

namespace ifpeer {

// ifpeer-all from its arguments (those after the program's name) to its exit status: --help or
// --version (0), a usage line on standard error for anything else (2), the failure line of a view
// that cannot be built (1), or ifpeer's report (with --json, its facts as one JSON document) run
// in the view: 0 when every process was seen
// (but those that ended meanwhile), 3 with a line on standard error for each kind of thing it
// had to pass over, or when the owners of names could not be checked.
int runAllCommand(SystemCalls& calls, std::span<const std::string_view> arguments);

// text made one line fit for standard error: each byte that is a control character (C0, DEL, or
// a C1 control as UTF-8), a backslash, or not part of valid UTF-8 written as \xHH.
std::string lineSafe(std::string_view text);

}  // namespace ifpeer
