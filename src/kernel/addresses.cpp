/*
 * Turns the replies to an IPv4 address dump into records for one link. listIPv4Addrs runs the dump
 * and hands its payloads to parseAddresses, which picks by the family and link index in the fixed
 * header and gives only the matches to parseAddressPayload. One malformed payload, even another
 * link's, fails the whole call, so a caller gets no partial list.
 */
#include "kernel/addresses.hpp"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace ifpeer {

namespace {

using Ipv4 = std::array<std::uint8_t, 4>;

void readIpv4(Bytes value, std::optional<Ipv4>& field) {
    // An AF_INET address is 4 bytes; a value of any other length cannot be shown.
    if (value.size() == sizeof(Ipv4)) {
        field = loadValue<Ipv4>(value);
    } else {
        // If an attribute type is repeated the last one counts, so a bad length also clears a
        // value read earlier.
        field.reset();
    }
}

}  // namespace

Result<AddressRecord> parseAddressPayload(Bytes payload) {
    // loadValue does not check bounds, so the length must be tested before the header is read.
    if (payload.size() < sizeof(ifaddrmsg)) {
        return failure("invalid argument");
    }
    const auto header = loadValue<ifaddrmsg>(payload);
    std::optional<Ipv4> address;
    std::optional<Ipv4> local;
    const bool valid =
        forEachAttribute(payload.subspan(sizeof(ifaddrmsg)), [&](std::uint16_t type, Bytes value) {
            if (type == IFA_ADDRESS) {
                readIpv4(value, address);
            } else if (type == IFA_LOCAL) {
                readIpv4(value, local);
            }
        });
    if (!valid) {
        return failure("invalid argument");
    }

    AddressRecord record;
    record.linkIndex = header.ifa_index;
    // IFA_ADDRESS holds the peer for a point-to-point address; the local one is shown, as a
    // host address.
    if (local) {
        record.address = local;
        record.prefixLength = (address == local) ? header.ifa_prefixlen : 32;
    } else if (address) {
        record.address = address;
        record.prefixLength = header.ifa_prefixlen;
    }
    // With neither attribute usable this still succeeds, with an empty address and prefix length
    // 0.
    return record;
}

DumpRequest addressDumpRequest() {
    // The span views a constant with static storage, so its bytes outlive this call.
    return {.type = RTM_GETADDR,
            .replyType = RTM_NEWADDR,
            .payload = std::as_bytes(std::span(&addressDumpPayload, 1))};
}

Result<std::vector<AddressRecord>> parseAddresses(RoutePayloads payloads, std::uint32_t linkIndex) {
    std::vector<AddressRecord> records;
    for (const Bytes payload : payloads) {
        if (payload.size() < sizeof(ifaddrmsg)) {
            return failure("invalid argument");
        }
        // Most payloads belong to other links: their attributes need only be well formed.
        const auto header = loadValue<ifaddrmsg>(payload);
        if (header.ifa_family != AF_INET || header.ifa_index != linkIndex) {
            if (!forEachAttribute(payload.subspan(sizeof(ifaddrmsg)),
                                  [](std::uint16_t, Bytes) {})) {
                return failure("invalid argument");
            }
            continue;
        }
        auto parsed = parseAddressPayload(payload);
        if (!parsed) {
            return failure(std::move(parsed.error()));
        }
        records.push_back(*parsed);
    }
    return records;
}

Result<std::vector<AddressRecord>> listIPv4Addrs(RouteNetlink& netlink, const LinkRecord& link) {
    const auto payloads = routeDump(netlink, addressDumpRequest());
    if (!payloads) {
        return failure(payloads.error());
    }
    return parseAddresses(*payloads, static_cast<std::uint32_t>(link.index));
}

}  // namespace ifpeer
