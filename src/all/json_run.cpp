/*
 * Gathers all that the JSON report says about a node, then prints it. The links are walked first,
 * because the walk makes the search learn the namespace entries from which the list of namespaces
 * is built afterwards. With a view, the view supplies that list and the search adds only the ids.
 * A failure does not abort the report: it becomes a line or an absent value in NodeFacts, and the
 * document is printed from whatever was gathered.
 */
#include "all/json_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "all/peer_search.hpp"
#include "kernel/addresses.hpp"
#include "kernel/links.hpp"
#include "kernel/namespaces.hpp"
#include "report/report.hpp"

namespace ifpeer {

namespace {

// Adds the one space between the parts, so what brings its own colon: "Error listing links:" and
// "x" give "Error listing links: x".
std::string failureLine(std::string_view what, std::string_view error) {
    return std::string(what).append(" ").append(error);
}

// Flattens two levels into one: a question that failed and a namespace with no id assigned both
// become nullopt, so the document shows null for either.
std::optional<std::int32_t> idOf(const EntryIdentity& entry) {
    return entry.namespaceId ? *entry.namespaceId : std::nullopt;
}

JsonNamespace fromView(const ViewEntry& entry, std::optional<std::int32_t> nsid) {
    JsonNamespace facts{.name = entry.name,
                        .source = entry.source == ViewEntry::Source::named
                                      ? JsonNamespace::Source::named
                                      : JsonNamespace::Source::process,
                        .inode = entry.inode,
                        .nsid = nsid,
                        .pid = entry.pid,
                        .ownerUid = entry.ownerUid,
                        .cgroup = std::nullopt,
                        .container = std::nullopt,
                        .podUid = std::nullopt};
    if (entry.cgroup) {
        const CgroupName& cgroup = *entry.cgroup;
        if (!cgroup.runtime.empty()) {  // a rule named it: from this path, after this container
            facts.cgroup = cgroup.path;
            facts.container = JsonContainer{.runtime = cgroup.runtime, .id = cgroup.id};
        }
        // Copied outside the condition above, so an entry can carry a pod uid while its cgroup and
        // container stay null.
        facts.podUid = cgroup.podUid;
    }
    return facts;
}

// The view's entries, each with the id of the search's entry of that name (both in byte order).
std::vector<JsonNamespace> namespacesOf(const View& view,
                                        const std::vector<EntryIdentity>& searched) {
    std::vector<JsonNamespace> namespaces;
    namespaces.reserve(view.entries.size());
    // One forward pass over both lists; next never moves back, which is right only while both are
    // sorted the same way. With view entries a, c and searched entries b, c, a stops at b and gets
    // no id, then c advances from b to c and takes its id. An empty searched list leaves every id
    // null.
    auto next = searched.begin();
    for (const ViewEntry& entry : view.entries) {
        next = std::find_if(next, searched.end(),
                            [&](const EntryIdentity& e) { return e.name >= entry.name; });
        const bool found = next != searched.end() && next->name == entry.name;
        namespaces.push_back(fromView(entry, found ? idOf(*next) : std::nullopt));
    }
    return namespaces;
}

// Without a view no process was scanned, so the entries come from the directory alone: each counts
// as named, and pid, owner, cgroup and container stay unknown.
std::vector<JsonNamespace> namespacesOf(const std::vector<EntryIdentity>& searched) {
    std::vector<JsonNamespace> namespaces;
    namespaces.reserve(searched.size());
    for (const EntryIdentity& entry : searched) {
        namespaces.push_back({.name = entry.name,
                              .source = JsonNamespace::Source::named,
                              .inode = entry.inode,
                              .nsid = idOf(entry),
                              .pid = std::nullopt,
                              .ownerUid = std::nullopt,
                              .cgroup = std::nullopt,
                              .container = std::nullopt,
                              .podUid = std::nullopt});
    }
    return namespaces;
}

// The links and their sections, as runReport walks them; the search learns every entry.
void gatherLinks(Report& report, IdentitySearch& search, NodeFacts& facts) {
    ReportCalls& calls = report.calls;
    auto opened = currentNamespace(calls);
    if (!opened) {
        facts.errors.push_back(failureLine("Error getting current namespace:", opened.error()));
        return;
    }
    // Must stay open until the walk ends, since each veth's search returns to the starting
    // namespace through it. Every exit from here on closes it.
    NamespaceHandle origNS = *opened;
    struct stat status {};
    // A failed stat is not reported as an error; the inode just stays absent.
    if (calls.fileStatusFd(origNS, &status) == 0) {
        facts.namespaceInode = status.st_ino;
    }
    auto links = listLinks(report.netlink);
    if (!links) {
        facts.errors.push_back(failureLine("Error listing links:", links.error()));
        closeNamespace(calls, origNS);
        return;
    }
    // Has to come before the loop: gather looks peers up in the entries learnt here, and the loop
    // moves the records out of links.
    search.prepare(report, origNS, *links);
    facts.links.reserve(links->size());
    for (LinkRecord& link : *links) {
        // Asked while link is still whole and the thread is still in the starting namespace; the
        // next statement moves both results into the facts.
        auto addresses = listIPv4Addrs(report.netlink, link);
        JsonLink& facet = facts.links.emplace_back(JsonLink{.link = std::move(link),
                                                            .addresses = std::move(addresses),
                                                            .peer = std::nullopt,
                                                            .peerError = std::nullopt});
        // From here on the record is in facet.link, as link has been moved from.
        if (facet.link.kind != "veth") {
            continue;
        }
        VethFacts veth = search.gather(report, facet.link, origNS);
        facet.peer = std::move(veth.peer);
        // This case and the stuck one below cannot meet: an unlisted directory leaves no entry to
        // enter, so there is no switch to come back from.
        if (!veth.directoryListed) {
            facet.peerError = "Could not scan netns dir";
        }
        // Links after this one are left out of the document, because listing their addresses now
        // would ask the namespace the thread is stuck in.
        if (veth.stuck) {
            facet.peerError =
                failureLine("Error returning to the starting namespace:", *veth.stuck);
            break;  // stuck in another namespace, as the report is
        }
    }
    closeNamespace(calls, origNS);
}

}  // namespace

NodeFacts gatherNodeFacts(SystemCalls& calls, const View* view) {
    NodeFacts facts;
    facts.hostname = readHostname(calls);
    facts.time = readWallClock(calls);
    {
        Report report(calls);
        // The ids are wanted for the list of namespaces even when no link is a veth, so the search
        // may not skip learning them.
        IdentitySearch search(IdentitySearch::Learning::always);
        gatherLinks(report, search, facts);
        // Read only after gatherLinks, which fills the entries. If it gave up before prepare, the
        // list is empty without a view, and with one it is complete but has no ids.
        if (view == nullptr) {
            facts.namespaces = namespacesOf(search.entries());
        } else {
            facts.namespaces = namespacesOf(*view, search.entries());
        }
    }
    // Without a view the defaults of NodeFacts stand: nothing passed over, owners checked.
    if (view != nullptr) {
        facts.processesPassedOver = view->passedOver.processes;
        facts.bindsPassedOver = view->passedOver.binds;
        facts.ownersChecked = view->ownersChecked;
    }
    return facts;
}

// Gathering ends before printing starts, and its failures reach the reader only as members of the
// document.
void runJsonReport(SystemCalls& calls, const View* view) {
    printJsonDocument(calls, gatherNodeFacts(calls, view));
}

}  // namespace ifpeer
