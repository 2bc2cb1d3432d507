// ifpeer: one block per network link of this namespace, following every veth into the named
// network namespaces to show where its peer lives.

#include "kernel/links.hpp"
#include "kernel/namespaces.hpp"
#include "report/block.hpp"
#include "report/line.hpp"
#include "report/veth.hpp"
#include "style/style.hpp"

int main() {
    using namespace ifpeer;

    const Styles styles = buildStyles();

    auto opened = currentNamespace();
    if (!opened) {
        printLine({"Error getting current namespace:", opened.error()});
        return 0;
    }
    NamespaceHandle origNS = *opened;

    const auto links = listLinks();
    if (!links) {
        printLine({"Error listing links:", links.error()});
        closeNamespace(origNS);
        return 0;
    }

    for (const LinkRecord& link : *links) {
        printInterfaceBlock(styles, link);
        if (link.kind == "veth") {
            findVethPeer(styles, link, origNS);
        }
        printLine({});
    }

    closeNamespace(origNS);
    return 0;
}
