#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace ifpeer {

// Every system call a run makes goes through these interfaces, which main hands down as the
// real calls of the C library (RealSystemCalls). Tests and fuzzers hand down a fake kernel
// instead, so a whole run works from bytes. Every call is pure: an implementation that leaves one
// out does not compile, so the shipped binary can never answer a call with a made-up failure.
//
// The descriptor, socket, namespace, directory and terminal calls behave like the C library's
// call of the same name: they return -1 and set errno on failure.
//
// Three parts: the descriptor calls both programs make (DescriptorCalls), the report's own
// (ReportCalls) and those of ifpeer-all's view and document (ViewCalls). Code takes the narrowest
// that serves it: the report never sees a mount, the view never a socket. SystemCalls is all of
// them, as a command's main hands it down.
class DescriptorCalls {
  public:
    DescriptorCalls() = default;
    DescriptorCalls(const DescriptorCalls&) = delete;
    DescriptorCalls& operator=(const DescriptorCalls&) = delete;
    DescriptorCalls(DescriptorCalls&&) = delete;
    DescriptorCalls& operator=(DescriptorCalls&&) = delete;
    virtual ~DescriptorCalls() = default;

    // Descriptors and namespaces.
    virtual int closeFd(int fd) = 0;
    virtual int openAt(int directoryFd, const char* path, int flags, mode_t mode) = 0;
    virtual int setNamespace(int fd, int namespaceType) = 0;  // setns(2)

    // Directories and the files in them.
    virtual ssize_t readDirectory(int fd, void* buffer, std::size_t length) = 0;  // getdents64(2)
    virtual int linkStatus(const char* path, struct stat* status) = 0;            // lstat(2)
    virtual int fileStatusFd(int fd, struct stat* status) = 0;                    // fstat(2)
};

// The report's calls: route netlink, standard output and what decides its colour.
class ReportCalls : public virtual DescriptorCalls {
  public:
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

    // Standard output (and error) and the environment that decides its colour.
    virtual ssize_t writeFd(int fd, const void* buffer, std::size_t length) = 0;
    virtual int terminalAttributes(int fd, termios* attributes) = 0;  // the TCGETS request
    // Not a system call: the value of an environment variable, nullptr when it is unset.
    virtual const char* getEnvironment(const char* name) = 0;
};

// ifpeer-all's own calls: a mount namespace of its own in which every network namespace is
// named, and the node's name and time for its document. The paths are absolute; mode, flags
// and errors as in the C library.
class ViewCalls : public virtual DescriptorCalls {
  public:
    virtual int unshareNamespaces(int flags) = 0;  // unshare(2)
    virtual int mountFileSystem(const char* source, const char* target, const char* type,
                                unsigned long flags, const void* data) = 0;  // mount(2)
    virtual int fileStatus(const char* path, struct stat* status) = 0;       // stat(2)
    virtual ssize_t readLink(const char* path, char* buffer,
                             std::size_t length) = 0;                   // readlink(2)
    virtual int makeNode(const char* path, mode_t mode) = 0;            // mknod(2), device 0
    virtual int makeDirectory(const char* path, mode_t mode) = 0;       // mkdir(2)
    virtual int makeSymlink(const char* target, const char* path) = 0;  // symlink(2)
    virtual int removeEntry(const char* path,
                            int flags) = 0;  // unlinkat(2) from the current directory
    virtual ssize_t readFd(int fd, void* buffer, std::size_t length) = 0;  // read(2)
    // The ioctls of a namespace descriptor (linux/nsfs.h): a new close-on-exec descriptor on the
    // user namespace that owns it (NS_GET_USERNS), and the owner of a user namespace
    // (NS_GET_OWNER_UID).
    virtual int owningUserNamespace(int fd) = 0;
    virtual int userNamespaceOwner(int fd, uid_t* owner) = 0;

    // The node's name and the time the document was made.
    virtual int systemName(utsname* name) = 0;  // uname(2)
    virtual int wallClock(timespec* now) = 0;   // clock_gettime(2) of CLOCK_REALTIME
};

// All of them: what main hands down.
class SystemCalls : public ReportCalls, public ViewCalls {};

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
    int fileStatusFd(int fd, struct stat* status) override;
    ssize_t writeFd(int fd, const void* buffer, std::size_t length) override;
    int terminalAttributes(int fd, termios* attributes) override;
    const char* getEnvironment(const char* name) override;

    int unshareNamespaces(int flags) override;
    int mountFileSystem(const char* source, const char* target, const char* type,
                        unsigned long flags, const void* data) override;
    int fileStatus(const char* path, struct stat* status) override;
    ssize_t readLink(const char* path, char* buffer, std::size_t length) override;
    int makeNode(const char* path, mode_t mode) override;
    int makeDirectory(const char* path, mode_t mode) override;
    int makeSymlink(const char* target, const char* path) override;
    int removeEntry(const char* path, int flags) override;
    ssize_t readFd(int fd, void* buffer, std::size_t length) override;

    int systemName(utsname* name) override;
    int wallClock(timespec* now) override;
    int owningUserNamespace(int fd) override;
    int userNamespaceOwner(int fd, uid_t* owner) override;
};

}  // namespace ifpeer
