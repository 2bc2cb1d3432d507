/*
 * Finds a veth's peer by walking the named namespaces and writes the veth section as it goes. For
 * each directory entry, findVethPeer opens the namespace, moves the thread into it, lists its
 * links and looks for a veth whose peer-link index equals the starting link's index. The lines
 * about a match are written while the thread is still inside, since their addresses are asked for
 * along the way. The handle is then closed and the thread moved back before the loop decides
 * whether to go on.
 */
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
// Each link's addresses are asked for while its line is written.
void printPeerNamespace(Report& report, const std::string& entry, const LinkRecord& peer,
                        const std::vector<LinkRecord>& remoteLinks) {
    // Escaped once and passed to both lines that name the entry, so the two agree.
    const std::string shownEntry = shownName(report, entry);
    printPeerLine(report, shownEntry, peer);
    printAddressLines(report, peerAddressIndent, listIPv4Addrs(report.netlink, peer));
    printInterfacesLine(report, shownEntry);
    for (const LinkRecord& intf : remoteLinks) {
        printRemoteInterface(report, intf);
        printAddressLines(report, interfaceAddressIndent, listIPv4Addrs(report.netlink, intf));
    }
}

// The first veth of links whose peer-link index is the starting link's index.
const LinkRecord* findPeer(const std::vector<LinkRecord>& links, std::int32_t index) {
    // The first match in listing order wins. Both indexes are widened to 64 bits, so a difference
    // in signedness between the two fields cannot make unequal values compare equal.
    for (const LinkRecord& candidate : links) {
        if (candidate.kind == "veth" &&
            static_cast<std::int64_t>(candidate.peerIndex) == static_cast<std::int64_t>(index)) {
            return &candidate;
        }
    }
    // Null tells the caller that this namespace lacks the peer and the walk goes on.
    return nullptr;
}

}  // namespace

void printVethHeading(Report& report) {
    printLine(report.output, {indent, report.styled(report.styles.infoStyle, "Veth interface")});
}

void printUnscannable(Report& report) {
    printLine(report.output,
              {indent, report.styled(report.styles.infoStyle, "Could not scan netns dir")});
}

void printPeerNotFound(Report& report) {
    printLine(report.output,
              {indent, report.styled(report.styles.infoStyle,
                                     "Peer not found \xe2\x80\x94 may be deleted or hidden")});
}

void printReturnFailure(Report& report, std::string_view error) {
    printLine(report.output, {"Error returning to the starting namespace:", error});
}

void printPeerLine(Report& report, std::string_view shownEntry, const LinkRecord& peer) {
    printLine(report.output, {indent, report.styled(report.styles.infoStyle, "Peer in namespace:"),
                              shownEntry, "as", shownName(report, peer.name)});
}

void printInterfacesLine(Report& report, std::string_view shownEntry) {
    printLine(
        report.output,
        {indent, report.styled(report.styles.infoStyle, "Interfaces in namespace:"), shownEntry});
}

void printRemoteInterface(Report& report, const LinkRecord& interface) {
    const std::string state = renderLinkState(report, interface.flags);
    printLine(report.output,
              {"    ", report.styled(report.styles.headerStyle, shownName(report, interface.name)),
               state});
}

void printAddressLines(Report& report, std::size_t lineIndent,
                       const Result<std::vector<AddressRecord>>& addresses) {
    // A failed listing leaves no trace in the output, and the lines after it are still written.
    if (!addresses) {
        return;
    }
    for (const AddressRecord& record : *addresses) {
        printAddressLine(report, lineIndent, record);
    }
}

Result<void> findVethPeer(Report& report, const LinkRecord& link, NamespaceHandle origNS) {
    ReportCalls& calls = report.calls;
    printVethHeading(report);

    bool peerFound = false;
    const auto entries = listNamespaceEntries(calls, std::string(netnsDir));
    if (!entries) {
        printUnscannable(report);
    } else {
        std::string nsPath;
        for (const std::string& entry : *entries) {
            // netnsDir ends in a slash, so an entry "blue" gives "/var/run/netns/blue". The string
            // is reused across entries to keep its buffer.
            nsPath.assign(netnsDir).append(entry);
            auto opened = openNamespace(calls, nsPath);
            // An entry that cannot be opened is passed over without a line; the peer may still be
            // in a later one.
            if (!opened) {
                continue;
            }
            // From here the handle is owned by this pass of the loop, and each way out of it
            // closes the handle once.
            NamespaceHandle nsHandle = *opened;
            if (!enterNamespace(calls, nsHandle)) {
                closeNamespace(calls, nsHandle);  // the thread never left: no switch back
                continue;
            }
            // A failed listing counts as no match here. The code below must still run, because the
            // thread is inside the visited namespace either way.
            if (const auto remoteLinks = listLinks(report.netlink)) {
                if (const LinkRecord* peer = findPeer(*remoteLinks, link.index)) {
                    printPeerNamespace(report, entry, *peer, *remoteLinks);
                    peerFound = true;
                }
            }
            // Close first, then go home. A failed close changes nothing the report says; a
            // failed switch back leaves every later listing in the visited namespace.
            closeNamespace(calls, nsHandle);
            // Returning at once also skips the "Peer not found" line, which would claim more than
            // the search knows.
            if (auto home = enterNamespace(calls, origNS); !home) {
                printReturnFailure(report, home.error());
                return home;
            }
            // Tested only after the switch back, so that leaving the loop early still leaves the
            // thread in origNS.
            if (peerFound) {
                break;
            }
        }
    }
    // Reached with an unlisted directory too, so that case prints two notes: the scan failure and
    // then this one.
    if (!peerFound) {
        printPeerNotFound(report);
    }
    return {};
}

}  // namespace ifpeer
