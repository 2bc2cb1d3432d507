#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "all/container_name.hpp"
#include "kernel/result.hpp"
#include "kernel/system_calls.hpp"

namespace ifpeer {

// One entry of the view's /var/run/netns/ and what the scan learnt of its namespace.
struct ViewEntry {
    std::string name{};
    enum class Source { named, process } source = Source::process;  // the host's, or made here
    dev_t device = 0;  // the namespace's identity (0 and 0: not known)
    ino_t inode = 0;
    std::optional<pid_t> pid{};          // lowest pid seen in it (named entries too)
    std::optional<uid_t> ownerUid{};     // owner of its user namespace, when read
    std::optional<CgroupName> cgroup{};  // from that pid's cgroup file
};

// What the view had to pass over, beside processes that ended.
struct PassedOver {
    std::size_t processes = 0;  // whose namespace could not be opened for lack of rights
    std::size_t binds = 0;      // namespaces (or host entries) whose bind failed
};

struct View {
    std::vector<ViewEntry> entries;  // byte order of names
    PassedOver passedOver;
    bool ownersChecked = true;
    std::string bindFailure;  // the first failed bind: "NAME: ERROR-TEXT"
    std::string ownersNote;   // why the owners were not checked
};

// Moves the process into a mount namespace of its own, private throughout, and builds there a
// /var/run/netns/ that holds every entry of the host's (under its own name, opened and entered
// as on the host) and one more for every other network namespace that a process of the host is
// in, named from the cgroup of its lowest pid and the owners of its user namespace and of that
// cgroup. Each process is examined through one descriptor of its /proc directory, and its
// namespace bound from the descriptor its identity was read from, so a process that ends or
// moves meanwhile can never put another namespace under the name. Nothing is written on a file
// system of the host: all that is made lies on a tmpfs mounted in the new namespace.
//
// A failure gives "WHAT: ERROR-TEXT"; the process may then be left in the new namespace.
Result<View> buildView(ViewCalls& calls);

}  // namespace ifpeer
