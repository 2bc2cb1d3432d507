#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ifpeer {

// The name ifpeer-all gives a network namespace that has none, from the cgroup file
// (/proc/PID/cgroup) of the process with the lowest pid in it: the container's runtime and the
// first 12 hex digits of its id, the LXC or machine name, or "pid-PID" when no component of the
// cgroup path tells (or the file could not be read, nullopt).
std::string containerName(std::optional<std::string_view> cgroupFile, pid_t pid);

// base itself when no name of taken is base, else the first of base-2, base-3, ... that is free;
// the name is added to taken. A name too long for a directory entry falls back to fallback
// (itself short, and made unique the same way).
std::string claimName(const std::string& base, const std::string& fallback,
                      std::set<std::string>& taken);

}  // namespace ifpeer
