#pragma once

// The fake kernel with a host around it, for whole runs of ifpeer-all: processes in network
// namespaces with their cgroup files under a fake /proc, the mount namespace the command makes
// for itself, and its view of /var/run/netns/. The fake kernel's named namespaces and entries
// are the host's directory until a tmpfs of the command covers it; from then on they are the
// view, which the command fills and the report then searches.
//
// Whatever would write on a file system of the host (a file, directory or link made, removed
// or mounted on anywhere but on a tmpfs that the command mounted in a mount namespace of its
// own, made private first) is noted in hostProblems().

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/fake_kernel.hpp"

namespace ifpeer::test {

// The calls of the view that a fault can hit, each by the path it names.
enum class HostCall {
    unshare,  // path ""
    mount,    // the mount point
    stat,
    readlink,
    mknod,
    mkdir,
    symlink,
    unlink,
    open,           // "/proc", "/var/run/netns" or a cgroup file
    readDirectory,  // "/proc"
};

struct FakeProcess {
    // The namespace it is in: FakeKernel::startingName, a named namespace of the host (a key of
    // FakeKernel::namespaces), or a key of FakeHost::unnamed.
    std::string space;
    std::optional<std::string> cgroup{};  // the file's bytes; nullopt: it cannot be opened
    enum class End { never, beforeStat, beforeBind } ends = End::never;
};

class FakeHost : public FakeKernel {
  public:
    // ---- The host, set up before the run (FakeKernel's fields are its /var/run/netns/).
    std::map<pid_t, FakeProcess> processes;          // /proc lists them in ascending pid
    std::map<std::string, FakeNamespace> unnamed;    // network namespaces without an entry
    std::map<std::string, std::string> alsoNamedAs;  // an entry of namespaces -> the one it binds
    std::set<std::string> goneBeforeBind;            // host entries removed while the view is made
    bool procMounted = true;

    // Names the host's namespace name once more, as a second bind of it.
    void nameTwice(const std::string& name, const std::string& second);
    // The nth call of that kind on path fails with error.
    FakeHost& refuse(HostCall call, std::string path, int error, int nth = 1);

    // ---- What the run did.
    // The calls of the view in order, one short line each ("mount tmpfs /var/run/netns = 0").
    const std::vector<std::string>& hostLog() const { return hostLog_; }
    const std::string& errorOutput() const { return errorOutput_; }
    std::vector<std::string> hostProblems() const;
    // The namespace a process label names, as the view binds it.
    const FakeNamespace& spaceOf(const std::string& label) const;

    // ---- The calls.
    int openAt(int directoryFd, const char* path, int flags, mode_t mode) override;
    int closeFd(int fd) override;
    ssize_t readDirectory(int fd, void* buffer, std::size_t length) override;
    int linkStatus(const char* path, struct stat* status) override;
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

  private:
    struct Held {
        enum class Kind { hostDirectory, proc, file } kind;
        std::string content{};  // file: what is left to read
        std::size_t nextPid = 0;
        bool listedNames = false;  // proc: the entries before the processes are given
    };
    struct Fault {
        int error = 0;
        int nth = 1;
        int seen = 0;
    };

    int fault(HostCall call, const std::string& path);
    int fails(std::string line, int error);
    int succeeds(std::string line, int result = 0);
    int addEntry(const std::string& line, const std::string& file, FakeEntry entry);
    // The name of path as an entry of the view's (or host's) directory; "" for other paths.
    static std::string entryName(const std::string& path);
    // Where something is made: a problem unless on a tmpfs of the command's own.
    void checkWritable(const std::string& what, const std::string& path);
    std::optional<ino_t> namespaceInode(const std::string& label) const;
    const FakeProcess* process(const std::string& path, std::string_view suffix) const;

    std::map<std::pair<HostCall, std::string>, Fault> faults_;
    std::map<int, Held> held_;
    bool unshared_ = false;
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
    std::vector<std::string> hostLog_;
    std::string errorOutput_;
    std::vector<std::string> problems_;
};

}  // namespace ifpeer::test
