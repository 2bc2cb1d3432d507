#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ifpeer {

// What a process's cgroup file (/proc/PID/cgroup) tells of the container it runs in.
struct CgroupName {
    std::string name;  // the table's name, or "pid-PID"
    std::string
        runtime;     // "docker","podman","containerd","crio","lxc","machine","ctr"; "" for pid-PID
    std::string id;  // full id (64 hex) or the LXC / machine name; "" for pid-PID
    std::string
        hierarchy;  // hierarchy field of the cgroup line that named it ("0" on v2); "" if none
    std::string controllers;            // controllers field of that line ("" on v2)
    std::string path;                   // the whole cgroup path of that line; "" if none
    std::string directory;              // that path cut after the matched component; "" for pid-PID
    std::optional<std::string> podUid;  // a Kubernetes pod's UID from the path, dashes restored
};

// The name ifpeer-all gives a network namespace that has none, from the cgroup file of the
// process with the lowest pid in it (nullopt: the file could not be read).
CgroupName containerName(std::optional<std::string_view> cgroupFile, pid_t pid);

// "user-UID-" + name when the user namespace's owner is known and not 0 (UID = that owner),
// else when the naming directory's owner is known and not 0 (UID = that owner); else name.
std::string ownedName(std::string_view name, std::optional<uid_t> namespaceOwner,
                      std::optional<uid_t> directoryOwner);

// Unique names with the next free suffix kept per base name.
class NameClaims {
  public:
    void reserve(const std::string& name);
    // base, else base-2, base-3...; a name too long for a directory entry with its suffix
    // falls back to fallback (made unique the same way).
    std::string claim(const std::string& base, const std::string& fallback);
    void release(const std::string& name);

  private:
    std::set<std::string> taken_;
    std::map<std::string, int> nextSuffix_;
    struct Claimed {
        std::string base;
        int suffix = 0;
    };
    std::map<std::string, Claimed> claimed_;
};

// Cgroup mounts from /proc/self/mountinfo, and where a CgroupName's directory lies on them.
struct CgroupMount {
    std::string root;
    std::string mountPoint;
    bool unified = false;
    std::string superOptions;
};
std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo);
std::optional<std::string> cgroupDirectoryPath(std::span<const CgroupMount> mounts,
                                               const CgroupName& name);

}  // namespace ifpeer
