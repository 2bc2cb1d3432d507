#pragma once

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

// The address record of one RTM_NEWADDR payload and the family it was sent for.
struct ParsedAddress {
    std::uint8_t family = 0;
    AddressRecord record;
};

// Parses one RTM_NEWADDR payload (ifaddrmsg and attributes) by the local/peer rule.
Result<ParsedAddress> parseAddressPayload(Bytes payload);

// The IPv4 addresses of the link with linkIndex among the payloads of an address dump.
Result<std::vector<AddressRecord>> parseAddresses(const RoutePayloads& payloads,
                                                  std::uint32_t linkIndex);

// The IPv4 addresses of one link of the calling thread's current namespace, from a full
// address dump made for this call alone.
Result<std::vector<AddressRecord>> listIPv4Addrs(const LinkRecord& link);

}  // namespace ifpeer
