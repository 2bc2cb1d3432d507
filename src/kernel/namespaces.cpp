#include "kernel/namespaces.hpp"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>

#include "kernel/error_text.hpp"

namespace ifpeer {

namespace {

Result<NamespaceHandle> openWith(ReportCalls& calls, const char* path, int flags) {
    const int fd = calls.openAt(AT_FDCWD, path, flags, 0);
    if (fd < 0) {
        return failure(errorText(errno));
    }
    return fd;
}

}  // namespace

Result<NamespaceHandle> currentNamespace(ReportCalls& calls) {
    // The thread's own file: a namespace belongs to a thread, not to the process. The kernel
    // resolves thread-self through the pid namespace of the /proc it is in, so the path names
    // this thread even where getpid() and gettid() belong to another pid namespace than /proc.
    return openWith(calls, "/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

Result<NamespaceHandle> openNamespace(ReportCalls& calls, const std::string& path) {
    // Any file may sit among the entries: O_NONBLOCK so that a FIFO opens at once (and setns then
    // refuses it) instead of waiting for a writer, O_NOCTTY so that a terminal device is never
    // made the controlling terminal.
    return openWith(calls, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

Result<void> enterNamespace(ReportCalls& calls, NamespaceHandle handle) {
    if (calls.setNamespace(handle, CLONE_NEWNET) < 0) {
        return failure(errorText(errno));
    }
    return {};
}

Result<void> closeNamespace(ReportCalls& calls, NamespaceHandle& handle) {
    if (calls.closeFd(handle) < 0) {
        return failure(errorText(errno));
    }
    handle = noNamespace;
    return {};
}

}  // namespace ifpeer
