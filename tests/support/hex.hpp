#pragma once

// Bytes as hex text and back: two lower-case digits a byte, host order as the bytes lie.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "report/hex.hpp"

namespace ifpeer::test {

inline std::string hexOf(std::span<const std::byte> bytes) {
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const std::byte b : bytes) {
        appendHexByte(hex, std::to_integer<unsigned char>(b));
    }
    return hex;
}

// The byte two hex digits (either case) spell, or nothing where one of them is no hex digit.
inline std::optional<std::byte> byteOfHex(char high, char low) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    const int h = digit(high);
    const int l = digit(low);
    if (h < 0 || l < 0) {
        return std::nullopt;
    }
    return static_cast<std::byte>(h * 16 + l);
}

}  // namespace ifpeer::test
