#pragma once

// The system calls of no kernel at all: every call fails with ENOSYS, the clock stands still at
// 0 and no environment variable is set. Only useful for tests and fuzzers: a double derives
// from it and overrides the calls it answers, and whatever it leaves out fails cleanly instead
// of crashing. A call added to SystemCalls is added here once, with its ENOSYS answer.
//
// One null for the report's calls and the view's: every double answers a whole run, and
// ifpeer-all's runs the view and the report on one object, so a null of one part alone would
// have no user.

#include <cerrno>
#include <cstdint>

#include "kernel/system_calls.hpp"

namespace ifpeer::test {

class NullSystemCalls : public SystemCalls {
  public:
    int openSocket(int /*domain*/, int /*type*/, int /*protocol*/) override {
        return notProvided();
    }
    int bindSocket(int /*fd*/, const sockaddr* /*address*/, socklen_t /*length*/) override {
        return notProvided();
    }
    ssize_t sendTo(int /*fd*/, const void* /*buffer*/, std::size_t /*length*/, int /*flags*/,
                   const sockaddr* /*address*/, socklen_t /*addressLength*/) override {
        return notProvided();
    }
    int getSocketName(int /*fd*/, sockaddr* /*address*/, socklen_t* /*length*/) override {
        return notProvided();
    }
    ssize_t receiveFrom(int /*fd*/, void* /*buffer*/, std::size_t /*length*/, int /*flags*/,
                        sockaddr* /*address*/, socklen_t* /*addressLength*/) override {
        return notProvided();
    }
    int pollFds(pollfd* /*fds*/, nfds_t /*count*/, int /*timeoutMs*/) override {
        return notProvided();
    }
    std::int64_t nowMs() override { return 0; }
    int closeFd(int /*fd*/) override { return notProvided(); }
    int openAt(int /*directoryFd*/, const char* /*path*/, int /*flags*/, mode_t /*mode*/) override {
        return notProvided();
    }
    int setNamespace(int /*fd*/, int /*namespaceType*/) override { return notProvided(); }
    ssize_t readDirectory(int /*fd*/, void* /*buffer*/, std::size_t /*length*/) override {
        return notProvided();
    }
    int linkStatus(const char* /*path*/, struct stat* /*status*/) override { return notProvided(); }
    int fileStatusFd(int /*fd*/, struct stat* /*status*/) override { return notProvided(); }
    ssize_t writeFd(int /*fd*/, const void* /*buffer*/, std::size_t /*length*/) override {
        return notProvided();
    }
    int terminalAttributes(int /*fd*/, termios* /*attributes*/) override { return notProvided(); }
    const char* getEnvironment(const char* /*name*/) override { return nullptr; }

    int unshareNamespaces(int /*flags*/) override { return notProvided(); }
    int mountFileSystem(const char* /*source*/, const char* /*target*/, const char* /*type*/,
                        unsigned long /*flags*/, const void* /*data*/) override {
        return notProvided();
    }
    int fileStatus(const char* /*path*/, struct stat* /*status*/) override { return notProvided(); }
    ssize_t readLink(const char* /*path*/, char* /*buffer*/, std::size_t /*length*/) override {
        return notProvided();
    }
    int makeNode(const char* /*path*/, mode_t /*mode*/) override { return notProvided(); }
    int makeDirectory(const char* /*path*/, mode_t /*mode*/) override { return notProvided(); }
    int makeSymlink(const char* /*target*/, const char* /*path*/) override { return notProvided(); }
    int removeEntry(const char* /*path*/, int /*flags*/) override { return notProvided(); }
    ssize_t readFd(int /*fd*/, void* /*buffer*/, std::size_t /*length*/) override {
        return notProvided();
    }
    int owningUserNamespace(int /*fd*/) override { return notProvided(); }
    int userNamespaceOwner(int /*fd*/, uid_t* /*owner*/) override { return notProvided(); }

    int systemName(utsname* /*name*/) override { return notProvided(); }
    int wallClock(timespec* /*now*/) override { return notProvided(); }

  private:
    static int notProvided() {
        errno = ENOSYS;
        return -1;
    }
};

}  // namespace ifpeer::test
