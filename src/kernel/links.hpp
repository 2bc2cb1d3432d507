#pragma once

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/attributes.hpp"
#include "kernel/netlink.hpp"
#include "kernel/result.hpp"

namespace ifpeer {

// One link as one RTM_NEWLINK reply describes it.
struct LinkRecord {
    std::int32_t index = 0;
    std::string name;
    std::string hardwareAddress;  // raw bytes; empty when absent or all zero
    std::uint32_t mtu = 0;
    std::uint32_t flags = 0;  // only IFF_UP is ever read
    std::string kind;
    std::uint32_t peerIndex = 0;  // IFLA_LINK; 0 when absent
    // IFLA_LINK_NETNSID: the id, as this namespace sees it, of the namespace that holds the
    // peer; absent when the peer is in this namespace (or the link has none).
    std::optional<std::int32_t> linkNetnsId;

    bool operator==(const LinkRecord&) const = default;
};

// The payload of the link dump request: an ifinfomsg for every family, then IFLA_EXT_MASK asking
// for the VF details as well.
struct LinkDumpPayload {
    ifinfomsg info;
    rtattr maskHeader;
    std::uint32_t mask;
};
static_assert(sizeof(LinkDumpPayload) == 24);

inline constexpr LinkDumpPayload linkDumpPayload{
    .info = {.ifi_family = AF_UNSPEC,
             .__ifi_pad = 0,
             .ifi_type = 0,
             .ifi_index = 0,
             .ifi_flags = 0,
             .ifi_change = 0},
    .maskHeader = {.rta_len = RTA_LENGTH(sizeof(std::uint32_t)), .rta_type = IFLA_EXT_MASK},
    .mask = RTEXT_FILTER_VF,
};

// The link dump: RTM_GETLINK for every link, answered by RTM_NEWLINK replies.
DumpRequest linkDumpRequest();

// Parses the payload of one RTM_NEWLINK reply (ifinfomsg and attributes).
Result<LinkRecord> parseLinkPayload(Bytes payload);

// Parses every payload of a link dump in order; one malformed payload fails them all.
Result<std::vector<LinkRecord>> parseLinks(RoutePayloads payloads);

// Every link of the calling thread's current network namespace, in the kernel's order.
Result<std::vector<LinkRecord>> listLinks(RouteNetlink& netlink);

}  // namespace ifpeer
