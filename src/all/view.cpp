#include "all/view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "all/container_name.hpp"
#include "kernel/directory.hpp"
#include "kernel/error_text.hpp"

namespace ifpeer {

namespace {

constexpr std::string_view netnsPath = "/var/run/netns";
constexpr const char* ownNamespacePath = "/proc/thread-self/ns/net";

// A namespace (or any file) as stat(2) tells them apart.
using FileId = std::pair<dev_t, ino_t>;

std::unexpected<std::string> stepFailed(std::string_view what) {
    return failure(std::string(what) + ": " + errorText(errno));
}

std::string entryPath(std::string_view name) {
    return std::string(netnsPath).append("/").append(name);
}

// An entry of the host's /var/run/netns/, to be made again in the view.
struct HostEntry {
    enum class Kind { symlink, directory, other };
    std::string name;
    Kind kind = Kind::other;
    std::string target{};  // symlink: where it points
};

// The host's directory of named namespaces as the view needs it.
struct HostDirectory {
    bool present = false;
    // An O_PATH descriptor on the host's directory, opened in the new namespace before the
    // tmpfs covers it: its entries stay reachable below it as /proc/self/fd/N/NAME.
    int fd = -1;
    std::vector<HostEntry> entries{};
};

Result<std::string> readLinkTarget(SystemCalls& calls, const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = calls.readLink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return failure(errorText(errno));
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);  // maybe cut short: read it again with more room
    }
}

// Reads the host's entries: their kinds, the targets of symbolic links, and into named the
// file behind each (links followed), so that a namespace with a name gets no second one.
Result<HostDirectory> readHostDirectory(SystemCalls& calls, std::set<FileId>& named,
                                        NameClaims& taken) {
    HostDirectory host;
    const std::string directory(netnsPath);
    host.fd = calls.openAt(AT_FDCWD, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (host.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return host;  // nothing named: the view's directory starts empty
        }
        return stepFailed("reading " + directory);
    }
    host.present = true;
    auto names = listNamespaceEntries(calls, directory);
    if (!names) {
        calls.closeFd(host.fd);
        return failure("reading " + directory + ": " + names.error());
    }
    host.entries.reserve(names->size());
    for (std::string& name : *names) {
        const std::string path = entryPath(name);
        struct stat status = {};
        if (calls.linkStatus(path.c_str(), &status) != 0) {
            continue;  // gone since the listing, as ifpeer would pass it over
        }
        HostEntry entry{.name = std::move(name)};
        if (S_ISLNK(status.st_mode)) {
            auto target = readLinkTarget(calls, path);
            if (!target) {
                continue;  // replaced or gone since its lstat
            }
            entry.kind = HostEntry::Kind::symlink;
            entry.target = std::move(*target);
        } else if (S_ISDIR(status.st_mode)) {
            entry.kind = HostEntry::Kind::directory;
        }
        if (calls.fileStatus(path.c_str(), &status) == 0) {
            named.insert({status.st_dev, status.st_ino});
        }
        taken.reserve(entry.name);
        host.entries.push_back(std::move(entry));
    }
    return host;
}

// A tmpfs of the new namespace over the host's directory, or over /var/run (through its
// symbolic link to /run, if any) with an empty netns directory made on it: a directory made
// anywhere else would land on a file system of the host.
Result<void> coverDirectory(SystemCalls& calls, bool present) {
    constexpr unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    const std::string directory(netnsPath);
    const std::string mountPoint = present ? directory : "/var/run";
    if (calls.mountFileSystem("ifpeer-all", mountPoint.c_str(), "tmpfs", flags, "mode=0755") != 0) {
        return stepFailed("tmpfs over " + mountPoint);
    }
    if (!present && calls.makeDirectory(directory.c_str(), 0755) != 0) {
        return stepFailed("making " + directory);
    }
    return {};
}

// Binds source onto a new empty file (or directory) of the view named name. A source that has
// gone (its process ended, its entry was removed) is passed over: false, and no file is left.
Result<bool> bindEntry(SystemCalls& calls, const std::string& source, const std::string& name,
                       bool directory) {
    const std::string path = entryPath(name);
    const int made =
        directory ? calls.makeDirectory(path.c_str(), 0755) : calls.makeNode(path.c_str(), S_IFREG);
    if (made != 0) {
        return stepFailed("making " + path);
    }
    if (calls.mountFileSystem(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        if (errno != ENOENT && errno != ESRCH) {
            return stepFailed("binding " + path);
        }
        if (calls.removeEntry(path.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
            return stepFailed("removing " + path);
        }
        return false;
    }
    return true;
}

Result<void> recreateHostEntries(SystemCalls& calls, const HostDirectory& host) {
    const std::string below = "/proc/self/fd/" + std::to_string(host.fd) + "/";
    for (const HostEntry& entry : host.entries) {
        if (entry.kind == HostEntry::Kind::symlink) {
            const std::string path = entryPath(entry.name);
            if (calls.makeSymlink(entry.target.c_str(), path.c_str()) != 0) {
                return stepFailed("making " + path);
            }
            continue;
        }
        auto bound = bindEntry(calls, below + entry.name, entry.name,
                               entry.kind == HostEntry::Kind::directory);
        if (!bound) {
            return failure(std::move(bound.error()));
        }
    }
    return {};
}

// The whole content of a small file, or nullopt when it cannot be read.
std::optional<std::string> readSmallFile(SystemCalls& calls, const std::string& path) {
    const int fd = calls.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    constexpr std::size_t limit = 1 << 20;  // far more than any cgroup file holds
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t length = calls.readFd(fd, buffer.data(), buffer.size());
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length < 0) {
            calls.closeFd(fd);
            return std::nullopt;
        }
        if (length == 0 || content.size() >= limit) {
            break;
        }
        content.append(buffer.data(), static_cast<std::size_t>(length));
    }
    calls.closeFd(fd);
    return content;
}

// The pid a /proc entry names, or 0 for the entries that are no process.
pid_t pidOf(std::string_view name) {
    if (name.empty() || name.size() > 9 || name.front() == '0') {
        return 0;
    }
    pid_t pid = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') {
            return 0;
        }
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// What the scan of /proc has seen: the namespaces that have a place in the view, the names given.
struct Scan {
    std::set<FileId> seen;
    NameClaims taken;
};

// Names and binds the namespace of process pid when it has none yet.
Result<void> visitProcess(SystemCalls& calls, pid_t pid, Scan& scan) {
    const std::string processDir = "/proc/" + std::to_string(pid);
    const std::string namespaceFile = processDir + "/ns/net";
    struct stat status = {};
    if (calls.fileStatus(namespaceFile.c_str(), &status) != 0) {
        return {};  // ended, or a zombie, which has no namespaces
    }
    const FileId id{status.st_dev, status.st_ino};
    if (scan.seen.contains(id)) {
        return {};
    }
    // Read once per namespace, at its lowest pid: the processes before it were elsewhere.
    const auto cgroups = readSmallFile(calls, processDir + "/cgroup");
    const std::string fallback = "pid-" + std::to_string(pid);
    const std::string name = scan.taken.claim(
        containerName(cgroups ? std::optional<std::string_view>(*cgroups) : std::nullopt, pid).name,
        fallback);
    auto bound = bindEntry(calls, namespaceFile, name, false);
    if (!bound) {
        return failure(std::move(bound.error()));
    }
    if (*bound) {
        scan.seen.insert(id);
    } else {
        // Ended before its bind: the next process in that namespace takes its place.
        scan.taken.release(name);
    }
    return {};
}

// Every process of /proc in directory order, which is ascending pid; nothing is kept per
// process, so memory follows the number of namespaces.
Result<void> scanProcesses(SystemCalls& calls, Scan& scan) {
    const int fd = calls.openAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return stepFailed("reading /proc");
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): getdents64 fills what it returns
    alignas(dirent64) std::array<std::byte, 32768> buffer;
    for (;;) {
        const ssize_t length = calls.readDirectory(fd, buffer.data(), buffer.size());
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length < 0) {
            auto failed = stepFailed("reading /proc");
            calls.closeFd(fd);
            return failed;
        }
        if (length == 0) {
            break;
        }
        // A record the kernel never sends ends the walk of its read; the rest is passed over.
        DirectoryRecords records(std::span(buffer.data(), static_cast<std::size_t>(length)));
        std::string_view name;
        while (records.next(name)) {
            const pid_t pid = pidOf(name);
            if (pid == 0) {
                continue;
            }
            if (auto visited = visitProcess(calls, pid, scan); !visited) {
                calls.closeFd(fd);
                return visited;
            }
        }
    }
    calls.closeFd(fd);
    return {};
}

}  // namespace

Result<void> buildView(SystemCalls& calls) {
    if (calls.unshareNamespaces(CLONE_NEWNS) != 0) {
        return stepFailed("unshare of a mount namespace");
    }
    // Private before anything is mounted: a shared mount would carry the tmpfs back to the host.
    if (calls.mountFileSystem(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return stepFailed("making the mounts private");
    }
    Scan scan;
    struct stat own = {};
    if (calls.fileStatus(ownNamespacePath, &own) != 0) {
        return stepFailed(std::string("stat of ") + ownNamespacePath);
    }
    scan.seen.insert({own.st_dev, own.st_ino});

    auto host = readHostDirectory(calls, scan.seen, scan.taken);
    if (!host) {
        return failure(std::move(host.error()));
    }
    auto covered = coverDirectory(calls, host->present);
    if (covered && host->present) {
        covered = recreateHostEntries(calls, *host);
    }
    if (host->fd >= 0) {
        calls.closeFd(host->fd);
    }
    if (!covered) {
        return covered;
    }
    return scanProcesses(calls, scan);
}

}  // namespace ifpeer
