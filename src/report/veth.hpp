#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/addresses.hpp"
#include "kernel/links.hpp"
#include "kernel/namespaces.hpp"
#include "report/report.hpp"

namespace ifpeer {

// Where the named network namespaces are bound.
inline constexpr std::string_view netnsDir = "/var/run/netns/";

// Prints the veth section of link: the named namespace holding its peer, the peer's addresses
// and that namespace's interfaces, or a note that no peer was found. Enters each namespace in
// turn and returns with the thread in origNS. When the switch back fails, it prints the line
// that says so and gives the failure: the thread is stuck in the visited namespace, and the
// report must end there.
Result<void> findVethPeer(Report& report, const LinkRecord& link, NamespaceHandle origNS);

// The lines of a veth section, one write each, for every search that prints one.
void printVethHeading(Report& report);                            // "Veth interface"
void printUnscannable(Report& report);                            // the directory was not listed
void printPeerNotFound(Report& report);                           // no peer in any entry
void printReturnFailure(Report& report, std::string_view error);  // stuck in another namespace
// "Peer in namespace: ENTRY as PEER", shownEntry being the entry's name as shownName gives it.
void printPeerLine(Report& report, std::string_view shownEntry, const LinkRecord& peer);
// "Interfaces in namespace: ENTRY".
void printInterfacesLine(Report& report, std::string_view shownEntry);
// One interface of the peer's namespace: its name and state.
void printRemoteInterface(Report& report, const LinkRecord& interface);
// One address line per record at indent; a failed listing prints nothing, as no addresses.
void printAddressLines(Report& report, std::size_t lineIndent,
                       const Result<std::vector<AddressRecord>>& addresses);

// Indents of the address lines of a peer section: the peer's, and its namespace's interfaces'.
inline constexpr std::size_t peerAddressIndent = 6;
inline constexpr std::size_t interfaceAddressIndent = 8;

}  // namespace ifpeer
