#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/addresses.hpp"
#include "kernel/links.hpp"
#include "kernel/namespaces.hpp"
#include "kernel/result.hpp"
#include "report/run.hpp"

namespace ifpeer {

// One interface of a peer's namespace and its IPv4 addresses.
struct InterfaceFacts {
    LinkRecord link;
    Result<std::vector<AddressRecord>> addresses;
};

// What a veth section shows of a peer found: the entry that names its namespace, the peer and
// its addresses, and every interface of that namespace in the kernel's order.
struct PeerFacts {
    std::string entry;
    LinkRecord peer;
    Result<std::vector<AddressRecord>> peerAddresses;
    std::vector<InterfaceFacts> interfaces;
};

// An entry of the namespace directory that opened, as the starting namespace sees it.
struct EntryIdentity {
    std::string name;
    dev_t device = 0;  // the namespace's identity
    ino_t inode = 0;
    // The id the starting namespace has for it; nullopt: none assigned. A failure: the question
    // failed, and no id can lead to this entry.
    Result<std::optional<std::int32_t>> namespaceId = std::nullopt;
    bool namesStart = false;  // the entry is the starting namespace itself
};

// The facts of one veth section, gathered before it is printed.
struct VethFacts {
    bool directoryListed = true;       // false: "Could not scan netns dir"
    std::optional<PeerFacts> peer;     // nullopt: the not-found line
    std::optional<std::string> stuck;  // the switch home failed, with this error
};

// ifpeer-all's search, by namespace identity rather than by index alone. Before the report, each
// entry of the namespace directory (in byte order, as ifpeer lists it) is opened once: its
// identity (fstat) tells whether it names the starting namespace, and the starting namespace
// tells its id (RTM_GETNSID). A veth with IFLA_LINK_NETNSID has its peer in the namespace of
// that id, one without it in the starting namespace; the first entry in byte order that names
// that namespace is visited (one switch in, one back), and there the veth at index IFLA_LINK
// whose own IFLA_LINK is the link's index is the peer. No such entry or veth: not found. The
// section's bytes are ifpeer's.
class IdentitySearch final : public PeerSearch {
  public:
    // When the entries' identities and ids are learnt: only for a report with a veth section,
    // or for every listing (the JSON document gives each entry's id).
    enum class Learning { forVeths, always };
    explicit IdentitySearch(Learning learning = Learning::forVeths) : learning_(learning) {}

    void prepare(Report& report, NamespaceHandle origNS,
                 const std::vector<LinkRecord>& links) override;
    Result<void> printSection(Report& report, const LinkRecord& link,
                              NamespaceHandle origNS) override;

    // The facts of link's veth section; the thread is back in origNS unless stuck says not.
    VethFacts gather(Report& report, const LinkRecord& link, NamespaceHandle origNS);
    static void print(Report& report, const VethFacts& facts);

    // The entries that opened, in byte order, each with its id; empty before prepare, when the
    // directory could not be listed, or (learning for veths) when the links hold no veth.
    const std::vector<EntryIdentity>& entries() const { return entries_; }

  private:
    // The entry that names the namespace of link's peer, when there is one.
    const EntryIdentity* peerEntry(const LinkRecord& link) const;

    Learning learning_;
    bool directoryListed_ = true;
    std::vector<EntryIdentity> entries_;
};

// ifpeer's report with the identity search: runReport(calls, search) with a fresh one.
void runIdentityReport(ReportCalls& calls);

}  // namespace ifpeer
