/*
 * Forwards the program's calls to the C library, mostly one to one: arguments go through as given
 * and the result comes back unchanged, with errno as the library left it for the caller to read.
 * Nothing is retried or looped here, so EINTR, short counts and time-outs are the caller's to
 * handle. The object holds no state, and the calls need no order beyond the kernel's own. The
 * leading :: picks the global C function.
 */
#include "kernel/system_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace ifpeer {

int RealSystemCalls::openSocket(int domain, int type, int protocol) {
    return ::socket(domain, type, protocol);
}

int RealSystemCalls::bindSocket(int fd, const sockaddr* address, socklen_t length) {
    return ::bind(fd, address, length);
}

ssize_t RealSystemCalls::sendTo(int fd, const void* buffer, std::size_t length, int flags,
                                const sockaddr* address, socklen_t addressLength) {
    return ::sendto(fd, buffer, length, flags, address, addressLength);
}

int RealSystemCalls::getSocketName(int fd, sockaddr* address, socklen_t* length) {
    return ::getsockname(fd, address, length);
}

// addressLength goes in as the room at address and comes back as the sender address's length, so a
// caller that loops must set it again before each call.
ssize_t RealSystemCalls::receiveFrom(int fd, void* buffer, std::size_t length, int flags,
                                     sockaddr* address, socklen_t* addressLength) {
    return ::recvfrom(fd, buffer, length, flags, address, addressLength);
}

int RealSystemCalls::pollFds(pollfd* fds, nfds_t count, int timeoutMs) {
    return ::poll(fds, count, timeoutMs);
}

std::int64_t RealSystemCalls::nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened to 64 bits before the multiplication, so a 32-bit time_t cannot overflow. The
    // division drops the part below a millisecond: 5 s and 1,999,999 ns give 5001.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int RealSystemCalls::closeFd(int fd) {
    return ::close(fd);
}

int RealSystemCalls::openAt(int directoryFd, const char* path, int flags, mode_t mode) {
    return ::openat(directoryFd, path, flags, mode);
}

int RealSystemCalls::setNamespace(int fd, int namespaceType) {
    return ::setns(fd, namespaceType);
}

// Gives the number of bytes filled with variable-length records, and 0 at the end of the
// directory.
ssize_t RealSystemCalls::readDirectory(int fd, void* buffer, std::size_t length) {
    return ::getdents64(fd, buffer, length);
}

// A symbolic link is reported itself, not its target; fileStatus follows it.
int RealSystemCalls::linkStatus(const char* path, struct stat* status) {
    return ::lstat(path, status);
}

ssize_t RealSystemCalls::writeFd(int fd, const void* buffer, std::size_t length) {
    return ::write(fd, buffer, length);
}

int RealSystemCalls::terminalAttributes(int fd, termios* attributes) {
    return ::tcgetattr(fd, attributes);
}

// The text belongs to the environment: the caller must not free it.
const char* RealSystemCalls::getEnvironment(const char* name) {
    return std::getenv(name);
}

// ---- ifpeer-all's view.

int RealSystemCalls::unshareNamespaces(int flags) {
    return ::unshare(flags);
}

int RealSystemCalls::mountFileSystem(const char* source, const char* target, const char* type,
                                     unsigned long flags, const void* data) {
    return ::mount(source, target, type, flags, data);
}

int RealSystemCalls::fileStatusFd(int fd, struct stat* status) {
    return ::fstat(fd, status);
}

int RealSystemCalls::fileStatus(const char* path, struct stat* status) {
    return ::stat(path, status);
}

// readlink(2) adds no terminating null and cuts a long target silently, so the returned count is
// the text's only end, and a count equal to length may mean a cut.
ssize_t RealSystemCalls::readLink(const char* path, char* buffer, std::size_t length) {
    return ::readlink(path, buffer, length);
}

int RealSystemCalls::makeNode(const char* path, mode_t mode) {
    return ::mknod(path, mode, 0);
}

int RealSystemCalls::makeDirectory(const char* path, mode_t mode) {
    return ::mkdir(path, mode);
}

int RealSystemCalls::makeSymlink(const char* target, const char* path) {
    return ::symlink(target, path);
}

// With flags 0 this removes a file or link; an empty directory needs AT_REMOVEDIR.
int RealSystemCalls::removeEntry(const char* path, int flags) {
    return ::unlinkat(AT_FDCWD, path, flags);
}

ssize_t RealSystemCalls::readFd(int fd, void* buffer, std::size_t length) {
    return ::read(fd, buffer, length);
}

// ---- ifpeer-all's JSON document.

int RealSystemCalls::systemName(utsname* name) {
    return ::uname(name);
}

int RealSystemCalls::wallClock(timespec* now) {
    return ::clock_gettime(CLOCK_REALTIME, now);
}

// On success the result is a descriptor that the caller has to close.
int RealSystemCalls::owningUserNamespace(int fd) {
    return ::ioctl(fd, NS_GET_USERNS);
}

// fd must be on a user namespace, such as owningUserNamespace gives. The owner arrives through the
// pointer; the return value tells only success or failure.
int RealSystemCalls::userNamespaceOwner(int fd, uid_t* owner) {
    return ::ioctl(fd, NS_GET_OWNER_UID, owner);
}

}  // namespace ifpeer
