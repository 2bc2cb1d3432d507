#include "report/veth.hpp"

#include <string>

#include "kernel/addresses.hpp"
#include "kernel/directory.hpp"
#include "report/block.hpp"
#include "report/line.hpp"
#include "report/name_text.hpp"

namespace ifpeer {

namespace {

constexpr std::string_view indent = "  ";  // with printLine's space: three

// The peer section for a namespace that holds the peer; the thread is inside that namespace.
void printPeerNamespace(Report& report, const std::string& entry, const LinkRecord& peer,
                        const std::vector<LinkRecord>& remoteLinks) {
    const Styles& styles = report.styles;
    const std::string shownEntry = shownName(report, entry);
    printLine(report.output, {indent, report.styled(styles.infoStyle, "Peer in namespace:"),
                              shownEntry, "as", shownName(report, peer.name)});
    if (const auto peerAddrs = listIPv4Addrs(report.netlink, peer)) {
        for (const AddressRecord& record : *peerAddrs) {
            printAddressLine(report, 6, record);
        }
    }
    printLine(report.output,
              {indent, report.styled(styles.infoStyle, "Interfaces in namespace:"), shownEntry});
    for (const LinkRecord& intf : remoteLinks) {
        const std::string intfState = renderLinkState(report, intf.flags);
        printLine(
            report.output,
            {"    ", report.styled(styles.headerStyle, shownName(report, intf.name)), intfState});
        if (const auto nsAddrs = listIPv4Addrs(report.netlink, intf)) {
            for (const AddressRecord& record : *nsAddrs) {
                printAddressLine(report, 8, record);
            }
        }
    }
}

// The first veth of links whose peer-link index is the starting link's index.
const LinkRecord* findPeer(const std::vector<LinkRecord>& links, std::int32_t index) {
    for (const LinkRecord& candidate : links) {
        if (candidate.kind == "veth" &&
            static_cast<std::int64_t>(candidate.peerIndex) == static_cast<std::int64_t>(index)) {
            return &candidate;
        }
    }
    return nullptr;
}

}  // namespace

Result<void> findVethPeer(Report& report, const LinkRecord& link, NamespaceHandle origNS) {
    SystemCalls& calls = report.calls;
    const Styles& styles = report.styles;
    printLine(report.output, {indent, report.styled(styles.infoStyle, "Veth interface")});

    bool peerFound = false;
    const auto entries = listNamespaceEntries(calls, std::string(netnsDir));
    if (!entries) {
        printLine(report.output,
                  {indent, report.styled(styles.infoStyle, "Could not scan netns dir")});
    } else {
        std::string nsPath;
        for (const std::string& entry : *entries) {
            nsPath.assign(netnsDir).append(entry);
            auto opened = openNamespace(calls, nsPath);
            if (!opened) {
                continue;
            }
            NamespaceHandle nsHandle = *opened;
            if (!enterNamespace(calls, nsHandle)) {
                closeNamespace(calls, nsHandle);  // the thread never left: no switch back
                continue;
            }
            if (const auto remoteLinks = listLinks(report.netlink)) {
                if (const LinkRecord* peer = findPeer(*remoteLinks, link.index)) {
                    printPeerNamespace(report, entry, *peer, *remoteLinks);
                    peerFound = true;
                }
            }
            // Close first, then go home. A failed close changes nothing the report says; a
            // failed switch back leaves every later listing in the visited namespace.
            closeNamespace(calls, nsHandle);
            if (auto home = enterNamespace(calls, origNS); !home) {
                printLine(report.output,
                          {"Error returning to the starting namespace:", home.error()});
                return home;
            }
            if (peerFound) {
                break;
            }
        }
    }
    if (!peerFound) {
        printLine(report.output,
                  {indent, report.styled(styles.infoStyle,
                                         "Peer not found \xe2\x80\x94 may be deleted or hidden")});
    }
    return {};
}

}  // namespace ifpeer
