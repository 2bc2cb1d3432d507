#pragma once

// Lines of the report that several tests expect byte for byte.

#include <string>
#include <string_view>

namespace ifpeer::test {

// The veth section's last line when no named namespace holds the peer (with an em dash, UTF-8).
inline const std::string peerNotFoundText = "Peer not found \xe2\x80\x94 may be deleted or hidden";
inline const std::string peerNotFoundLine = "   " + peerNotFoundText + "\n";

// The whole report when the starting namespace's links cannot be listed.
inline std::string linkListingError(std::string_view reason) {
    return "Error listing links: " + std::string(reason) + "\n";
}

// SGR parameters of the report's six styles at one colour level; empty means unstyled.
struct Palette {
    std::string header, ip, up, down, addr, info;
};

inline const Palette noColor{};
inline const Palette basic16{"1;94", "91", "92", "91", "2", "94"};
inline const Palette palette256{"1;38;5;63", "38;5;203", "38;5;42", "38;5;196", "2", "38;5;33"};

// text in the style whose SGR parameters these are.
inline std::string paint(const std::string& parameters, const std::string& text) {
    return parameters.empty() ? text : "\x1b[" + parameters + "m" + text + "\x1b[0m";
}

// The veth section of the sample pair veth0/veth1 whose peer is in the named namespace blue
// (with lo down and 192.0.2.2/24 on veth1), with or without the peer's address lines.
inline std::string peerSection(bool peerAddress, bool peerLinkAddress) {
    return std::string("   Peer in namespace: blue as veth1\n") +
           (peerAddress ? "      192.0.2.2/24\n" : "") +
           "   Interfaces in namespace: blue\n"
           "     lo DOWN\n"
           "     veth1 UP\n" +
           (peerLinkAddress ? "        192.0.2.2/24\n" : "");
}

}  // namespace ifpeer::test
