#pragma once

#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ifpeer {

using Bytes = std::span<const std::byte>;

// Reads a trivially copyable value from the start of bytes that are known to be long enough.
template <typename T>
T loadValue(Bytes bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

// Walks a route-netlink attribute list. Each attribute's 16-bit length counts its 4-byte header;
// the next one starts at that length rounded up to 4. An attribute shorter than its header or
// longer than what remains makes the list malformed: the walk stops and returns false. Fewer
// than 4 trailing bytes end the walk. visit(type, value) is called for every attribute in order.
template <typename Visit>
bool forEachAttribute(Bytes list, Visit&& visit) {
    constexpr std::size_t headerSize = RTA_LENGTH(0);
    static_assert(headerSize == sizeof(rtattr));
    while (list.size() >= headerSize) {
        const auto header = loadValue<rtattr>(list);
        const std::size_t length = header.rta_len;
        const std::uint16_t type = header.rta_type;
        if (length < headerSize || length > list.size()) {
            return false;
        }
        visit(type, list.subspan(headerSize, length - headerSize));
        const std::size_t advance = RTA_ALIGN(length);
        if (advance >= list.size()) {
            break;
        }
        list = list.subspan(advance);
    }
    return true;
}

}  // namespace ifpeer
