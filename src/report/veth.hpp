#pragma once

#include <string_view>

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

}  // namespace ifpeer
