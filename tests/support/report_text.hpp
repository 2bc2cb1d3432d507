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

}  // namespace ifpeer::test
