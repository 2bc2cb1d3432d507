#pragma once

#include <string>

namespace ifpeer {

// The report's text for a system error number: the C library's description with its first word
// in lower case, or "errno N" for numbers that have no description.
std::string errorText(long long errorNumber);

}  // namespace ifpeer
