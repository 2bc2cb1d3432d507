#include "report/run.hpp"

#include "kernel/links.hpp"
#include "kernel/namespaces.hpp"
#include "report/block.hpp"
#include "report/line.hpp"
#include "report/report.hpp"
#include "report/veth.hpp"

namespace ifpeer {

void IndexSearch::prepare(Report& /*report*/, NamespaceHandle /*origNS*/,
                          const std::vector<LinkRecord>& /*links*/) {}

Result<void> IndexSearch::printSection(Report& report, const LinkRecord& link,
                                       NamespaceHandle origNS) {
    return findVethPeer(report, link, origNS);
}

void runReport(ReportCalls& calls) {
    IndexSearch search;
    runReport(calls, search);
}

void runReport(ReportCalls& calls, PeerSearch& search) {
    // The styles come first, with the context: nothing is printed or asked of the kernel before.
    Report report(calls);

    auto opened = currentNamespace(calls);
    if (!opened) {
        printLine(report.output, {"Error getting current namespace:", opened.error()});
        return;
    }
    NamespaceHandle origNS = *opened;

    const auto links = listLinks(report.netlink);
    if (!links) {
        printLine(report.output, {"Error listing links:", links.error()});
        closeNamespace(calls, origNS);
        return;
    }

    search.prepare(report, origNS, *links);
    for (const LinkRecord& link : *links) {
        printInterfaceBlock(report, link);
        if (link.kind == "veth" && !search.printSection(report, link, origNS)) {
            break;  // stuck in another namespace: whatever followed would describe that one
        }
        printLine(report.output, {});
    }

    closeNamespace(calls, origNS);
}

}  // namespace ifpeer
