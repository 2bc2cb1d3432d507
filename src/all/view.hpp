#pragma once

#include "kernel/result.hpp"
#include "kernel/system_calls.hpp"

namespace ifpeer {

// Moves the process into a mount namespace of its own, private throughout, and builds there a
// /var/run/netns/ that holds every entry of the host's (under its own name, opened and entered
// as on the host) and one more for every other network namespace that a process of the host is
// in, named by containerName. Nothing is written on a file system of the host: all that is made
// lies on a tmpfs mounted in the new namespace, and goes when the process ends.
//
// A failure gives "WHAT: ERROR-TEXT"; the process may then be left in the new namespace.
Result<void> buildView(SystemCalls& calls);

}  // namespace ifpeer
