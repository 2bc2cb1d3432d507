/*
 * Answers file, mount, namespace and ioctl calls from tables in memory, and passes calls that are
 * not the host's to the base fake kernel. Opening yields a handle whose kind decides which later
 * calls accept it: /proc can be listed, a process's directory opens ns/net and cgroup, and a
 * network handle can be examined or bound. Building a view needs an order: unshare, make the
 * mounts private, cover the namespace directory with a tmpfs, then add entries and bind onto them.
 * Misuse is reported as a problem, often without failing the call; faults and missing state give
 * -1 with errno.
 */
#include "support/fake_host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

namespace ifpeer::test {

namespace {

constexpr std::string_view netns = "/var/run/netns";
constexpr std::string_view cgroupRoot = "/sys/fs/cgroup";
// The device numbers differ from one another, so st_dev tells a namespace file from an ordinary
// file or a cgroup directory.
constexpr dev_t nsfsDevice = 4;
constexpr dev_t diskDevice = 100;
constexpr dev_t cgroupDevice = 22;
// This and the inode below lie under 4026532000, where the numbers given out by namespaceInode
// begin, so neither can be mistaken for another namespace.
constexpr ino_t startInode = 4026531840;
constexpr ino_t hostCgroupNamespace = 4026531835;
// A cgroup file that never ends is read no further than this before it is a problem.
constexpr std::size_t endlessLimit = std::size_t{2} << 20;

// strerrorname_np gives null for a number it does not know; the number itself is then printed.
std::string errorName(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : "errno " + std::to_string(error);
}

// The added slash makes the match stop at a path component: /var/run/netns2 is not under
// /var/run/netns.
bool under(const std::string& path, const std::string& directory) {
    return path == directory || path.starts_with(directory + "/");
}

// The wording is part of the key under which failStep stores a fault and stepFault looks it up,
// besides being readable in messages.
std::string_view stepName(Step step) {
    switch (step) {
        case Step::openProcess:
            return "open of /proc/PID";
        case Step::openNamespace:
            return "open of ns/net";
        case Step::statNamespace:
            return "fstat of ns/net";
        case Step::openCgroup:
            return "open of cgroup";
        case Step::readCgroup:
            return "read of cgroup";
        case Step::userNamespace:
            return "NS_GET_USERNS";
        case Step::ownerUid:
            return "NS_GET_OWNER_UID";
        case Step::bind:
            return "bind";
    }
    return "step";
}

std::string_view callName(HostCall call) {
    // Indexed by the value of the enumerator, so the order here must follow the declaration of
    // HostCall. A name out of place would mislabel faults without any error.
    static constexpr std::string_view names[] = {"unshare", "mount",      "stat",    "readlink",
                                                 "mknod",   "mkdir",      "symlink", "unlink",
                                                 "open",    "getdents64", "setns"};
    return names[static_cast<int>(call)];
}

// The pid of "/proc/N", or 0 for any other path.
pid_t processPath(const std::string& path) {
    // Length 6 is "/proc/" with no number, and the upper limit of 15 leaves at most nine digits,
    // which fit in a pid_t. Names such as /proc/self fail the digit check below.
    if (!path.starts_with("/proc/") || path.size() == 6 || path.size() > 15) {
        return 0;
    }
    const std::string number = path.substr(6);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(number));
}

}  // namespace

// Gives one namespace two names, as two bind mounts of it would. The contents are copied, and the
// alias makes namespaceInode report the same inode for both. The first name must already exist,
// since at() throws otherwise.
void FakeHost::nameTwice(const std::string& name, const std::string& second) {
    namespaces[second] = namespaces.at(name);
    alsoNamedAs[second] = name;
}

// The key is the call's name, a space and the path, built in the same way in fault. The path must
// be spelled as the lookup has it: the target for mount, "/proc" for getdents64. Returning the
// host lets several faults be chained.
FakeHost& FakeHost::fail(HostCall call, std::string path, int error) {
    faults().add(std::string(callName(call)) + " ", std::move(path), error);
    return *this;
}

FakeHost& FakeHost::failStep(pid_t pid, Step step, int error) {
    faults().add(std::string(stepName(step)) + " of process ", std::to_string(pid), error);
    return *this;
}

// The starting namespace is checked first, then the host's named ones, then the unnamed. An
// unknown label throws from at(), so a mistyped label in a test's setup does not pass unnoticed.
const FakeNamespace& FakeHost::spaceOf(const std::string& label) const {
    if (label == startingName) {
        return start;
    }
    const auto& host = hostSpaces();
    if (const auto found = host.find(label); found != host.end()) {
        return found->second;
    }
    return unnamed.at(label);
}

std::optional<ino_t> FakeHost::namespaceInode(const std::string& label) const {
    if (label == startingName) {
        return startInode;
    }
    // An alias takes the inode of the name it stands for, which is how two names are recognised as
    // one namespace.
    if (const auto alias = alsoNamedAs.find(label); alias != alsoNamedAs.end()) {
        return namespaceInode(alias->second);
    }
    const auto& host = hostSpaces();
    if (const auto found = host.find(label); found != host.end()) {
        // The number comes from the position in the sorted map: the first name gets 4026532000,
        // the third 4026532002. Adding a name that sorts earlier shifts the later ones, so inodes
        // are comparable only while the set of names stays the same.
        return 4026532000 + static_cast<ino_t>(std::distance(host.begin(), found));
    }
    if (const auto found = unnamed.find(label); found != unnamed.end()) {
        // A separate base keeps unnamed namespaces apart from named ones as long as there are
        // fewer than 1000 names.
        return 4026533000 + static_cast<ino_t>(std::distance(unnamed.begin(), found));
    }
    return std::nullopt;
}

// A result other than 0 is the errno the call must fail with.
int FakeHost::fault(HostCall call, const std::string& path) {
    return faults().take(std::string(callName(call)) + " ", path);
}

int FakeHost::stepFault(pid_t pid, Step step) {
    return faults().take(std::string(stepName(step)) + " of process ", std::to_string(pid));
}

// Finds the process as it stands when the view gets to the given step, or null if it is gone by
// then. Steps are compared by enumerator order, so that order must match the order in which the
// view takes them.
FakeProcess* FakeHost::reach(pid_t pid, Step step) {
    auto found = processes.find(pid);
    if (found == processes.end()) {
        // A thread: its /proc directory is its process's as far as the view looks.
        found = std::find_if(processes.begin(), processes.end(), [&](const auto& entry) {
            return std::find(entry.second.threads.begin(), entry.second.threads.end(), pid) !=
                   entry.second.threads.end();
        });
        if (found == processes.end()) {
            return nullptr;
        }
    }
    FakeProcess& process = found->second;
    // With movesBefore at openNamespace, a call for openProcess still sees the old space, and the
    // first call for openNamespace or a later step sees the new one. The reset makes the move
    // happen once.
    if (process.movesBefore && *process.movesBefore <= step) {
        process.space = process.movesTo;
        process.movesBefore.reset();
    }
    // Unlike the move this is not cleared, so the process stays gone for this step and the later
    // ones. The move is applied first, even to a process that then turns out to have ended.
    if (process.endsBefore && *process.endsBefore <= step) {
        return nullptr;
    }
    return &process;
}

int FakeHost::fails(std::string line, int error) {
    note(std::move(line) + " = -1 " + errorName(error));
    // Set after the note, because recording the line may itself change errno.
    errno = error;
    return -1;
}

int FakeHost::succeeds(std::string line, int result) {
    note(std::move(line) + " = " + std::to_string(result));
    return result;
}

// Gives the name of an entry directly in the namespace directory and an empty string for anything
// else: /var/run/netns/blue gives "blue", while the directory itself and /var/run/netns/a/b give
// nothing. Callers treat the empty result as no such entry.
std::string FakeHost::entryName(const std::string& path) {
    const std::string prefix = std::string(netns) + "/";
    if (!path.starts_with(prefix) || path.size() == prefix.size() ||
        path.find('/', prefix.size()) != std::string::npos) {
        return "";
    }
    return path.substr(prefix.size());
}

// Only records the problem; the caller goes on and answers as usual. A path counts as writable
// when it lies under some tmpfs mounted so far.
void FakeHost::checkWritable(const std::string& what, const std::string& path) {
    if (std::none_of(tmpfs_.begin(), tmpfs_.end(),
                     [&](const std::string& mountPoint) { return under(path, mountPoint); })) {
        problem(what + " " + path + " on a file system of the host");
    }
}

// ---- Calls the fake kernel answers too ----------------------------------------------------

int FakeHost::openAt(int directoryFd, const char* path, int flags, mode_t mode) {
    const std::string file = path;
    // A descriptor with no host handle also leaves this null. The call then counts as not ours and
    // goes to the base kernel.
    FakeHostHandle* below = directoryFd == AT_FDCWD ? nullptr : hostHandle(directoryFd);
    const std::string line =
        "openat " + (below != nullptr ? std::to_string(directoryFd) + " " : "") + file;
    // Below a descriptor, its kind says whose the call is; from the current directory, only the
    // path can: /proc's files and the host's directory held for binds are the host's.
    const pid_t pid = processPath(file);
    // The namespace directory is claimed only when opened with O_PATH, the handle that binds start
    // from. An open without it goes to the base kernel.
    const bool ours =
        below != nullptr ||
        (directoryFd == AT_FDCWD &&
         (file == "/proc" || file == "/proc/self/mountinfo" || file == "/proc/self/cgroup" ||
          file == "/proc/1/ns/cgroup" || pid != 0 || (file == netns && (flags & O_PATH) != 0)));
    if (!ours) {
        // The base kernel has no part in whether /proc is mounted, so that case is settled before
        // the call is passed on.
        if (file == ownNamespaceFile && !procMounted) {
            return fails(line, ENOENT);
        }
        return FakeKernel::openAt(directoryFd, path, flags, mode);
    }
    if ((flags & O_CLOEXEC) == 0 || (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0) {
        problem("openat of " + file + " not read-only and close-on-exec");
    }
    if (below != nullptr) {
        return openBelow(*below, file, line);
    }
    // The configured fault comes before the state is looked at, so a test can force an error on a
    // path that would otherwise open.
    if (const int error = fault(HostCall::open, file)) {
        return fails(line, error);
    }
    // Answered before the check of /proc, since this directory does not depend on it.
    if (file == netns) {
        if (directory == Directory::missing) {
            return fails(line, ENOENT);
        }
        if (directory == Directory::regularFile) {
            return fails(line, ENOTDIR);
        }
        return succeeds(line,
                        holdForHost({.kind = FakeHostHandle::Kind::hostDirectory, .what = file}));
    }
    if (!procMounted) {
        return fails(line, ENOENT);
    }
    if (file == "/proc") {
        return succeeds(line, holdForHost({.kind = FakeHostHandle::Kind::proc, .what = file}));
    }
    if (file == "/proc/self/mountinfo") {
        // The handle gets its own content, which readFd uses up as it reads; a second open starts
        // again from the beginning.
        return succeeds(
            line,
            holdForHost({.kind = FakeHostHandle::Kind::file, .what = file, .content = mountinfo}));
    }
    if (file == "/proc/self/cgroup") {
        return succeeds(
            line,
            holdForHost({.kind = FakeHostHandle::Kind::file, .what = file, .content = ownCgroups}));
    }
    if (file == "/proc/1/ns/cgroup") {
        return succeeds(line, holdForHost({.kind = FakeHostHandle::Kind::cgroups, .what = file}));
    }
    // Only /proc/N is left at this point: the other paths accepted as ours have returned above.
    if ((flags & O_DIRECTORY) == 0) {
        problem(line + ": a process's directory opened without O_DIRECTORY");
    }
    // A process that has ended gives ENOENT even if a fault is configured for the step. The same
    // order is kept for ns/net and cgroup.
    if (reach(pid, Step::openProcess) == nullptr) {
        return fails(line, ENOENT);
    }
    if (const int error = stepFault(pid, Step::openProcess)) {
        return fails(line, error);
    }
    return succeeds(line,
                    holdForHost({.kind = FakeHostHandle::Kind::process, .what = file, .pid = pid}));
}

int FakeHost::openBelow(const FakeHostHandle& parent, const std::string& file,
                        const std::string& line) {
    // Of the handle kinds, only a process's directory has files that can be opened relative to it.
    if (parent.kind != FakeHostHandle::Kind::process) {
        problem(line + ": below a descriptor that is no process's directory");
        return fails(line, ENOTDIR);
    }
    const pid_t pid = parent.pid;
    if (file == "ns/net") {
        const FakeProcess* process = reach(pid, Step::openNamespace);
        if (process == nullptr) {
            return fails(line, ENOENT);
        }
        if (const int error = stepFault(pid, Step::openNamespace)) {
            return fails(line, error);
        }
        // The space is taken at the time of opening. If the process moves afterwards, fstat and
        // bind through this descriptor still refer to the namespace it was in here.
        return succeeds(line, holdForHost({.kind = FakeHostHandle::Kind::network,
                                           .what = parent.what + "/ns/net",
                                           .pid = pid,
                                           .space = process->space}));
    }
    if (file == "cgroup") {
        const FakeProcess* process = reach(pid, Step::openCgroup);
        if (process == nullptr) {
            return fails(line, ENOENT);
        }
        if (const int error = stepFault(pid, Step::openCgroup)) {
            return fails(line, error);
        }
        // A process without cgroup content stands for one whose file may not be opened, which
        // differs from a process that is gone (ENOENT).
        if (!process->cgroup && !process->endlessCgroup) {
            return fails(line, EACCES);
        }
        std::string content = process->cgroup.value_or("");
        // Until the host's cgroup namespace is joined, "4:memory:/a/b" is shown as "4:memory:/". A
        // view that reads before joining thus gets no usable paths.
        if (ownCgroupNamespace && !cgroupsJoined_) {
            // Every path as the root of the namespace's own cgroup shows it.
            std::string shown;
            for (std::size_t at = 0; at < content.size();) {
                // The min lets a last line without a line feed end at the end of the content; it
                // gains one in the result.
                const std::size_t end = std::min(content.find('\n', at), content.size());
                const std::string entry = content.substr(at, end - at);
                // The second colon ends the controller list. With no colon at all, npos + 1 wraps
                // to 0 and the search again finds nothing, so the entry is kept as it is.
                const std::size_t colon = entry.find(':', entry.find(':') + 1);
                shown +=
                    (colon == std::string::npos ? entry : entry.substr(0, colon + 1) + "/") + "\n";
                at = end + 1;
            }
            content = shown;
        }
        return succeeds(line, holdForHost({.kind = FakeHostHandle::Kind::file,
                                           .what = parent.what + "/cgroup",
                                           .content = content,
                                           .pid = pid,
                                           .endless = process->endlessCgroup}));
    }
    problem(line + ": a file of a process the view never reads");
    return fails(line, ENOENT);
}

// Lists /proc in batches across calls. The handle remembers how far it got, and a call that finds
// no more names returns 0, which ends the listing.
ssize_t FakeHost::readDirectory(int fd, void* buffer, std::size_t length) {
    FakeHostHandle* handle = hostHandle(fd);
    if (handle == nullptr) {
        return FakeKernel::readDirectory(fd, buffer, length);
    }
    FakeHostHandle& held = *handle;
    const std::string line = "getdents64 /proc";
    if (held.kind != FakeHostHandle::Kind::proc) {
        return fails(line, ENOTDIR);
    }
    if (const int error = fault(HostCall::readDirectory, "/proc")) {
        return fails(line, error);
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    if (!held.listedNames) {
        // What /proc lists before the processes.
        for (const char* name : {".", "..", "fb", "self", "thread-self", "sys"}) {
            names.emplace_back(name, DT_DIR);
        }
        held.listedNames = true;
    }
    // Despite its name nextPid holds the last pid listed, and upper_bound goes on after it.
    // Keeping a pid instead of an iterator lets processes come and go between calls.
    auto next = processes.upper_bound(static_cast<pid_t>(held.nextPid));
    // The limit counts the fixed names too: the first call lists six of them and up to 58
    // processes, later calls up to 64.
    for (; next != processes.end() && names.size() < 64; ++next) {
        names.emplace_back(std::to_string(next->first), DT_DIR);
        held.nextPid = static_cast<std::size_t>(next->first);
    }
    auto* out = static_cast<std::byte*>(buffer);
    std::size_t used = 0;
    for (const auto& [name, type] : names) {
        const ByteVector record = directoryRecord(name, type);
        // A batch is not split, so the buffer must have room for all of its records. The position
        // has already moved on by now, so a repeated call would continue after this batch.
        if (used + record.size() > length) {
            return fails(line, EINVAL);
        }
        std::copy(record.begin(), record.end(), out + used);
        used += record.size();
    }
    return static_cast<ssize_t>(succeeds(line, static_cast<int>(used)));
}

// Only standard error is handled here. A limit other than 0 causes short writes: with a limit of
// 10, a write of 25 bytes stores 10 and returns 10, and the caller must write the rest.
ssize_t FakeHost::writeFd(int fd, const void* buffer, std::size_t length) {
    if (fd != STDERR_FILENO) {
        return FakeKernel::writeFd(fd, buffer, length);
    }
    const std::string line = "write 2 " + std::to_string(length);
    if (errorWriteError != 0) {
        return fails(line, errorWriteError);
    }
    const std::size_t taken = errorWriteLimit == 0 ? length : std::min(length, errorWriteLimit);
    errorOutput_.append(static_cast<const char*>(buffer), taken);
    return static_cast<ssize_t>(succeeds(line, static_cast<int>(taken)));
}

// ---- The view's calls -----------------------------------------------------------------------

int FakeHost::unshareNamespaces(int flags) {
    const std::string line = "unshare";
    if (flags != CLONE_NEWNS) {
        problem("unshare of more than a mount namespace");
    }
    if (const int error = fault(HostCall::unshare, "")) {
        return fails(line, error);
    }
    // Checked after the configured fault, so a test can choose the errno even for an unprivileged
    // host.
    if (!privileged) {
        return fails(line, EPERM);
    }
    // Set only on success. The mount calls depend on it to tell the view's own mount namespace
    // from the host's.
    unshared_ = true;
    return succeeds(line);
}

int FakeHost::mountFileSystem(const char* source, const char* target, const char* type,
                              unsigned long flags, const void* data) {
    const std::string on = target;
    // Null is legal for source and type in mount, but a std::string cannot be built from it.
    const std::string from = source == nullptr ? "" : source;
    const std::string kind = type == nullptr ? "" : type;
    std::string line = "mount ";
    if ((flags & MS_BIND) != 0) {
        line += from + " on " + on;
    } else if ((flags & MS_PRIVATE) != 0) {
        line += on + " private";
    } else {
        line += kind + " " + on;
    }
    if (!unshared_) {
        problem(line + " in the host's mount namespace");
    }
    // Faults for mounts are keyed by target alone, so one on a given path applies whatever kind of
    // mount is asked for there.
    if (const int error = fault(HostCall::mount, on)) {
        return fails(line, error);
    }
    if (!privileged) {
        return fails(line, EPERM);
    }
    if ((flags & MS_PRIVATE) != 0) {
        // Private propagation has to cover the whole tree; a submount left shared would still pass
        // later mounts on to the host.
        if (on != "/" || (flags & MS_REC) == 0) {
            problem(line + ": not the whole tree");
        }
        // Changing propagation before unshare does not count, so the tmpfs check below still
        // reports a problem in that case.
        private_ = unshared_;
        return succeeds(line);
    }
    if (kind == "tmpfs") {
        if (!private_) {
            problem(line + " before the mounts were private: it reaches the host");
        }
        constexpr unsigned long safe = MS_NOSUID | MS_NODEV | MS_NOEXEC;
        if ((flags & safe) != safe) {
            problem(line + " without nosuid, nodev and noexec");
        }
        // This tmpfs hides no namespace names, so it returns before the tables are cleared. It is
        // accepted only once the cgroup namespace has been joined.
        if (on == cgroupRoot && cgroupsJoined_) {
            tmpfs_.insert(on);  // the hierarchies' mount points are made on it
            return succeeds(line);
        }
        if (on != netns && on != "/var/run") {
            problem(line + ", where the view has no business");
            return succeeds(line);
        }
        // A mount needs an existing directory as its target. /var/run is taken to exist, so only
        // the namespace directory is checked.
        if (on == netns && directory != Directory::present) {
            return fails(line, directory == Directory::missing ? ENOENT : ENOTDIR);
        }
        tmpfs_.insert(on);
        // The host's tables are saved on the first cover only. Covering /var/run and later
        // /var/run/netns would otherwise replace them with the view's own tables, and binds could
        // no longer find the host's entries.
        if (!covered_) {
            covered_ = true;
            hostNamespaces_ = namespaces;
            hostEntries_ = entries;
        }
        // A new tmpfs starts empty, so the tables now describe the view instead of the host.
        namespaces.clear();
        entries.clear();
        // Covering /var/run hides the namespace directory as well; the view has to make it again
        // with mkdir before adding entries.
        if (on != netns) {
            directory = Directory::missing;
        }
        return succeeds(line);
    }
    if (kind == "cgroup2" || kind == "cgroup") {
        // Read-only is demanded here in addition to the three flags asked of a tmpfs, which has to
        // stay writable for its mount points.
        constexpr unsigned long safe = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY;
        // On /sys/fs/cgroup itself, or on a directory made on a tmpfs there.
        const bool placed = tmpfs_.contains(std::string(cgroupRoot))
                                ? cgroupDirectories_.contains(on)
                                : on == cgroupRoot && kind == "cgroup2";
        if (!private_ || (flags & safe) != safe || !placed) {
            problem(line + ": not read-only, nosuid, nodev and noexec at " +
                    std::string(cgroupRoot) + " in a private mount namespace");
        }
        if (!cgroupsJoined_) {
            problem(line + " before the host's cgroup namespace was joined");
        }
        const std::string options = data == nullptr ? "" : static_cast<const char*>(data);
        // The options of a cgroup mount select a hierarchy, and one that does not exist is refused
        // with EINVAL. For cgroup2 they are not examined.
        if (kind == "cgroup" && !namesHierarchy(options)) {
            return fails(line + " " + options, EINVAL);
        }
        // fileStatus uses these mount points to decide which cgroup paths can be seen from within
        // a separate cgroup namespace.
        cgroupMountPoints_.insert(on);
        return succeeds(line);
    }
    if ((flags & MS_BIND) == 0) {
        problem(line + ": a mount the view never makes");
        return fails(line, EINVAL);
    }
    checkWritable("bind on", on);
    const std::string name = entryName(on);
    // A bind needs something to cover: a file or directory made beforehand in the view by mknod or
    // mkdir.
    const auto placeholder = entries.find(name);
    if (name.empty() || placeholder == entries.end()) {
        return fails(line, ENOENT);
    }
    const bool ontoDirectory = placeholder->second.kind == FakeEntry::Kind::directory;
    // A source must go through a descriptor already held, either /proc/self/fd/7 for a namespace
    // or /proc/self/fd/7/blue for a name below the held host directory.
    const std::string heldPrefix = "/proc/self/fd/";
    if (!from.starts_with(heldPrefix)) {
        problem(line +
                ": a source the view never binds (a path any process can "
                "swap)");
        return fails(line, ENOENT);
    }
    const std::size_t slash = from.find('/', heldPrefix.size());
    // Without a slash the count is huge and substr takes the rest. For "/proc/self/fd/7/blue" it
    // takes "7".
    const std::string number = from.substr(heldPrefix.size(), slash - heldPrefix.size());
    // At most nine digits are let through, so std::stoi can neither overflow nor meet text it
    // cannot convert.
    const FakeHostHandle* held = number.empty() || number.size() > 9 ||
                                         !std::all_of(number.begin(), number.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; })
                                     ? nullptr
                                     : hostHandle(std::stoi(number));
    if (held == nullptr) {
        return fails(line, ENOENT);
    }
    if (slash == std::string::npos) {
        if (held->kind != FakeHostHandle::Kind::network) {
            problem(line + ": a descriptor that is no network namespace");
            return fails(line, EINVAL);
        }
        if (const int error = stepFault(held->pid, Step::bind)) {
            return fails(line, error);
        }
        // A namespace is a file and cannot cover a directory.
        if (ontoDirectory) {
            return fails(line, ENOTDIR);
        }
        // The name moves from one table to the other, so it is never both an ordinary entry and a
        // namespace. The erase ends the use of the iterator.
        entries.erase(placeholder);
        namespaces[name] = spaceOf(held->space);
        return succeeds(line);
    }
    const std::string hostName = from.substr(slash + 1);
    if (held->kind != FakeHostHandle::Kind::hostDirectory) {
        return fails(line, ENOENT);
    }
    const auto& hostNamed = hostSpaces();
    // Once the directory is covered, entries describes the view; the source has to be looked up
    // among the host's saved entries.
    const auto& otherEntries = covered_ ? hostEntries_ : entries;
    // Checked before the tables, so a name can still be listed and yet be gone when it is bound,
    // as when another process removes it in between.
    if (goneBeforeBind.contains(hostName)) {
        return fails(line, ENOENT);
    }
    if (const auto space = hostNamed.find(hostName); space != hostNamed.end()) {
        entries.erase(placeholder);
        namespaces[name] = space->second;
        return succeeds(line);
    }
    if (const auto entry = otherEntries.find(hostName); entry != otherEntries.end()) {
        const bool isDirectory = entry->second.kind == FakeEntry::Kind::directory;
        if (entry->second.kind == FakeEntry::Kind::symlink) {
            problem(line + ": a symbolic link bound, not made again");
        }
        if (entry->second.kind == FakeEntry::Kind::vanishing) {
            return fails(line, ENOENT);
        }
        // Source and placeholder must both be directories or both be something else.
        if (isDirectory != ontoDirectory) {
            return fails(line, isDirectory ? ENOTDIR : EISDIR);
        }
        // The placeholder takes on the host's entry, so a later stat of the name answers as the
        // source would.
        placeholder->second = entry->second;
        return succeeds(line);
    }
    return fails(line, ENOENT);
}

int FakeHost::namespaceStatus(struct stat* status, std::optional<ino_t> inode, std::string line) {
    status->st_dev = nsfsDevice;
    // An unknown label gives inode 1, which matches none of the numbers assigned elsewhere. The
    // other fields of the status are left to the caller, which clears them first.
    status->st_ino = inode.value_or(1);
    status->st_mode = S_IFREG | 0444;
    return succeeds(std::move(line));
}

// Follows symbolic links, as stat does and lstat does not. Only a few fixed /proc paths are
// accepted.
int FakeHost::fileStatus(const char* path, struct stat* status) {
    const std::string file = path;
    const std::string line = "stat " + file;
    if (const int error = fault(HostCall::stat, file)) {
        return fails(line, error);
    }
    std::memset(status, 0, sizeof *status);
    if (file.starts_with("/proc/")) {
        if (!procMounted) {
            return fails(line, ENOENT);
        }
        if (file == "/proc/thread-self/ns/net") {
            return namespaceStatus(status, startInode, line);
        }
        if (file == "/proc/self/ns/cgroup") {
            return namespaceStatus(status, ownCgroupNamespace ? 4026539999 : hostCgroupNamespace,
                                   line);
        }
        if (file == "/proc/1/ns/cgroup") {
            return namespaceStatus(status, hostCgroupNamespace, line);
        }
        problem("stat of " + file + " by its path, which another process can swap");
        return fails(line, ENOENT);
    }
    // Cgroup paths exist unless listed as missing. In a separate cgroup namespace they are also
    // visible only below a hierarchy the view has mounted.
    if (under(file, std::string(cgroupRoot))) {
        const bool inView =
            std::any_of(cgroupMountPoints_.begin(), cgroupMountPoints_.end(),
                        [&](const std::string& mountPoint) { return under(file, mountPoint); });
        if (missingCgroups.contains(file) || (ownCgroupNamespace && !inView)) {
            return fails(line, ENOENT);
        }
        status->st_dev = cgroupDevice;
        status->st_mode = S_IFDIR | 0755;
        const auto owner = cgroupOwners.find(file);
        // A cgroup without a configured owner belongs to root.
        status->st_uid = owner == cgroupOwners.end() ? 0 : owner->second;
        return succeeds(line);
    }
    std::string name = entryName(file);
    if (name.empty()) {
        problem("stat of " + file + ", which the view never examines");
        return fails(line, ENOENT);
    }
    if (directory != Directory::present) {
        return fails(line, directory == Directory::missing ? ENOENT : ENOTDIR);
    }
    // Forty hops is also the limit Linux sets, and it ends a loop such as a -> b -> a with ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        if (namespaces.contains(name)) {
            return namespaceStatus(status, namespaceInode(name), line);
        }
        const auto found = entries.find(name);
        if (found == entries.end()) {
            return fails(line, ENOENT);
        }
        switch (found->second.kind) {
            case FakeEntry::Kind::symlink:
                // The target is looked up as a bare name in the same directory. The continue
                // belongs to the for loop, not to the switch, so the new name is resolved from the
                // top.
                name = found->second.target;
                continue;
            case FakeEntry::Kind::startingNamespace:
                return namespaceStatus(status, startInode, line);
            case FakeEntry::Kind::vanishing:
                return fails(line, ENOENT);
            case FakeEntry::Kind::lstatFails:
                return fails(line, found->second.error);
            case FakeEntry::Kind::directory:
                status->st_mode = S_IFDIR | 0755;
                break;
            default:
                status->st_mode = S_IFREG | 0444;
                break;
        }
        // Reached only by directories and ordinary files; their device differs from that of
        // namespaces, which is what marks them as none.
        status->st_dev = diskDevice;
        status->st_ino = 7000 + static_cast<ino_t>(std::distance(entries.begin(), found));
        return succeeds(line);
    }
    return fails(line, ELOOP);
}

ssize_t FakeHost::readLink(const char* path, char* buffer, std::size_t length) {
    const std::string file = path;
    const std::string line = "readlink " + file;
    if (const int error = fault(HostCall::readlink, file)) {
        return fails(line, error);
    }
    const auto found = entries.find(entryName(file));
    if (found == entries.end()) {
        // A bound namespace exists but is no link, hence EINVAL instead of ENOENT.
        return fails(line, namespaces.contains(entryName(file)) ? EINVAL : ENOENT);
    }
    if (found->second.kind != FakeEntry::Kind::symlink) {
        return fails(line, EINVAL);
    }
    const std::string& target = found->second.target;
    // As with the real call, the result is cut to the buffer without an error and has no
    // terminator: a target of 12 bytes read into 5 returns 5.
    const std::size_t copied = std::min(length, target.size());
    std::copy_n(target.data(), copied, buffer);
    return succeeds(line, static_cast<int>(copied));
}

// A new entry of the view's directory, made at file by the call of line.
int FakeHost::addEntry(const std::string& line, const std::string& file, FakeEntry entry) {
    const std::string name = entryName(file);
    if (name.empty() || directory != Directory::present) {
        return fails(line, ENOENT);
    }
    // Namespaces and other entries share one set of names, so both tables have to be searched.
    if (namespaces.contains(name) || entries.contains(name)) {
        return fails(line, EEXIST);
    }
    entries[name] = std::move(entry);
    return succeeds(line);
}

int FakeHost::makeNode(const char* path, mode_t mode) {
    const std::string file = path;
    const std::string line = "mknod " + file;
    checkWritable("mknod", file);
    // The mode must carry S_IFREG: permission bits alone do not pass S_ISREG and are reported.
    if (!S_ISREG(mode)) {
        problem(line + ": not an empty regular file");
    }
    if (const int error = fault(HostCall::mknod, file)) {
        return fails(line, error);
    }
    return addEntry(line, file, {.kind = FakeEntry::Kind::regularFile});
}

int FakeHost::makeDirectory(const char* path, mode_t /*mode*/) {
    const std::string file = path;
    const std::string line = "mkdir " + file;
    checkWritable("mkdir", file);
    if (const int error = fault(HostCall::mkdir, file)) {
        return fails(line, error);
    }
    if (tmpfs_.contains(std::string(cgroupRoot)) && under(file, std::string(cgroupRoot))) {
        // Only direct children of the cgroup root can be made, those whose last slash stands right
        // after it. Anything deeper gets ENOENT, and a repeated name gets EEXIST because the
        // insert reports false. The insert runs only if the first test passes.
        if (file.rfind('/') != cgroupRoot.size() || !cgroupDirectories_.insert(file).second) {
            return fails(line, file.rfind('/') != cgroupRoot.size() ? ENOENT : EEXIST);
        }
        return succeeds(line);
    }
    // The namespace directory is no entry of itself, so its presence is kept in a separate field.
    // This is the step that makes it usable again after /var/run was covered.
    if (file == netns) {
        if (directory == Directory::present) {
            return fails(line, EEXIST);
        }
        directory = Directory::present;
        return succeeds(line);
    }
    return addEntry(line, file, {.kind = FakeEntry::Kind::directory});
}

int FakeHost::makeSymlink(const char* target, const char* path) {
    const std::string file = path;
    const std::string line = std::string("symlink ") + target + " " + file;
    checkWritable("symlink", file);
    if (const int error = fault(HostCall::symlink, file)) {
        return fails(line, error);
    }
    // The target is stored without being looked up, so a link may dangle or point to itself; this
    // shows only in a later stat.
    return addEntry(line, file, {.kind = FakeEntry::Kind::symlink, .target = target});
}

int FakeHost::removeEntry(const char* path, int flags) {
    const std::string file = path;
    const std::string line = "unlink " + file;
    checkWritable("unlink", file);
    if (const int error = fault(HostCall::unlink, file)) {
        return fails(line, error);
    }
    const std::string name = entryName(file);
    const auto found = entries.find(name);
    if (found == entries.end()) {
        // A bound namespace is a mount point and cannot be unlinked, hence EBUSY.
        return fails(line, namespaces.contains(name) ? EBUSY : ENOENT);
    }
    const bool isDirectory = found->second.kind == FakeEntry::Kind::directory;
    // AT_REMOVEDIR must be given for directories and only for them, as with unlinkat.
    if (isDirectory != ((flags & AT_REMOVEDIR) != 0)) {
        return fails(line, isDirectory ? EISDIR : ENOTDIR);
    }
    entries.erase(found);
    return succeeds(line);
}

ssize_t FakeHost::readFd(int fd, void* buffer, std::size_t length) {
    FakeHostHandle* found = hostHandle(fd);
    const std::string line = "read " + std::to_string(fd);
    if (found == nullptr || found->kind != FakeHostHandle::Kind::file) {
        problem(line + ", no file open there");
        return fails(line, EBADF);
    }
    FakeHostHandle& file = *found;
    // The host's own files carry no pid and skip this. For a process's file the process is looked
    // up at each read, so it can end between open and read, which gives ESRCH.
    if (file.pid != 0) {
        if (reach(file.pid, Step::readCgroup) == nullptr) {
            return fails(line, ESRCH);
        }
        if (const int error = stepFault(file.pid, Step::readCgroup)) {
            return fails(line, error);
        }
    }
    if (file.endless) {
        // The limit is 2097152 bytes. Returning 0 after reporting the problem lets a caller that
        // reads to the end of the file stop, so the test fails instead of hanging.
        if (file.taken > endlessLimit) {
            problem(line + ": a file without end read past " + std::to_string(endlessLimit) +
                    " bytes");
            return succeeds(line, 0);
        }
        std::memset(buffer, 'x', length);
        // A read of length 0 has no last byte to overwrite. Otherwise each read forms one line, so
        // a reader that works line by line keeps getting complete ones.
        if (length > 0) {
            static_cast<char*>(buffer)[length - 1] = '\n';
        }
        file.taken += length;
        return static_cast<ssize_t>(succeeds(line, static_cast<int>(length)));
    }
    std::string& content = file.content;
    // Bytes are removed from the front as they are read, and once the content is empty the read
    // returns 0, the end of the file.
    const std::size_t taken = std::min(length, content.size());
    std::memcpy(buffer, content.data(), taken);
    content.erase(0, taken);
    file.taken += taken;
    return static_cast<ssize_t>(succeeds(line, static_cast<int>(taken)));
}

int FakeHost::fileStatusFd(int fd, struct stat* status) {
    const std::string line = "fstat " + std::to_string(fd);
    const FakeHostHandle* found = hostHandle(fd);
    if (found == nullptr) {
        return FakeKernel::fileStatusFd(fd, status);  // the report's handle on an entry
    }
    if (found->kind != FakeHostHandle::Kind::network) {
        problem(line + ": no namespace descriptor there");
        return fails(line, EBADF);
    }
    // The process itself is not looked up here, nor in the two ioctl calls: an open descriptor
    // keeps its namespace usable after the process has ended. Only a configured fault makes the
    // step fail.
    if (const int error = stepFault(found->pid, Step::statNamespace)) {
        return fails(line, error);
    }
    std::memset(status, 0, sizeof *status);
    return namespaceStatus(status, namespaceInode(found->space), line);
}

int FakeHost::owningUserNamespace(int fd) {
    const std::string line = "ioctl " + std::to_string(fd) + " NS_GET_USERNS";
    const FakeHostHandle* found = hostHandle(fd);
    if (found == nullptr || found->kind != FakeHostHandle::Kind::network) {
        problem(line + ": no namespace descriptor there");
        return fails(line, EBADF);
    }
    if (const int error = stepFault(found->pid, Step::userNamespace)) {
        return fails(line, error);
    }
    const auto owner = namespaceOwners.find(found->space);
    // The pid is carried over so that a fault for the owner step of that process still applies to
    // the new descriptor. A namespace without a configured owner belongs to uid 0.
    const FakeHostHandle user{.kind = FakeHostHandle::Kind::user,
                              .what = found->what + "'s user namespace",
                              .pid = found->pid,
                              .owner = owner == namespaceOwners.end() ? 0 : owner->second};
    return succeeds(line, holdForHost(user));
}

int FakeHost::userNamespaceOwner(int fd, uid_t* owner) {
    const std::string line = "ioctl " + std::to_string(fd) + " NS_GET_OWNER_UID";
    const FakeHostHandle* found = hostHandle(fd);
    if (found == nullptr || found->kind != FakeHostHandle::Kind::user) {
        problem(line + ": no user namespace descriptor there");
        // A descriptor of another kind exists but does not support the request, so it gets EINVAL;
        // one that is not the host's gets EBADF.
        return fails(line, found == nullptr ? EBADF : EINVAL);
    }
    if (const int error = stepFault(found->pid, Step::ownerUid)) {
        return fails(line, error);
    }
    *owner = found->owner;
    return succeeds(line);
}

// Tells whether mount options name one of the hierarchies in ownCgroups. Both sides are compared
// as whole sets, so "cpuacct,cpu" matches the line "4:cpu,cpuacct:/", while "cpu" alone does not.
bool FakeHost::namesHierarchy(const std::string& options) const {
    const auto itemsOf = [](const std::string& list) {
        std::set<std::string> items;
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t end = std::min(list.find(',', at), list.size());
            items.insert(list.substr(at, end - at));
            at = end + 1;
        }
        return items;
    };
    std::set<std::string> asked = itemsOf(options);
    // "none" asks for a hierarchy without controllers and is no item to compare, so it is taken
    // out: "none,name=x" is compared as "name=x".
    const bool none = asked.erase("none") > 0;
    const bool controllers = std::any_of(asked.begin(), asked.end(), [](const std::string& item) {
        return !item.starts_with("name=");
    });
    // Asking for no controllers and naming one contradict each other.
    if (none && controllers) {
        return false;
    }
    for (std::size_t at = 0; at < ownCgroups.size();) {
        const std::size_t end = std::min(ownCgroups.find('\n', at), ownCgroups.size());
        const std::string entry = ownCgroups.substr(at, end - at);
        const std::size_t first = entry.find(':');
        const std::size_t second = entry.find(':', first + 1);
        // The last size test skips a line with an empty controller list such as "0::/", the form
        // of the cgroup2 hierarchy, which has no options to match.
        if (first != std::string::npos && second != std::string::npos && second > first + 1 &&
            itemsOf(entry.substr(first + 1, second - first - 1)) == asked) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

int FakeHost::setNamespace(int fd, int namespaceType) {
    const FakeHostHandle* found = hostHandle(fd);
    // Joining a network namespace goes to the base kernel; only descriptors opened through the
    // host are judged here.
    if (found == nullptr) {
        return FakeKernel::setNamespace(fd, namespaceType);
    }
    const std::string line = "setns /proc/1/ns/cgroup";
    if (found->kind != FakeHostHandle::Kind::cgroups || namespaceType != CLONE_NEWCGROUP) {
        problem(line + ": not a cgroup namespace joined as one");
        return fails(line, EINVAL);
    }
    if (const int error = fault(HostCall::setns, "/proc/1/ns/cgroup")) {
        return fails(line, error);
    }
    if (!privileged) {
        return fails(line, EPERM);
    }
    // From here on cgroup files opened below a process show full paths, and mounts at the cgroup
    // root are no longer reported as too early.
    cgroupsJoined_ = true;
    return succeeds(line);
}

}  // namespace ifpeer::test
