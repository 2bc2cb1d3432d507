#include "kernel/system_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace ifpeer {

namespace {

std::int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// openat(2) and getenv(3) have C signatures that a plain function pointer cannot take.
int openAt(int directoryFd, const char* path, int flags, mode_t mode) {
    return ::openat(directoryFd, path, flags, mode);
}

const char* getEnvironment(const char* name) {
    return std::getenv(name);
}

}  // namespace

const SystemCalls systemCalls = {
    .openSocket = ::socket,
    .bindSocket = ::bind,
    .sendTo = ::sendto,
    .getSocketName = ::getsockname,
    .receiveFrom = ::recvfrom,
    .pollFds = ::poll,
    .nowMs = monotonicMs,
    .closeFd = ::close,
    .getPid = ::getpid,
    .getTid = ::gettid,
    .openAt = openAt,
    .setNamespace = ::setns,
    .readDirectory = ::getdents64,
    .linkStatus = ::lstat,
    .writeFd = ::write,
    .terminalAttributes = ::tcgetattr,
    .getEnvironment = getEnvironment,
};

}  // namespace ifpeer
