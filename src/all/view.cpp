#include "all/view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/directory.hpp"
#include "kernel/error_text.hpp"
#include "kernel/file_descriptor.hpp"

namespace ifpeer {

namespace {

constexpr std::string_view netnsPath = "/var/run/netns";
constexpr const char* ownNamespacePath = "/proc/thread-self/ns/net";
// Far more than any cgroup file or mount table holds; a file beyond it is not read.
constexpr std::size_t smallFileLimit = std::size_t{1} << 20;

// A namespace (or any file) as stat(2) tells them apart.
using FileId = std::pair<dev_t, ino_t>;

std::unexpected<std::string> stepFailed(std::string_view what) {
    return failure(std::string(what) + ": " + errorText(errno));
}

std::string entryPath(std::string_view name) {
    return std::string(netnsPath).append("/").append(name);
}

bool isGone(int error) {
    return error == ENOENT || error == ESRCH;
}

bool isDenied(int error) {
    return error == EACCES || error == EPERM;
}

// An entry of the host's /var/run/netns/, to be made again in the view.
struct HostEntry {
    enum class Kind { symlink, directory, other };
    std::string name;
    Kind kind = Kind::other;
    std::string target{};  // symlink: where it points
    std::optional<FileId> id{};
};

// The host's directory of named namespaces as the view needs it.
struct HostDirectory {
    bool present = false;
    // An O_PATH descriptor on the host's directory, opened in the new namespace before the
    // tmpfs covers it: its entries stay reachable below it as /proc/self/fd/N/NAME.
    FileDescriptor fd{};
    std::vector<HostEntry> entries{};
};

Result<std::string> readLinkTarget(ViewCalls& calls, const std::string& path) {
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

// Reads the host's entries: their kinds, the targets of symbolic links, and the file behind
// each (links followed), so that a namespace with a name gets no second one.
Result<HostDirectory> readHostDirectory(ViewCalls& calls) {
    HostDirectory host;
    const std::string directory(netnsPath);
    const int fd = calls.openAt(AT_FDCWD, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return host;  // nothing named: the view's directory starts empty
        }
        return stepFailed("reading " + directory);
    }
    host.fd = FileDescriptor(calls, fd);
    host.present = true;
    auto names = listNamespaceEntries(calls, directory);
    if (!names) {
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
            entry.id = FileId{status.st_dev, status.st_ino};
        }
        host.entries.push_back(std::move(entry));
    }
    return host;
}

// A tmpfs of the new namespace over the host's directory, or over /var/run (through its
// symbolic link to /run, if any) with an empty netns directory made on it: a directory made
// anywhere else would land on a file system of the host.
Result<void> coverDirectory(ViewCalls& calls, bool present) {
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

// How a bind ended: made, its source gone (no file is left), or refused (nor then).
enum class Bound { made, gone, refused };

// Binds source onto a new empty file (or directory) of the view named name; a refusal's error
// goes to refusal.
Result<Bound> bindEntry(ViewCalls& calls, const std::string& source, const std::string& name,
                        bool directory, int& refusal) {
    const std::string path = entryPath(name);
    const int made =
        directory ? calls.makeDirectory(path.c_str(), 0755) : calls.makeNode(path.c_str(), S_IFREG);
    if (made != 0) {
        return stepFailed("making " + path);
    }
    if (calls.mountFileSystem(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        return Bound::made;
    }
    const int error = errno;
    if (calls.removeEntry(path.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
        return stepFailed("removing " + path);
    }
    if (isGone(error)) {
        return Bound::gone;
    }
    refusal = error;
    return Bound::refused;
}

// The whole content of a small file opened as path below directoryFd, or why not.
struct SmallFile {
    std::optional<std::string> content{};  // nullopt: it could not be read (or is too big)
    bool gone = false;                     // its process ended
};

SmallFile readSmallFile(ViewCalls& calls, int directoryFd, const char* path) {
    const int fd = calls.openAt(directoryFd, path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return {.gone = isGone(errno)};
    }
    const FileDescriptor file(calls, fd);
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t length = calls.readFd(file.get(), buffer.data(), buffer.size());
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length < 0) {
            return {.gone = isGone(errno)};
        }
        if (length == 0) {
            return {.content = std::move(content)};
        }
        if (content.size() + static_cast<std::size_t>(length) > smallFileLimit) {
            return {};
        }
        content.append(buffer.data(), static_cast<std::size_t>(length));
    }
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

// Everything the view has learnt so far.
struct Scan {
    ViewCalls& calls;
    View view{};
    // The namespaces that have a place in the view (or were refused one): the starting
    // namespace, the host's named ones, the bound ones.
    std::set<FileId> known{};
    // Named namespaces whose lowest pid has not been seen yet: the entries that name each.
    std::map<FileId, std::vector<std::size_t>> awaitingPid{};
    NameClaims claims{};
    std::vector<CgroupMount> mounts{};
    bool directoryOwnersVisible = true;

    void ownersUnchecked(std::string why) {
        if (view.ownersChecked) {
            view.ownersChecked = false;
            view.ownersNote = std::move(why);
        }
    }
    void bindRefused(const std::string& name, int error) {
        if (view.passedOver.binds++ == 0) {
            view.bindFailure = name + ": " + errorText(error);
        }
    }
};

// The owner of the user namespace that owns the network namespace of fd.
std::optional<uid_t> namespaceOwner(Scan& scan, int fd, pid_t pid) {
    ViewCalls& calls = scan.calls;
    const int userFd = calls.owningUserNamespace(fd);
    if (userFd < 0) {
        scan.ownersUnchecked("the user namespace of process " + std::to_string(pid) + ": " +
                             errorText(errno));
        return std::nullopt;
    }
    const FileDescriptor user(calls, userFd);
    uid_t owner = 0;
    if (calls.userNamespaceOwner(user.get(), &owner) != 0) {
        scan.ownersUnchecked("the owner of the user namespace of process " + std::to_string(pid) +
                             ": " + errorText(errno));
        return std::nullopt;
    }
    return owner;
}

// The name of a namespace first seen in process pid: the cgroup's name with its owners.
std::string chosenName(Scan& scan, const CgroupName& cgroup, std::optional<uid_t> owner,
                       pid_t pid) {
    const std::string byPid = "pid-" + std::to_string(pid);
    std::string base = cgroup.name;
    std::optional<uid_t> directoryOwner;
    if (!cgroup.directory.empty() && (!owner || *owner == 0)) {
        const auto path =
            scan.directoryOwnersVisible ? cgroupDirectoryPath(scan.mounts, cgroup) : std::nullopt;
        struct stat status = {};
        if (!path) {
            if (scan.directoryOwnersVisible) {
                scan.ownersUnchecked("no cgroup mount holds " + cgroup.directory);
            }
        } else if (scan.calls.fileStatus(path->c_str(), &status) == 0) {
            directoryOwner = status.st_uid;
        } else {
            base = byPid;  // its directory gone or hidden: the name is not confirmed
        }
    }
    return scan.claims.claim(ownedName(base, owner, directoryOwner),
                             ownedName(byPid, owner, directoryOwner));
}

// Examines process pid through one descriptor of its /proc directory: names and binds its
// network namespace when that has no entry yet, or notes it as the lowest pid of a named one.
Result<void> examineProcess(Scan& scan, pid_t pid) {
    ViewCalls& calls = scan.calls;
    const std::string processPath = "/proc/" + std::to_string(pid);
    const int dirFd =
        calls.openAt(AT_FDCWD, processPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd < 0) {
        if (isGone(errno)) {
            return {};
        }
        if (isDenied(errno)) {
            ++scan.view.passedOver.processes;
            return {};
        }
        return stepFailed("examining " + processPath);
    }
    const FileDescriptor directory(calls, dirFd);
    const int nsFd = calls.openAt(directory.get(), "ns/net", O_RDONLY | O_CLOEXEC, 0);
    if (nsFd < 0) {
        if (isGone(errno)) {
            return {};  // ended, or a zombie, which has no namespaces
        }
        if (isDenied(errno)) {
            ++scan.view.passedOver.processes;
            return {};
        }
        return stepFailed("examining " + processPath + "/ns/net");
    }
    const FileDescriptor space(calls, nsFd);
    struct stat status = {};
    if (calls.fileStatusFd(space.get(), &status) != 0) {
        return stepFailed("examining " + processPath + "/ns/net");
    }
    const FileId id{status.st_dev, status.st_ino};
    const auto awaiting = scan.awaitingPid.find(id);
    if (scan.known.contains(id) && awaiting == scan.awaitingPid.end()) {
        return {};
    }
    // Read once per namespace, at its lowest pid: the processes before it were elsewhere.
    const SmallFile cgroupFile = readSmallFile(calls, directory.get(), "cgroup");
    if (cgroupFile.gone) {
        return {};  // ended: the next process in the namespace names it
    }
    const CgroupName cgroup = containerName(cgroupFile.content, pid);
    const std::optional<uid_t> owner = namespaceOwner(scan, space.get(), pid);
    if (awaiting != scan.awaitingPid.end()) {
        for (const std::size_t index : awaiting->second) {
            ViewEntry& entry = scan.view.entries[index];
            entry.pid = pid;
            entry.ownerUid = owner;
            entry.cgroup = cgroup;
        }
        scan.awaitingPid.erase(awaiting);
        return {};
    }
    const std::string name = chosenName(scan, cgroup, owner, pid);
    int refusal = 0;
    const auto bound =
        bindEntry(calls, "/proc/self/fd/" + std::to_string(space.get()), name, false, refusal);
    if (!bound) {
        return failure(bound.error());
    }
    if (*bound != Bound::made) {
        scan.claims.release(name);
        if (*bound == Bound::refused) {
            scan.known.insert(id);  // tried once: its other processes would be refused too
            scan.bindRefused(name, refusal);
        }
        return {};
    }
    scan.known.insert(id);
    scan.view.entries.push_back({.name = name,
                                 .source = ViewEntry::Source::process,
                                 .device = id.first,
                                 .inode = id.second,
                                 .pid = pid,
                                 .ownerUid = owner,
                                 .cgroup = cgroup});
    return {};
}

// Every process of /proc in directory order, which is ascending pid; /proc lists no thread but
// a process's first, so threads are never examined. Nothing is kept per process, so memory
// follows the number of namespaces.
Result<void> scanProcesses(Scan& scan) {
    ViewCalls& calls = scan.calls;
    const int fd = calls.openAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return stepFailed("reading /proc");
    }
    const FileDescriptor proc(calls, fd);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): getdents64 fills what it returns
    alignas(dirent64) std::array<std::byte, 32768> buffer;
    for (;;) {
        const ssize_t length = calls.readDirectory(proc.get(), buffer.data(), buffer.size());
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length < 0) {
            return stepFailed("reading /proc");
        }
        if (length == 0) {
            return {};
        }
        // A record the kernel never sends ends the walk of its read; the rest is passed over.
        DirectoryRecords records(std::span(buffer.data(), static_cast<std::size_t>(length)));
        std::string_view name;
        while (records.next(name)) {
            const pid_t pid = pidOf(name);
            if (pid == 0) {
                continue;
            }
            if (auto examined = examineProcess(scan, pid); !examined) {
                return examined;
            }
        }
    }
}

// The host's entries made again in the view, each known by the namespace it names.
Result<void> recreateHostEntries(Scan& scan, const HostDirectory& host) {
    ViewCalls& calls = scan.calls;
    const std::string below = "/proc/self/fd/" + std::to_string(host.fd.get()) + "/";
    for (const HostEntry& entry : host.entries) {
        if (entry.kind == HostEntry::Kind::symlink) {
            const std::string path = entryPath(entry.name);
            if (calls.makeSymlink(entry.target.c_str(), path.c_str()) != 0) {
                return stepFailed("making " + path);
            }
        } else {
            int refusal = 0;
            auto bound = bindEntry(calls, below + entry.name, entry.name,
                                   entry.kind == HostEntry::Kind::directory, refusal);
            if (!bound) {
                return failure(std::move(bound.error()));
            }
            if (*bound == Bound::refused) {
                scan.bindRefused(entry.name, refusal);
            }
            if (*bound != Bound::made) {
                continue;
            }
        }
        ViewEntry made{.name = entry.name, .source = ViewEntry::Source::named};
        if (entry.id) {
            made.device = entry.id->first;
            made.inode = entry.id->second;
            scan.known.insert(*entry.id);
            scan.awaitingPid[*entry.id].push_back(scan.view.entries.size());
        }
        scan.claims.reserve(entry.name);
        scan.view.entries.push_back(std::move(made));
    }
    return {};
}

// A hierarchy of the host's, as a line of a cgroup file lists it.
struct Hierarchy {
    bool unified = false;
    std::string controllers{};  // v1: the line's controllers ("cpu,cpuacct", "name=systemd")
};

// The hierarchies a cgroup file lists ("ID:CONTROLLERS:PATH" a line), but a v1 line without
// controllers, which no mount can name, or whose controllers could not name a directory.
std::vector<Hierarchy> hierarchiesOf(std::string_view file) {
    std::vector<Hierarchy> hierarchies;
    while (!file.empty()) {
        const std::string_view line = file.substr(0, file.find('\n'));
        file.remove_prefix(std::min(line.size() + 1, file.size()));
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        if (id == "0" && controllers.empty()) {
            hierarchies.push_back({.unified = true});
        } else if (!controllers.empty() && controllers.find('/') == std::string_view::npos) {
            hierarchies.push_back({.controllers = std::string(controllers)});
        }
    }
    return hierarchies;
}

// In a cgroup namespace of its own (a container's), whose paths start at its own cgroup: joins
// process 1's, whose paths are the host's, and mounts the host's hierarchies read-only in the
// view's private mount namespace, where the owners of the host's cgroup directories can be read:
// on v2 the one hierarchy on /sys/fs/cgroup; with v1 hierarchies (v1 alone, or beside v2) each
// on a directory of a tmpfs there, the unified one on "unified" and the others on their
// controllers.
Result<void> joinHostCgroups(Scan& scan) {
    ViewCalls& calls = scan.calls;
    const int fd = calls.openAt(AT_FDCWD, "/proc/1/ns/cgroup", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return failure(errorText(errno));
    }
    const FileDescriptor hostCgroups(calls, fd);
    if (calls.setNamespace(hostCgroups.get(), CLONE_NEWCGROUP) != 0) {
        return failure(errorText(errno));
    }
    // Its own cgroup file, read in the host's namespace, lists every hierarchy of the host.
    const SmallFile own = readSmallFile(calls, AT_FDCWD, "/proc/self/cgroup");
    if (!own.content) {
        return failure("/proc/self/cgroup could not be read");
    }
    const std::vector<Hierarchy> hierarchies = hierarchiesOf(*own.content);
    constexpr unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY;
    const std::string top = "/sys/fs/cgroup";
    if (std::all_of(hierarchies.begin(), hierarchies.end(),
                    [](const Hierarchy& hierarchy) { return hierarchy.unified; })) {
        if (calls.mountFileSystem("cgroup2", top.c_str(), "cgroup2", flags, nullptr) != 0) {
            return failure("cgroup2 on " + top + ": " + errorText(errno));
        }
        scan.mounts = {{.root = "/", .mountPoint = top, .unified = true, .superOptions = ""}};
        return {};
    }
    if (calls.mountFileSystem("ifpeer-all", top.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                              "mode=0755") != 0) {
        return failure("tmpfs over " + top + ": " + errorText(errno));
    }
    std::vector<CgroupMount> mounts;
    for (const Hierarchy& hierarchy : hierarchies) {
        const std::string point =
            top + "/" + (hierarchy.unified ? std::string("unified") : hierarchy.controllers);
        if (calls.makeDirectory(point.c_str(), 0755) != 0) {
            return failure("making " + point + ": " + errorText(errno));
        }
        // A v1 hierarchy is mounted by its controllers, a named one by its name alone.
        const char* type = hierarchy.unified ? "cgroup2" : "cgroup";
        if (calls.mountFileSystem(type, point.c_str(), type, flags,
                                  hierarchy.unified ? nullptr : hierarchy.controllers.c_str()) !=
            0) {
            return failure(std::string(type) + " on " + point + ": " + errorText(errno));
        }
        mounts.push_back({.root = "/",
                          .mountPoint = point,
                          .unified = hierarchy.unified,
                          .superOptions = hierarchy.controllers});
    }
    scan.mounts = std::move(mounts);
    return {};
}

// The cgroup mounts, and whether the cgroup paths of processes are the host's: not where this
// process has a cgroup namespace of its own, whose paths start at its own cgroup.
void readCgroupMounts(Scan& scan) {
    ViewCalls& calls = scan.calls;
    struct stat own = {};
    struct stat first = {};
    if (calls.fileStatus("/proc/self/ns/cgroup", &own) == 0) {
        if (calls.fileStatus("/proc/1/ns/cgroup", &first) != 0) {
            scan.directoryOwnersVisible = false;
            scan.ownersUnchecked("the cgroup namespace of process 1: " + errorText(errno));
            return;
        }
        if (own.st_dev != first.st_dev || own.st_ino != first.st_ino) {
            if (auto joined = joinHostCgroups(scan); !joined) {
                scan.directoryOwnersVisible = false;
                scan.ownersUnchecked("the host's cgroups are not in view: " + joined.error());
            }
            return;
        }
    }
    const SmallFile mountinfo = readSmallFile(calls, AT_FDCWD, "/proc/self/mountinfo");
    if (!mountinfo.content) {
        scan.directoryOwnersVisible = false;
        scan.ownersUnchecked("/proc/self/mountinfo could not be read");
        return;
    }
    scan.mounts = parseCgroupMounts(*mountinfo.content);
}

}  // namespace

Result<View> buildView(ViewCalls& calls) {
    if (calls.unshareNamespaces(CLONE_NEWNS) != 0) {
        return stepFailed("unshare of a mount namespace");
    }
    // Private before anything is mounted: a shared mount would carry the tmpfs back to the host.
    if (calls.mountFileSystem(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return stepFailed("making the mounts private");
    }
    Scan scan{.calls = calls};
    // Held open through the scan: while a descriptor holds the namespace's file, the opens of
    // ns/net by the many processes of the starting namespace find it made, where each would
    // otherwise make the file and free it again.
    const int ownFd = calls.openAt(AT_FDCWD, ownNamespacePath, O_RDONLY | O_CLOEXEC, 0);
    if (ownFd < 0) {
        return stepFailed(std::string("opening ") + ownNamespacePath);
    }
    const FileDescriptor ownNamespace(calls, ownFd);
    struct stat own = {};
    if (calls.fileStatusFd(ownNamespace.get(), &own) != 0) {
        return stepFailed(std::string("stat of ") + ownNamespacePath);
    }
    scan.known.insert({own.st_dev, own.st_ino});
    readCgroupMounts(scan);

    auto host = readHostDirectory(calls);
    if (!host) {
        return failure(std::move(host.error()));
    }
    if (auto covered = coverDirectory(calls, host->present); !covered) {
        return failure(std::move(covered.error()));
    }
    if (auto made = recreateHostEntries(scan, *host); !made) {
        return failure(std::move(made.error()));
    }
    host->fd.reset();
    if (auto scanned = scanProcesses(scan); !scanned) {
        return failure(std::move(scanned.error()));
    }
    std::sort(scan.view.entries.begin(), scan.view.entries.end(),
              [](const ViewEntry& a, const ViewEntry& b) { return a.name < b.name; });
    return std::move(scan.view);
}

}  // namespace ifpeer
