/*
 * Asks the kernel which id a socket's network namespace has for another one, given by descriptor:
 * a fixed payload is built, sent through routeQuestion, and its one reply parsed.
 */
#include "kernel/namespace_ids.hpp"

#include <sys/socket.h>

#include <span>

namespace ifpeer {

NamespaceIdPayload namespaceIdPayload(NamespaceHandle handle) {
    return {.message = {.rtgen_family = AF_UNSPEC},
            .padding = {},
            .fdHeader = {.rta_len = RTA_LENGTH(sizeof(std::uint32_t)), .rta_type = NETNSA_FD},
            .fd = static_cast<std::uint32_t>(handle)};
}

DumpRequest namespaceIdRequest(const NamespaceIdPayload& payload) {
    return {.type = RTM_GETNSID,
            .replyType = RTM_NEWNSID,
            .payload = std::as_bytes(std::span(&payload, 1))};
}

Result<std::optional<std::int32_t>> parseNamespaceIdPayload(Bytes payload) {
    // rtgenmsg is one byte, but attributes start at the aligned offset 4.
    constexpr std::size_t headerRoom = NLMSG_ALIGN(sizeof(rtgenmsg));
    if (payload.size() < headerRoom) {
        return failure("invalid argument");
    }
    std::optional<std::int32_t> id;
    // Tells a reply that says "no id" from one without a usable NETNSA_NSID; both leave id empty.
    bool sawId = false;
    const bool valid =
        forEachAttribute(payload.subspan(headerRoom), [&](std::uint16_t type, Bytes value) {
            if (type == NETNSA_NSID && value.size() >= sizeof(std::int32_t)) {
                const auto number = loadValue<std::int32_t>(value);
                // 0 stays an id, -1 becomes nullopt; a repeated attribute overrides the earlier
                // one.
                id = number >= 0 ? std::optional(number) : std::nullopt;
                sawId = true;
            }
        });
    if (!valid || !sawId) {
        return failure("invalid argument");
    }
    return id;
}

Result<std::optional<std::int32_t>> askNamespaceId(RouteNetlink& netlink, const RouteSocket& socket,
                                                   NamespaceHandle handle) {
    // Named, because the request only views these bytes.
    const NamespaceIdPayload payload = namespaceIdPayload(handle);
    const auto reply = routeQuestion(netlink, socket, namespaceIdRequest(payload));
    if (!reply) {
        return failure(reply.error());
    }
    // The reply views netlink's buffers, which the next exchange reuses, so it is parsed at once.
    return parseNamespaceIdPayload(*reply);
}

}  // namespace ifpeer
