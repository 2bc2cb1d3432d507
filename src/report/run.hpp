#pragma once

#include <vector>

#include "kernel/links.hpp"
#include "kernel/namespaces.hpp"
#include "kernel/result.hpp"
#include "kernel/system_calls.hpp"

namespace ifpeer {

struct Report;

// How the report finds a veth's peer and prints its section.
class PeerSearch {
  public:
    PeerSearch() = default;
    PeerSearch(const PeerSearch&) = delete;
    PeerSearch& operator=(const PeerSearch&) = delete;
    PeerSearch(PeerSearch&&) = delete;
    PeerSearch& operator=(PeerSearch&&) = delete;
    virtual ~PeerSearch() = default;

    // Once, after the link listing and before anything is printed; the thread is in origNS.
    virtual void prepare(Report& report, NamespaceHandle origNS,
                         const std::vector<LinkRecord>& links) = 0;
    // Prints the veth section of link and returns with the thread in origNS; a failure when the
    // switch back failed (its line printed): the report ends there.
    virtual Result<void> printSection(Report& report, const LinkRecord& link,
                                      NamespaceHandle origNS) = 0;
};

// ifpeer's search: every entry of the namespace directory in byte order, for each veth, until
// one holds a veth whose peer-link index is the link's index (findVethPeer).
class IndexSearch final : public PeerSearch {
  public:
    void prepare(Report& report, NamespaceHandle origNS,
                 const std::vector<LinkRecord>& links) override;
    Result<void> printSection(Report& report, const LinkRecord& link,
                              NamespaceHandle origNS) override;
};

// The whole report, on the given system calls: one block per link of the calling thread's
// network namespace, every veth followed into the named namespaces by ifpeer's index search.
// Never fails: the failure lines go to standard output like the rest.
void runReport(ReportCalls& calls);

// The same report with search finding each veth's peer.
void runReport(ReportCalls& calls, PeerSearch& search);

}  // namespace ifpeer
