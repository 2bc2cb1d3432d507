#include "kernel/namespaces.hpp"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>

#include "kernel/error_text.hpp"

namespace ifpeer {

Result<NamespaceHandle> currentNamespace(SystemCalls& calls) {
    // The thread's own file: a namespace belongs to a thread, not to the process.
    const pid_t processId = calls.getPid();
    const pid_t threadId = calls.getTid();
    const std::string path =
        "/proc/" + std::to_string(processId) + "/task/" + std::to_string(threadId) + "/ns/net";
    return openNamespace(calls, path);
}

Result<NamespaceHandle> openNamespace(SystemCalls& calls, const std::string& path) {
    const int fd = calls.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return failure(errorText(errno));
    }
    return fd;
}

Result<void> enterNamespace(SystemCalls& calls, NamespaceHandle handle) {
    if (calls.setNamespace(handle, CLONE_NEWNET) < 0) {
        return failure(errorText(errno));
    }
    return {};
}

Result<void> closeNamespace(SystemCalls& calls, NamespaceHandle& handle) {
    if (calls.closeFd(handle) < 0) {
        return failure(errorText(errno));
    }
    handle = noNamespace;
    return {};
}

}  // namespace ifpeer
