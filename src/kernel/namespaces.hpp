#pragma once

#include <string>

#include "kernel/result.hpp"
#include "kernel/system_calls.hpp"

namespace ifpeer {

// An open, close-on-exec descriptor on a network namespace, or -1 when it holds none. Its opener
// owns it and closes it with closeNamespace.
using NamespaceHandle = int;

inline constexpr NamespaceHandle noNamespace = -1;

// A handle on the calling thread's own network namespace, through /proc/thread-self/ns/net.
Result<NamespaceHandle> currentNamespace(ReportCalls& calls);

// A handle on the namespace file at path; symbolic links are followed. Opening never blocks
// (a FIFO) and never takes a controlling terminal (a device).
Result<NamespaceHandle> openNamespace(ReportCalls& calls, const std::string& path);

// Moves the calling thread, and only it, into the network namespace of handle.
Result<void> enterNamespace(ReportCalls& calls, NamespaceHandle handle);

// Closes the handle; on success it becomes -1, on failure it is left as it was.
Result<void> closeNamespace(ReportCalls& calls, NamespaceHandle& handle);

}  // namespace ifpeer
