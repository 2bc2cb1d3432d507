#include "kernel/namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/error_text.hpp"

namespace ifpeer {

Result<NamespaceHandle> currentNamespace() {
    // The thread's own file: a namespace belongs to a thread, not to the process.
    const std::string path =
        "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(gettid()) + "/ns/net";
    return openNamespace(path);
}

Result<NamespaceHandle> openNamespace(const std::string& path) {
    const int fd = openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return failure(errorText(errno));
    }
    return fd;
}

Result<void> enterNamespace(NamespaceHandle handle) {
    if (setns(handle, CLONE_NEWNET) < 0) {
        return failure(errorText(errno));
    }
    return {};
}

Result<void> closeNamespace(NamespaceHandle& handle) {
    if (close(handle) < 0) {
        return failure(errorText(errno));
    }
    handle = noNamespace;
    return {};
}

}  // namespace ifpeer
