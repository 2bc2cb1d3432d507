#pragma once

// Builders for crafted route-netlink bytes: messages, attributes and the payloads of link and
// address replies, laid out with the kernel's own structs.

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/net_namespace.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace ifpeer::test {

using ByteVector = std::vector<std::byte>;

template <typename T>
void appendValue(ByteVector& out, const T& value) {
    const std::size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

inline void padTo4(ByteVector& out) {
    out.resize((out.size() + 3U) & ~std::size_t{3});
}

// The builders below fill vectors made at their final size: g++ 12 at -O3 misreads an insert
// into a vector that has grown (by a resize or an earlier insert) as an out-of-bounds copy
// (-Warray-bounds).

// The bytes of header, then those of each part.
template <typename Header>
ByteVector headerThen(const Header& header, std::initializer_list<ByteVector> parts) {
    std::size_t size = sizeof header;
    for (const ByteVector& part : parts) {
        size += part.size();
    }
    ByteVector out(size);
    std::memcpy(out.data(), &header, sizeof header);
    std::byte* at = out.data() + sizeof header;
    for (const ByteVector& part : parts) {
        at = std::copy(part.begin(), part.end(), at);
    }
    return out;
}

inline ByteVector concat(std::initializer_list<ByteVector> parts) {
    std::size_t size = 0;
    for (const ByteVector& part : parts) {
        size += part.size();
    }
    ByteVector out(size);
    std::byte* at = out.data();
    for (const ByteVector& part : parts) {
        at = std::copy(part.begin(), part.end(), at);
    }
    return out;
}

inline ByteVector bytesOf(std::string_view text) {
    const auto* first = reinterpret_cast<const std::byte*>(text.data());
    return ByteVector(first, first + text.size());
}

inline ByteVector bytesOf(std::initializer_list<unsigned char> values) {
    ByteVector out;
    for (const unsigned char v : values) {
        out.push_back(std::byte{v});
    }
    return out;
}

// One attribute: rtattr header, value, padding to 4. rtaLength overrides the length field.
inline ByteVector attribute(std::uint16_t type, const ByteVector& value, int rtaLength = -1) {
    rtattr header{};
    header.rta_len = static_cast<unsigned short>(
        rtaLength >= 0 ? static_cast<std::size_t>(rtaLength) : RTA_LENGTH(value.size()));
    header.rta_type = type;
    ByteVector out(RTA_SPACE(value.size()));  // the padding included
    std::memcpy(out.data(), &header, sizeof header);
    std::copy(value.begin(), value.end(), out.data() + RTA_LENGTH(0));
    return out;
}

// A string attribute as the kernel sends it: the text and a terminating NUL.
inline ByteVector stringAttribute(std::uint16_t type, std::string_view text) {
    ByteVector value = bytesOf(text);
    value.push_back(std::byte{0});
    return attribute(type, value);
}

inline ByteVector u32Attribute(std::uint16_t type, std::uint32_t number) {
    ByteVector value;
    appendValue(value, number);
    return attribute(type, value);
}

// One message: nlmsghdr and payload, padded to 4. nlmsgLength overrides the length field.
inline ByteVector message(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence,
                          std::uint32_t portId, const ByteVector& payload = {},
                          long long nlmsgLength = -1) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(
        nlmsgLength >= 0 ? static_cast<std::size_t>(nlmsgLength) : NLMSG_LENGTH(payload.size()));
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    header.nlmsg_pid = portId;
    ByteVector out(NLMSG_SPACE(payload.size()));  // the padding included
    std::memcpy(out.data(), &header, sizeof header);
    std::copy(payload.begin(), payload.end(), out.data() + NLMSG_HDRLEN);
    return out;
}

// The 4-byte code of an NLMSG_ERROR or NLMSG_DONE payload.
inline ByteVector codePayload(std::int32_t code) {
    ByteVector out;
    appendValue(out, code);
    return out;
}

// An RTM_NEWLINK payload: ifinfomsg, then the attributes.
inline ByteVector linkPayload(std::int32_t index, std::uint32_t flags,
                              std::initializer_list<ByteVector> attributes = {}) {
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_type = 1;  // ARPHRD_ETHER; never read
    info.ifi_index = index;
    info.ifi_flags = flags;
    info.ifi_change = 0;
    return headerThen(info, attributes);
}

// An RTM_NEWADDR payload: ifaddrmsg, then the attributes.
inline ByteVector addressPayload(std::uint8_t family, std::uint8_t prefixLength,
                                 std::uint32_t linkIndex,
                                 std::initializer_list<ByteVector> attributes = {}) {
    ifaddrmsg header{};
    header.ifa_family = family;
    header.ifa_prefixlen = prefixLength;
    header.ifa_flags = 0;
    header.ifa_scope = 0;
    header.ifa_index = linkIndex;
    return headerThen(header, attributes);
}

// The requests as the report must send them, built here from the kernel's structs apart from the
// product's own definition, so that a test comparing the two catches a change to either. The
// message of the link dump request: an ifinfomsg for every family, then IFLA_EXT_MASK asking for
// the VF details as well.
inline ByteVector linkDumpMessage(std::uint32_t sequence) {
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    ByteVector payload;
    appendValue(payload, info);
    const ByteVector mask = u32Attribute(IFLA_EXT_MASK, RTEXT_FILTER_VF);
    payload.insert(payload.end(), mask.begin(), mask.end());
    return message(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, sequence, 0, payload);
}

// The message of the IPv4 address dump request: an ifaddrmsg for AF_INET, every other field 0.
inline ByteVector addressDumpMessage(std::uint32_t sequence) {
    ifaddrmsg request{};
    request.ifa_family = AF_INET;
    ByteVector payload;
    appendValue(payload, request);
    return message(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, sequence, 0, payload);
}

// The message of the namespace-id question about the namespace of descriptor fd: an rtgenmsg
// for every family padded to 4, then NETNSA_FD; a request, not a dump.
inline ByteVector namespaceIdMessage(std::uint32_t sequence, std::uint32_t fd) {
    ByteVector payload(NLMSG_ALIGN(sizeof(rtgenmsg)));
    const ByteVector named = u32Attribute(NETNSA_FD, fd);
    payload.insert(payload.end(), named.begin(), named.end());
    return message(RTM_GETNSID, NLM_F_REQUEST, sequence, 0, payload);
}

// An RTM_NEWNSID payload: an rtgenmsg padded to 4, then the attributes.
inline ByteVector namespaceIdPayload(std::initializer_list<ByteVector> attributes = {}) {
    std::size_t size = NLMSG_ALIGN(sizeof(rtgenmsg));
    for (const ByteVector& a : attributes) {
        size += a.size();
    }
    ByteVector out(size);
    std::byte* at = out.data() + NLMSG_ALIGN(sizeof(rtgenmsg));
    for (const ByteVector& a : attributes) {
        at = std::copy(a.begin(), a.end(), at);
    }
    return out;
}

}  // namespace ifpeer::test
