#include "report/name_text.hpp"

#include <cstddef>

#include "report/hex.hpp"
#include "report/report.hpp"

namespace ifpeer {

namespace {

// The bytes a lead byte of UTF-8 starts and the range allowed for the byte after it, from the
// table of well-formed byte sequences: the narrowed ranges after E0, ED, F0 and F4 keep out
// overlong forms, surrogates and code points above U+10FFFF. Every later byte is 80-BF.
struct Lead {
    std::size_t length = 0;  // 0: this byte starts no well-formed sequence
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
};

Lead leadOf(unsigned char byte) {
    if (byte >= 0xc2 && byte <= 0xdf) {
        return {2, 0x80, 0xbf};
    }
    if (byte == 0xe0) {
        return {3, 0xa0, 0xbf};
    }
    if (byte == 0xed) {
        return {3, 0x80, 0x9f};
    }
    if (byte >= 0xe1 && byte <= 0xef) {
        return {3, 0x80, 0xbf};
    }
    if (byte == 0xf0) {
        return {4, 0x90, 0xbf};
    }
    if (byte >= 0xf1 && byte <= 0xf3) {
        return {4, 0x80, 0xbf};
    }
    if (byte == 0xf4) {
        return {4, 0x80, 0x8f};
    }
    return {};  // 80-C1 and F5-FF
}

// One piece of a name: bytes to keep, or bytes to escape.
struct Piece {
    std::size_t length;
    bool escape;
};

// The piece that starts at name[at]. An ill-formed sequence is cut at its maximal subpart, the
// longest start of a well-formed sequence, so the byte that broke it is read again as the start
// of the next piece.
Piece pieceAt(std::string_view name, std::size_t at) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
        return {1, byte < 0x20 || byte == 0x7f};
    }
    const Lead lead = leadOf(byte);
    if (lead.length == 0) {
        return {1, true};
    }
    std::size_t matched = 1;
    while (matched < lead.length && at + matched < name.size()) {
        const auto next = static_cast<unsigned char>(name[at + matched]);
        const unsigned char low = matched == 1 ? lead.low : 0x80;
        const unsigned char high = matched == 1 ? lead.high : 0xbf;
        if (next < low || next > high) {
            break;
        }
        ++matched;
    }
    if (matched < lead.length) {
        return {matched, true};
    }
    // C2 80 to C2 9F are the C1 controls.
    const bool c1 = byte == 0xc2 && static_cast<unsigned char>(name[at + 1]) <= 0x9f;
    return {matched, c1};
}

}  // namespace

bool holdsTerminalControls(std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        const Piece piece = pieceAt(name, at);
        if (piece.escape) {
            return true;
        }
        at += piece.length;
    }
    return false;
}

std::string escapeTerminalControls(std::string_view name) {
    std::string text;
    text.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const Piece piece = pieceAt(name, at);
        if (!piece.escape) {
            text.append(name.substr(at, piece.length));
        } else {
            for (std::size_t i = at; i < at + piece.length; ++i) {
                text += "\\x";
                appendHexByte(text, static_cast<unsigned char>(name[i]));
            }
        }
        at += piece.length;
    }
    return text;
}

std::string shownName(Report& report, std::string_view name) {
    if (!holdsTerminalControls(name)) {
        return std::string(name);
    }
    // The terminal answer alone, whatever the colour settings say (CI and NO_COLOR included): a
    // pipe forced into colour still gets the names byte for byte, a terminal without colour
    // still gets them escaped.
    return report.output.isTerminal() ? escapeTerminalControls(name) : std::string(name);
}

}  // namespace ifpeer
