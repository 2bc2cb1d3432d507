#pragma once

#include <string>
#include <vector>

#include "kernel/result.hpp"
#include "kernel/system_calls.hpp"

namespace ifpeer {

// The names in directory (without "." and ".."), each confirmed with lstat(2), sorted by raw
// bytes. Entries that vanish before their lstat are left out; any other failure fails the
// whole listing.
Result<std::vector<std::string>> listNamespaceEntries(SystemCalls& calls,
                                                      const std::string& directory);

}  // namespace ifpeer
