#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace ifpeer {

// Every system call a run makes, as one record of functions that main hands down. Each entry
// behaves like the C library's call of the same name: it returns -1 and sets errno on failure.
// Tests and fuzzers hand down a fake kernel instead, so the whole report runs from bytes.
struct SystemCalls {
    // Route netlink: one socket per dump, non-blocking, waited on with poll.
    int (*openSocket)(int domain, int type, int protocol) = nullptr;
    int (*bindSocket)(int fd, const sockaddr* address, socklen_t length) = nullptr;
    ssize_t (*sendTo)(int fd, const void* buffer, std::size_t length, int flags,
                      const sockaddr* address, socklen_t addressLength) = nullptr;
    int (*getSocketName)(int fd, sockaddr* address, socklen_t* length) = nullptr;
    ssize_t (*receiveFrom)(int fd, void* buffer, std::size_t length, int flags, sockaddr* address,
                           socklen_t* addressLength) = nullptr;
    int (*pollFds)(pollfd* fds, nfds_t count, int timeoutMs) = nullptr;
    std::int64_t (*nowMs)() = nullptr;  // a monotonic clock in milliseconds, for the time limits

    // Descriptors and network namespaces.
    int (*closeFd)(int fd) = nullptr;
    pid_t (*getPid)() = nullptr;
    pid_t (*getTid)() = nullptr;
    int (*openAt)(int directoryFd, const char* path, int flags, mode_t mode) = nullptr;
    int (*setNamespace)(int fd, int namespaceType) = nullptr;  // setns(2)

    // The directory of named namespaces.
    ssize_t (*readDirectory)(int fd, void* buffer, std::size_t length) = nullptr;  // getdents64(2)
    int (*linkStatus)(const char* path, struct stat* status) = nullptr;            // lstat(2)

    // Standard output and the environment that decides its colour.
    ssize_t (*writeFd)(int fd, const void* buffer, std::size_t length) = nullptr;
    int (*terminalAttributes)(int fd, termios* attributes) = nullptr;  // the TCGETS request
    const char* (*getEnvironment)(const char* name) =
        nullptr;  // not a system call; nullptr if unset
};

// The real calls of the C library.
extern const SystemCalls systemCalls;

}  // namespace ifpeer
