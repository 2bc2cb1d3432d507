#include "report/run.hpp"

#include "kernel/links.hpp"
#include "kernel/namespaces.hpp"
#include "kernel/netlink.hpp"
#include "report/block.hpp"
#include "report/line.hpp"
#include "report/veth.hpp"
#include "style/style.hpp"

namespace ifpeer {

void runReport(const SystemCalls& calls) {
    // The styles come first: nothing is printed or asked of the kernel before them.
    const Styles styles = buildStyles();
    Renderer renderer(calls);
    ReceiveBuffers buffers;
    Report report{.calls = calls, .buffers = buffers, .styles = styles, .renderer = renderer};

    auto opened = currentNamespace(calls);
    if (!opened) {
        printLine(calls, {"Error getting current namespace:", opened.error()});
        return;
    }
    NamespaceHandle origNS = *opened;

    const auto links = listLinks(calls, buffers);
    if (!links) {
        printLine(calls, {"Error listing links:", links.error()});
        closeNamespace(calls, origNS);
        return;
    }

    for (const LinkRecord& link : *links) {
        printInterfaceBlock(report, link);
        if (link.kind == "veth") {
            findVethPeer(report, link, origNS);
        }
        printLine(calls, {});
    }

    closeNamespace(calls, origNS);
}

}  // namespace ifpeer
