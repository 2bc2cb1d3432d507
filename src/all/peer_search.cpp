/*
 * Finds the other end of a veth pair by the identity of its namespace, collects what a section
 * shows of it and prints that. prepare must run first: it fills the table of entries, each with
 * device, inode and id, that the later lookups share. gather picks an entry from the table, enters
 * its namespace, reads links and addresses there and switches home. Printing is separate and works
 * from the collected facts alone, so a caller can gather without printing anything.
 */
#include "all/peer_search.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "kernel/directory.hpp"
#include "kernel/namespace_ids.hpp"
#include "kernel/netlink.hpp"
#include "report/name_text.hpp"
#include "report/report.hpp"
#include "report/veth.hpp"

namespace ifpeer {

namespace {

// Both numbers are needed to compare namespaces, since an inode number is unique only within its
// device.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<Identity> identityOf(ReportCalls& calls, NamespaceHandle handle) {
    struct stat status {};
    if (calls.fileStatusFd(handle, &status) < 0) {
        return std::nullopt;
    }
    return Identity{.device = status.st_dev, .inode = status.st_ino};
}

// The veth of links at the peer's index whose own peer is link: the pair's other end.
const LinkRecord* otherEnd(const std::vector<LinkRecord>& links, const LinkRecord& link) {
    // Interface indexes repeat across namespaces, so one matching number proves little; both
    // directions must agree. For a link with index 5 and peer index 2, only a veth with index 2
    // and peer index 5 qualifies. Widening to signed 64 bits keeps sign conversion out of the
    // comparisons.
    const auto found = std::find_if(links.begin(), links.end(), [&](const LinkRecord& candidate) {
        return candidate.kind == "veth" &&
               static_cast<std::int64_t>(candidate.index) ==
                   static_cast<std::int64_t>(link.peerIndex) &&
               static_cast<std::int64_t>(candidate.peerIndex) ==
                   static_cast<std::int64_t>(link.index);
    });
    // Points into links, so it is valid only while that vector is alive and unchanged.
    return found == links.end() ? nullptr : &*found;
}

// The peer's facts from inside its namespace: the link listing, then one address dump for the
// peer and every interface.
std::optional<PeerFacts> gatherInside(Report& report, const std::string& entry,
                                      const LinkRecord& link) {
    auto links = listLinks(report.netlink);
    if (!links) {
        return std::nullopt;
    }
    const LinkRecord* peer = otherEnd(*links, link);
    if (peer == nullptr) {
        return std::nullopt;
    }
    // A failed dump does not lose the peer: the peer and each interface are still reported, all
    // with the same error in place of their addresses.
    const auto payloads = routeDump(report.netlink, addressDumpRequest());
    const auto addressesOf = [&](const LinkRecord& of) -> Result<std::vector<AddressRecord>> {
        if (!payloads) {
            return failure(payloads.error());
        }
        return parseAddresses(*payloads, static_cast<std::uint32_t>(of.index));
    };
    // Copies the peer's record now, because peer points into links and the loop below moves those
    // records away.
    PeerFacts facts{
        .entry = entry, .peer = *peer, .peerAddresses = addressesOf(*peer), .interfaces = {}};
    facts.interfaces.reserve(links->size());
    for (LinkRecord& interface : *links) {
        // Looked up before the move, as the lookup needs the record's index.
        auto addresses = addressesOf(interface);
        facts.interfaces.push_back(
            {.link = std::move(interface), .addresses = std::move(addresses)});
    }
    return facts;
}

}  // namespace

void IdentitySearch::prepare(Report& report, NamespaceHandle origNS,
                             const std::vector<LinkRecord>& links) {
    // Starts afresh on each call, so nothing of an earlier listing survives; pointers from
    // peerEntry end here too.
    entries_.clear();
    directoryListed_ = true;
    if (learning_ == Learning::forVeths &&
        std::none_of(links.begin(), links.end(),
                     [](const LinkRecord& link) { return link.kind == "veth"; })) {
        return;  // no section to print: nothing to learn
    }
    ReportCalls& calls = report.calls;
    // If this fails, no entry is marked as the starting namespace, and a veth whose peer lives
    // there will be reported as not found.
    const auto start = identityOf(calls, origNS);
    const auto names = listNamespaceEntries(calls, std::string(netnsDir));
    if (!names) {
        directoryListed_ = false;
        return;
    }
    // One socket for every question; a failed one is closed, so that a late reply to it cannot
    // be taken for the next question's.
    std::optional<RouteSocket> socket;
    std::string path;
    for (const std::string& name : *names) {
        // The name is appended with no separator, so netnsDir has to end in a slash.
        path.assign(netnsDir).append(name);
        auto opened = openNamespace(calls, path);
        // An entry that does not open is passed over, so it appears in no list and cannot lead to
        // a peer.
        if (!opened) {
            continue;
        }
        NamespaceHandle handle = *opened;
        if (const auto identity = identityOf(calls, handle)) {
            EntryIdentity entry{.name = name, .device = identity->device, .inode = identity->inode};
            entry.namesStart =
                start && start->device == identity->device && start->inode == identity->inode;
            // Opened when first needed and tried again for the next entry after a failure, so a
            // failed open or question costs one entry its id and not all that follow.
            if (!socket) {
                if (auto fresh = RouteSocket::open(calls)) {
                    socket.emplace(std::move(*fresh));
                } else {
                    entry.namespaceId = failure(fresh.error());
                }
            }
            if (socket) {
                entry.namespaceId = askNamespaceId(report.netlink, *socket, handle);
                if (!entry.namespaceId) {
                    socket.reset();
                }
            }
            // Kept even when its id is a failure: namesStart can still match it, and callers of
            // entries() still see its name.
            entries_.push_back(std::move(entry));
        }
        // Only the identity is remembered, not the handle, so gather has to open the entry again
        // by name.
        closeNamespace(calls, handle);
    }
}

const EntryIdentity* IdentitySearch::peerEntry(const LinkRecord& link) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const EntryIdentity& e) {
        // No id on the link means that the peer is in the starting namespace. Otherwise three
        // tests must hold in order: the question succeeded, an id was assigned, and it equals the
        // link's. For id 3, an entry with a failure or with no id is skipped, never read as a
        // number.
        if (!link.linkNetnsId) {
            return e.namesStart;
        }
        return e.namespaceId && *e.namespaceId && **e.namespaceId == *link.linkNetnsId;
    });
    return found == entries_.end() ? nullptr : &*found;
}

VethFacts IdentitySearch::gather(Report& report, const LinkRecord& link, NamespaceHandle origNS) {
    VethFacts facts{
        .directoryListed = directoryListed_, .peer = std::nullopt, .stuck = std::nullopt};
    const EntryIdentity* entry = peerEntry(link);
    if (entry == nullptr) {
        return facts;
    }
    ReportCalls& calls = report.calls;
    auto opened = openNamespace(calls, std::string(netnsDir).append(entry->name));
    if (!opened) {
        return facts;
    }
    NamespaceHandle handle = *opened;
    // The entry must still name the namespace it named when its id was asked.
    const auto identity = identityOf(calls, handle);
    // The order matters: the thread switches only after the identity has matched, so a name that
    // now leads to another namespace is never entered.
    if (!identity || identity->device != entry->device || identity->inode != entry->inode ||
        !enterNamespace(calls, handle)) {
        closeNamespace(calls, handle);  // the thread never left: no switch back
        return facts;
    }
    // May come back empty; the switch home below happens all the same.
    facts.peer = gatherInside(report, entry->name, link);
    // Close first, then go home, as ifpeer does.
    closeNamespace(calls, handle);
    // A failure here keeps the peer already gathered, so both can be shown.
    if (auto home = enterNamespace(calls, origNS); !home) {
        facts.stuck = std::move(home.error());
    }
    return facts;
}

void IdentitySearch::print(Report& report, const VethFacts& facts) {
    printVethHeading(report);
    // Does not end the section: with no peer and no stuck error, the not-found line is printed as
    // well.
    if (!facts.directoryListed) {
        printUnscannable(report);
    }
    if (facts.peer) {
        const PeerFacts& peer = *facts.peer;
        const std::string shownEntry = shownName(report, peer.entry);
        printPeerLine(report, shownEntry, peer.peer);
        printAddressLines(report, peerAddressIndent, peer.peerAddresses);
        printInterfacesLine(report, shownEntry);
        for (const InterfaceFacts& interface : peer.interfaces) {
            printRemoteInterface(report, interface.link);
            printAddressLines(report, interfaceAddressIndent, interface.addresses);
        }
    }
    // A failed return takes precedence, so the not-found line is left out when both apply.
    if (facts.stuck) {
        printReturnFailure(report, *facts.stuck);
    } else if (!facts.peer) {
        printPeerNotFound(report);
    }
}

// Prints before it reports the failure, so the section is complete even when the error tells the
// caller that the thread is not back in origNS.
Result<void> IdentitySearch::printSection(Report& report, const LinkRecord& link,
                                          NamespaceHandle origNS) {
    const VethFacts facts = gather(report, link, origNS);
    print(report, facts);
    if (facts.stuck) {
        return failure(*facts.stuck);
    }
    return {};
}

void runIdentityReport(ReportCalls& calls) {
    // Uses the default learning, so a report without any veth opens no entry at all.
    IdentitySearch search;
    runReport(calls, search);
}

}  // namespace ifpeer
