#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "all/peer_search.hpp"
#include "kernel/addresses.hpp"
#include "kernel/links.hpp"
#include "kernel/result.hpp"
#include "kernel/system_calls.hpp"

namespace ifpeer {

// What ifpeer-all's JSON document says of a node, gathered before a byte of it is written.

// A peer found and its namespace's links, as the text report's search gathers them.
using JsonInterface = InterfaceFacts;
using JsonPeer = PeerFacts;

// A link of the starting namespace. peer and peerError are read for a veth only.
struct JsonLink {
    LinkRecord link;
    Result<std::vector<AddressRecord>> addresses;
    std::optional<JsonPeer> peer;          // nullopt: not found
    std::optional<std::string> peerError;  // the failure line of a search that failed
};

struct JsonContainer {
    std::string runtime;  // "docker", "podman", "containerd", "crio", "lxc", "machine", "ctr"
    std::string id;       // the full id, or the LXC or machine name
};

// An entry of the view.
struct JsonNamespace {
    std::string name;
    enum class Source { named, process } source = Source::named;
    std::uint64_t inode = 0;
    std::optional<std::int32_t> nsid;   // as the starting namespace sees it
    std::optional<pid_t> pid;           // the lowest pid in it
    std::optional<uid_t> ownerUid;      // of its user namespace
    std::optional<std::string> cgroup;  // the cgroup path the name was taken from
    std::optional<JsonContainer> container;
    std::optional<std::string> podUid;
};

struct NodeFacts {
    std::optional<std::string> hostname;
    std::optional<std::int64_t> time;             // seconds since the epoch
    std::optional<std::uint64_t> namespaceInode;  // the starting namespace's
    std::vector<JsonLink> links;                  // in the report's order
    std::vector<JsonNamespace> namespaces;        // in byte order of names
    std::vector<std::string> errors;              // the report-wide failure lines
    std::size_t processesPassedOver = 0;
    std::size_t bindsPassedOver = 0;
    bool ownersChecked = true;  // false: the view could not check the owners of its names
};

// The node's name (uname(2)) and the wall clock's seconds (CLOCK_REALTIME), or nullopt when the
// call fails.
std::optional<std::string> readHostname(ViewCalls& calls);
std::optional<std::int64_t> readWallClock(ViewCalls& calls);

// The document for facts, compact, and a line feed. Every member is always there, null where a
// value is unknown or absent, except: peer, on veths only; addresses_error, peer_error and the
// *_hex members, only where they have something to say.
std::string jsonDocument(const NodeFacts& facts);

// Writes that document to standard output in one write, as the report writes a line: never
// coloured, so the terminal is not asked.
void printJsonDocument(ReportCalls& calls, const NodeFacts& facts);

}  // namespace ifpeer
