#pragma once

// The fake kernel with a host around it, for whole runs of ifpeer-all: processes (and their
// threads) in network namespaces with their cgroup files under a fake /proc, user namespaces
// with owners, cgroup directories with owners under the mounts of /proc/self/mountinfo, the mount
// namespace the command makes for itself, and its view of /var/run/netns/. The fake kernel's
// named namespaces and entries are the host's directory until a tmpfs of the command covers it;
// from then on they are the view, which the command fills and the report then searches.
//
// Whatever would write on a file system of the host (a file, directory or link made, removed
// or mounted on anywhere but on a tmpfs that the command mounted, with nosuid, nodev and noexec,
// in a mount namespace of its own, made private first), a descriptor left open, and a fault that
// never hit, is noted in hostProblems().

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_kernel.hpp"

namespace ifpeer::test {

// The calls of the view that a fault can hit by the path they name.
enum class HostCall {
    unshare,  // path ""
    mount,    // the mount point
    stat,
    readlink,
    mknod,
    mkdir,
    symlink,
    unlink,
    open,           // "/proc", "/var/run/netns", "/proc/self/mountinfo", "/proc/1/ns/cgroup"
    readDirectory,  // "/proc"
    setns,          // "/proc/1/ns/cgroup"
};

// The steps of the examination of one process, in order, each one call.
enum class Step {
    openProcess,    // open of /proc/PID
    openNamespace,  // open of ns/net below it
    statNamespace,  // fstat of that descriptor
    openCgroup,     // open of cgroup below /proc/PID
    readCgroup,     // a read of it
    userNamespace,  // NS_GET_USERNS on the namespace descriptor
    ownerUid,       // NS_GET_OWNER_UID on the user namespace's
    bind,           // the bind of the namespace from its descriptor
};

struct FakeProcess {
    // The namespace it is in: FakeKernel::startingName, a named namespace of the host (a key of
    // FakeKernel::namespaces), or a key of FakeHost::unnamed.
    std::string space;
    std::optional<std::string> cgroup{};  // the file's bytes; nullopt: it cannot be opened
    bool endlessCgroup = false;           // the file never ends: every read gives more
    // It ends just before this step (whose call then fails as on a process that has exited).
    std::optional<Step> endsBefore{};
    // It moves to the namespace movesTo just before this step.
    std::optional<Step> movesBefore{};
    std::string movesTo{};
    std::vector<pid_t> threads{};  // /proc/TID exists for each, but /proc does not list them
};

class FakeHost : public FakeKernel {
  public:
    // ---- The host, set up before the run (FakeKernel's fields are its /var/run/netns/).
    std::map<pid_t, FakeProcess> processes;          // /proc lists them in ascending pid
    std::map<std::string, FakeNamespace> unnamed;    // network namespaces without an entry
    std::map<std::string, std::string> alsoNamedAs;  // an entry of namespaces -> the one it binds
    std::set<std::string> goneBeforeBind;            // host entries removed while the view is made
    bool procMounted = true;
    // The owner of the user namespace of a network namespace (a label as FakeProcess::space);
    // uid 0 where none is given.
    std::map<std::string, uid_t> namespaceOwners;
    // /proc/self/mountinfo; the cgroup directories below its cgroup mounts are owned by uid 0
    // unless given here (full paths), and exist unless listed in missingCgroups.
    std::string mountinfo =
        "25 20 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw\n";
    std::map<std::string, uid_t> cgroupOwners;
    std::set<std::string> missingCgroups;
    // The process has a cgroup namespace of its own, not PID 1's: until it joins PID 1's, each
    // cgroup file shows its paths as "/", and until it mounts the hierarchy there, no cgroup
    // directory of the host is in view.
    bool ownCgroupNamespace = false;
    // The command's own cgroup file as it reads it once in PID 1's cgroup namespace: a line for
    // each hierarchy of the host, which it may mount (each v1 one by its controllers).
    std::string ownCgroups = "0::/\n";

    // Names the host's namespace name once more, as a second bind of it.
    void nameTwice(const std::string& name, const std::string& second);
    // The first call of that kind on path fails with error. (The kernel's faults on a dump
    // stay in view beside it.)
    using FakeKernel::fail;
    FakeHost& fail(HostCall call, std::string path, int error);
    // The call of that step of process pid's examination fails with error.
    FakeHost& failStep(pid_t pid, Step step, int error);

    // ---- What the run did.
    // The one log of the run, the report's calls and the view's ("mount tmpfs /var/run/netns =
    // 0"), as log() has it.
    const std::vector<std::string>& hostLog() const { return log(); }
    const std::string& errorOutput() const { return errorOutput_; }
    // The one list of problems of the run, the report's and the view's, as problems() has it:
    // call endRun() first, which notes the descriptors left open and the faults that never hit.
    const std::vector<std::string>& hostProblems() const { return problems(); }
    // The namespace a process label names, as the view binds it.
    const FakeNamespace& spaceOf(const std::string& label) const;
    // The inode the fake gives the namespace of a label.
    std::optional<ino_t> namespaceInode(const std::string& label) const;

    // Standard error: each write takes at most this many bytes (0: all); every write fails
    // with errorWriteError when set.
    std::size_t errorWriteLimit = 0;
    int errorWriteError = 0;

    // ---- The calls.
    int openAt(int directoryFd, const char* path, int flags, mode_t mode) override;
    ssize_t readDirectory(int fd, void* buffer, std::size_t length) override;
    ssize_t writeFd(int fd, const void* buffer, std::size_t length) override;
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
    int fileStatusFd(int fd, struct stat* status) override;
    int owningUserNamespace(int fd) override;
    int userNamespaceOwner(int fd, uid_t* owner) override;
    int setNamespace(int fd, int namespaceType) override;

  private:
    int fault(HostCall call, const std::string& path);
    int stepFault(pid_t pid, Step step);
    // The process pid as it is at step: nullptr when it has ended (or never was).
    FakeProcess* reach(pid_t pid, Step step);
    int fails(std::string line, int error);
    int succeeds(std::string line, int result = 0);
    int addEntry(const std::string& line, const std::string& file, FakeEntry entry);
    // The name of path as an entry of the view's (or host's) directory; "" for other paths.
    static std::string entryName(const std::string& path);
    // Where something is made: a problem unless on a tmpfs of the command's own.
    void checkWritable(const std::string& what, const std::string& path);
    int openBelow(const FakeHostHandle& parent, const std::string& file, const std::string& line);
    int namespaceStatus(struct stat* status, std::optional<ino_t> inode, std::string line);

    bool unshared_ = false;
    bool cgroupsJoined_ = false;
    // Once joined: the directories made on a tmpfs over /sys/fs/cgroup, and the hierarchies'
    // mount points, below which the host's cgroup directories are in view.
    std::set<std::string> cgroupDirectories_;
    std::set<std::string> cgroupMountPoints_;
    // Whether the data of a cgroup (v1) mount names a hierarchy of ownCgroups, as the kernel
    // takes them: its controllers and name, "none" only without controllers.
    bool namesHierarchy(const std::string& options) const;
    bool private_ = false;
    std::set<std::string> tmpfs_;  // mount points of the command's tmpfs mounts
    // The host's directory, kept aside once the view covers it.
    bool covered_ = false;
    std::map<std::string, FakeNamespace> hostNamespaces_;
    std::map<std::string, FakeEntry> hostEntries_;
    // The host's named namespaces: the fake kernel's until the view covers them.
    const std::map<std::string, FakeNamespace>& hostSpaces() const {
        return covered_ ? hostNamespaces_ : namespaces;
    }
    std::string errorOutput_;
};

}  // namespace ifpeer::test
