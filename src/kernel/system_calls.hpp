#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace ifpeer {

// Every system call a run makes, behind one interface that main hands down, as the real calls
// of the C library (RealSystemCalls). Tests and fuzzers hand down a fake kernel instead, so the
// whole report runs from bytes. Every call is pure: an implementation that leaves one out does
// not compile, so the shipped binary can never answer a call with a made-up failure.
//
// The descriptor, socket, namespace, directory and terminal calls behave like the C library's
// call of the same name: they return -1 and set errno on failure.
class SystemCalls {
  public:
    SystemCalls() = default;
    SystemCalls(const SystemCalls&) = delete;
    SystemCalls& operator=(const SystemCalls&) = delete;
    SystemCalls(SystemCalls&&) = delete;
    SystemCalls& operator=(SystemCalls&&) = delete;
    virtual ~SystemCalls() = default;

    // Route netlink: one socket per dump, non-blocking, waited on with poll.
    virtual int openSocket(int domain, int type, int protocol) = 0;
    virtual int bindSocket(int fd, const sockaddr* address, socklen_t length) = 0;
    virtual ssize_t sendTo(int fd, const void* buffer, std::size_t length, int flags,
                           const sockaddr* address, socklen_t addressLength) = 0;
    virtual int getSocketName(int fd, sockaddr* address, socklen_t* length) = 0;
    virtual ssize_t receiveFrom(int fd, void* buffer, std::size_t length, int flags,
                                sockaddr* address, socklen_t* addressLength) = 0;
    virtual int pollFds(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    // A monotonic clock in milliseconds, for the time limits; it cannot fail.
    virtual std::int64_t nowMs() = 0;

    // Descriptors and network namespaces.
    virtual int closeFd(int fd) = 0;
    virtual int openAt(int directoryFd, const char* path, int flags, mode_t mode) = 0;
    virtual int setNamespace(int fd, int namespaceType) = 0;  // setns(2)

    // The directory of named namespaces.
    virtual ssize_t readDirectory(int fd, void* buffer, std::size_t length) = 0;  // getdents64(2)
    virtual int linkStatus(const char* path, struct stat* status) = 0;            // lstat(2)

    // Standard output and the environment that decides its colour.
    virtual ssize_t writeFd(int fd, const void* buffer, std::size_t length) = 0;
    virtual int terminalAttributes(int fd, termios* attributes) = 0;  // the TCGETS request
    // Not a system call: the value of an environment variable, nullptr when it is unset.
    virtual const char* getEnvironment(const char* name) = 0;
};

// The real calls of the C library: the one implementation the shipped binary uses.
class RealSystemCalls final : public SystemCalls {
  public:
    int openSocket(int domain, int type, int protocol) override;
    int bindSocket(int fd, const sockaddr* address, socklen_t length) override;
    ssize_t sendTo(int fd, const void* buffer, std::size_t length, int flags,
                   const sockaddr* address, socklen_t addressLength) override;
    int getSocketName(int fd, sockaddr* address, socklen_t* length) override;
    ssize_t receiveFrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* address,
                        socklen_t* addressLength) override;
    int pollFds(pollfd* fds, nfds_t count, int timeoutMs) override;
    std::int64_t nowMs() override;
    int closeFd(int fd) override;
    int openAt(int directoryFd, const char* path, int flags, mode_t mode) override;
    int setNamespace(int fd, int namespaceType) override;
    ssize_t readDirectory(int fd, void* buffer, std::size_t length) override;
    int linkStatus(const char* path, struct stat* status) override;
    ssize_t writeFd(int fd, const void* buffer, std::size_t length) override;
    int terminalAttributes(int fd, termios* attributes) override;
    const char* getEnvironment(const char* name) override;
};

}  // namespace ifpeer
