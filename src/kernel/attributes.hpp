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
    // A cursor and a count rather than a span cut down at every step: this loop runs for each of
    // the forty-odd attributes of every link of every dump.
    const std::byte* at = list.data();
    std::size_t left = list.size();
    while (left >= headerSize) {
        std::uint16_t length16 = 0;
        std::uint16_t type = 0;
        std::memcpy(&length16, at + offsetof(rtattr, rta_len), sizeof length16);
        std::memcpy(&type, at + offsetof(rtattr, rta_type), sizeof type);
        const std::size_t length = length16;
        if (length < headerSize || length > left) {
            return false;
        }
        visit(type, Bytes(at + headerSize, length - headerSize));
        const std::size_t advance = RTA_ALIGN(length);
        if (advance >= left) {
            break;
        }
        at += advance;
        left -= advance;
    }
    return true;
}

}  // namespace ifpeer
