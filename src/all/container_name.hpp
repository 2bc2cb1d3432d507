#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ifpeer {

// What a component of a naming rule holds between its prefix and its suffix.
enum class Middle {
    id,           // 64 lower-case hex digits; the name shows the first 12
    name,         // any non-empty text, shown as it is
    escapedName,  // a systemd unit name: its \xHH escapes of printable bytes undone
};

// One rule of the naming table: a cgroup path component of the form prefix + middle + suffix,
// under a component named parent (any parent when empty), gives the name gives + the middle.
struct NamingRule {
    std::string_view prefix;
    Middle middle;
    std::string_view suffix;
    std::string_view parent;
    std::string_view gives;
    std::string_view runtime;
};

// The rules in the order they are tried on each component; the first that matches names it.
std::span<const NamingRule> namingRules();

// The name ifpeer-all gives a network namespace that has none, from the cgroup file
// (/proc/PID/cgroup) of its lowest pid, and where that name came from.
struct CgroupName {
    std::string name;         // the table's name, or "pid-PID"
    std::string runtime;      // the rule's runtime; "" for pid-PID
    std::string id;           // the full id, or the LXC / machine name; "" for pid-PID
    std::string hierarchy;    // hierarchy field of the line that named it ("0" on v2); "" if none
    std::string controllers;  // controllers field of that line ("" on v2)
    std::string path;         // the whole cgroup path of that line; "" if none
    std::string directory;    // that path cut after the matched component; "" for pid-PID
    std::optional<std::string> podUid;  // a Kubernetes pod's UID from the path, dashes restored
};

// The cgroup line chosen is the v2 line's (0::) when its path is not "/", else the v1
// name=systemd line's, else the first other v1 line's; its components are tried from the last to
// the first. "pid-PID" when no component matches, the file could not be read (nullopt), or the
// name would hold a control byte, DEL or invalid UTF-8, or be too long for a directory entry
// with a suffix.
CgroupName containerName(std::optional<std::string_view> cgroupFile, pid_t pid);

// "user-UID-" + name when the user namespace's owner is known and not 0 (UID = that owner), else
// when the naming directory's owner is known and not 0 (UID = that owner); else name.
std::string ownedName(std::string_view name, std::optional<uid_t> namespaceOwner,
                      std::optional<uid_t> directoryOwner);

// The names of a view, each given once. The next free suffix is kept per base name, so a run of
// alike names costs each claim its own suffix, not a search from -2.
class NameClaims {
  public:
    // A name the host's directory holds already.
    void reserve(const std::string& name);
    // base, else base-2, base-3, ... whichever is free first; a base too long for a directory
    // entry with its suffix falls back to fallback, made unique the same way.
    std::string claim(const std::string& base, const std::string& fallback);
    // A claimed name given back (its process ended before its bind): free for the next claim.
    void release(const std::string& name);

  private:
    struct Suffixes {
        std::size_t next = 2;         // every suffix below it was taken once
        std::set<std::size_t> freed;  // suffixes below next given back since
    };
    std::set<std::string, std::less<>> taken_;
    std::map<std::string, Suffixes, std::less<>> suffixes_;
};

// A cgroup file system mounted in this mount namespace, from /proc/self/mountinfo.
struct CgroupMount {
    std::string root;  // the cgroup of the hierarchy shown at the mount point
    std::string mountPoint;
    bool unified = false;  // cgroup2
    std::string superOptions;
};

// The cgroup and cgroup2 mounts of a mountinfo file, in its order; lines of another shape are
// passed over. Paths have their octal escapes (\040 and the like) undone.
std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo);

// Where name's directory lies in this mount namespace: on v2, under the first cgroup2 mount whose
// root holds it; on v1, under the first mount of the line's controllers whose root holds it.
// nullopt when name has no directory, its line names no mounted hierarchy, or the directory
// climbs with "..".
std::optional<std::string> cgroupDirectoryPath(std::span<const CgroupMount> mounts,
                                               const CgroupName& name);

}  // namespace ifpeer
