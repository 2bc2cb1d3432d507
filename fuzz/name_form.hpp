#pragma once

// The form every name ifpeer-all gives must have: a directory entry (no '/', not "." or "..",
// at most NAME_MAX bytes) that a report line holds as it is (valid UTF-8, no byte below 0x20,
// no DEL).

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ifpeer::fuzz {

// The length of the UTF-8 sequence at text[i], or 0 where none starts: decoded to its code
// point, which must need that length and be no surrogate nor past U+10FFFF.
inline std::size_t sequenceLength(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        point = lead & 0x1fU;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        point = lead & 0x0fU;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        point = lead & 0x07U;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        point = (point << 6U) | (next & 0x3fU);
    }
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        return 0;
    }
    return length;
}

inline bool permittedName(std::string_view name) {
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") {
        return false;
    }
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f || byte == '/') {
            return false;
        }
        const std::size_t length = sequenceLength(name, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace ifpeer::fuzz
