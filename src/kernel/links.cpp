#include "kernel/links.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>

namespace ifpeer {

namespace {

// A string attribute carries a terminating NUL, which is not part of the value. The field is
// assigned in place, so that a short name costs no temporary.
void assignWithoutLastByte(std::string& field, Bytes value) {
    field.clear();
    field.append(reinterpret_cast<const char*>(value.data()), value.empty() ? 0 : value.size() - 1);
}

void readU32(Bytes value, std::uint32_t& field) {
    // The kernel always sends 4 bytes; a shorter value leaves the field alone.
    if (value.size() >= sizeof(std::uint32_t)) {
        field = loadValue<std::uint32_t>(value);
    }
}

// Parses payload into link, a fresh record; false for a malformed payload. Filling the record in
// place lets a dump's records be built where they are kept, without moving each one twice.
bool parseLinkInto(Bytes payload, LinkRecord& link) {
    if (payload.size() < sizeof(ifinfomsg)) {
        return false;
    }
    const auto info = loadValue<ifinfomsg>(payload);
    link.index = info.ifi_index;
    link.flags = info.ifi_flags;

    bool linkInfoValid = true;
    const bool valid =
        forEachAttribute(payload.subspan(sizeof(ifinfomsg)), [&](std::uint16_t type, Bytes value) {
            switch (type) {
                case IFLA_ADDRESS:
                    // An all-zero address (the loopback's) is no address.
                    link.hardwareAddress.clear();
                    if (std::any_of(value.begin(), value.end(),
                                    [](std::byte b) { return b != std::byte{0}; })) {
                        link.hardwareAddress.append(reinterpret_cast<const char*>(value.data()),
                                                    value.size());
                    }
                    break;
                case IFLA_IFNAME:
                    assignWithoutLastByte(link.name, value);
                    break;
                case IFLA_MTU:
                    readU32(value, link.mtu);
                    break;
                case IFLA_LINK:
                    readU32(value, link.peerIndex);
                    break;
                case IFLA_LINK_NETNSID:
                    // A signed 32-bit id, 0 included; a shorter value leaves the field alone.
                    if (value.size() >= sizeof(std::int32_t)) {
                        link.linkNetnsId = loadValue<std::int32_t>(value);
                    }
                    break;
                case IFLA_LINKINFO:
                    // A later IFLA_LINKINFO replaces an earlier one, kind included.
                    link.kind.clear();
                    linkInfoValid =
                        forEachAttribute(value,
                                         [&](std::uint16_t infoType, Bytes infoValue) {
                                             if (infoType == IFLA_INFO_KIND) {
                                                 assignWithoutLastByte(link.kind, infoValue);
                                             }
                                         }) &&
                        linkInfoValid;
                    break;
                default:
                    break;
            }
        });
    return valid && linkInfoValid;
}

}  // namespace

Result<LinkRecord> parseLinkPayload(Bytes payload) {
    LinkRecord link;
    if (!parseLinkInto(payload, link)) {
        return failure("invalid argument");
    }
    return link;
}

DumpRequest linkDumpRequest() {
    return {.type = RTM_GETLINK,
            .replyType = RTM_NEWLINK,
            .payload = std::as_bytes(std::span(&linkDumpPayload, 1))};
}

Result<std::vector<LinkRecord>> parseLinks(RoutePayloads payloads) {
    std::vector<LinkRecord> links;
    links.reserve(payloads.size());
    for (const Bytes payload : payloads) {
        if (!parseLinkInto(payload, links.emplace_back())) {
            return failure("invalid argument");
        }
    }
    return links;
}

Result<std::vector<LinkRecord>> listLinks(RouteNetlink& netlink) {
    const auto payloads = routeDump(netlink, linkDumpRequest());
    if (!payloads) {
        return failure(payloads.error());
    }
    return parseLinks(*payloads);
}

}  // namespace ifpeer
