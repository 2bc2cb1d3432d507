#pragma once

#include <string>
#include <string_view>

namespace ifpeer {

// Appends byte as two lower-case hexadecimal digits, high nibble first.
inline void appendHexByte(std::string& text, unsigned char byte) {
    constexpr std::string_view digits = "0123456789abcdef";
    text += digits[byte >> 4];
    text += digits[byte & 0x0fU];
}

}  // namespace ifpeer
