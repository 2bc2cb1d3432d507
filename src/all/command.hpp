#pragma once

#include <span>
#include <string_view>

#include "kernel/system_calls.hpp"

namespace ifpeer {

// ifpeer-all from its arguments (those after the program's name) to its exit status: --help or
// --version (0), a usage line on standard error for anything else (2), the failure line of a view
// that cannot be built (1), or ifpeer's report run in the view (0).
int runAllCommand(SystemCalls& calls, std::span<const std::string_view> arguments);

}  // namespace ifpeer
