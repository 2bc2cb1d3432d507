#pragma once

#include <linux/if_addr.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/attributes.hpp"
#include "kernel/links.hpp"
#include "kernel/netlink.hpp"
#include "kernel/result.hpp"

namespace ifpeer {

// One IPv4 address of one link, the local address being the one shown.
struct AddressRecord {
    std::uint32_t linkIndex = 0;
    std::optional<std::array<std::uint8_t, 4>> address;
    std::uint8_t prefixLength = 0;

    bool operator==(const AddressRecord&) const = default;
};

// The payload of the address dump request: an ifaddrmsg asking for the IPv4 addresses of every
// link.
inline constexpr ifaddrmsg addressDumpPayload{
    .ifa_family = AF_INET, .ifa_prefixlen = 0, .ifa_flags = 0, .ifa_scope = 0, .ifa_index = 0};

// The address dump: RTM_GETADDR, answered by RTM_NEWADDR replies.
DumpRequest addressDumpRequest();

// Parses one RTM_NEWADDR payload (ifaddrmsg and attributes) by the local/peer rule.
Result<AddressRecord> parseAddressPayload(Bytes payload);

// The IPv4 addresses of the link with linkIndex among the payloads of an address dump.
Result<std::vector<AddressRecord>> parseAddresses(RoutePayloads payloads, std::uint32_t linkIndex);

// The IPv4 addresses of one link of the calling thread's current namespace, from a full
// address dump made for this call alone.
Result<std::vector<AddressRecord>> listIPv4Addrs(RouteNetlink& netlink, const LinkRecord& link);

}  // namespace ifpeer
