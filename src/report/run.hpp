#pragma once

#include "kernel/system_calls.hpp"

namespace ifpeer {

// The whole report, on the given system calls: one block per link of the calling thread's
// network namespace, every veth followed into the named namespaces. Never fails: the failure
// lines go to standard output like the rest.
void runReport(SystemCalls& calls);

}  // namespace ifpeer
