#pragma once

#include <linux/net_namespace.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstdint>
#include <optional>

#include "kernel/attributes.hpp"
#include "kernel/namespaces.hpp"
#include "kernel/netlink.hpp"
#include "kernel/result.hpp"

namespace ifpeer {

// The payload of the id question: an rtgenmsg padded to 4, then NETNSA_FD naming the namespace
// by an open descriptor of the asker's.
struct NamespaceIdPayload {
    rtgenmsg message;
    std::array<std::uint8_t, NLMSG_ALIGN(sizeof(rtgenmsg)) - sizeof(rtgenmsg)> padding;
    rtattr fdHeader;
    std::uint32_t fd;
};
static_assert(sizeof(NamespaceIdPayload) == 12);

NamespaceIdPayload namespaceIdPayload(NamespaceHandle handle);

// RTM_GETNSID for payload, answered by one RTM_NEWNSID; payload must outlive the request.
DumpRequest namespaceIdRequest(const NamespaceIdPayload& payload);

// Parses the payload of one RTM_NEWNSID reply: the id (NETNSA_NSID, 0 included), or nullopt when
// the namespace has none (NETNSA_NSID_NOT_ASSIGNED, or any other negative id). A payload shorter
// than its rtgenmsg, a malformed attribute list or one without a 4-byte NETNSA_NSID fails.
Result<std::optional<std::int32_t>> parseNamespaceIdPayload(Bytes payload);

// The id that the namespace of socket (where it was opened) has for the namespace of handle.
Result<std::optional<std::int32_t>> askNamespaceId(RouteNetlink& netlink, const RouteSocket& socket,
                                                   NamespaceHandle handle);

}  // namespace ifpeer
