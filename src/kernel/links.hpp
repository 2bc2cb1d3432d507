#pragma once

#include <cstdint>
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

    bool operator==(const LinkRecord&) const = default;
};

// Parses the payload of one RTM_NEWLINK reply (ifinfomsg and attributes).
Result<LinkRecord> parseLinkPayload(Bytes payload);

// Parses every payload of a link dump in order; one malformed payload fails them all.
Result<std::vector<LinkRecord>> parseLinks(const RoutePayloads& payloads);

// Every link of the calling thread's current network namespace, in the kernel's order.
Result<std::vector<LinkRecord>> listLinks();

}  // namespace ifpeer
