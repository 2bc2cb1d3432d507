#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/addresses.hpp"
#include "kernel/links.hpp"
#include "report/report.hpp"

namespace ifpeer {

// "UP" in upStyle when IFF_UP is set in flags, else "DOWN" in downStyle.
std::string renderLinkState(Report& report, std::uint32_t flags);

// Colon-joined lower-case hexadecimal pairs; empty bytes give empty text.
std::string formatHardwareAddr(std::string_view bytes);

// Dotted decimal and prefix length, as stored; "<nil>" when the record has no usable address.
std::string formatAddress(const AddressRecord& record);

// indent spaces, then the address text in ipStyle, then a line feed, in one write.
void printAddressLine(Report& report, std::size_t indent, const AddressRecord& record);

// The link line of link, then one address line per IPv4 address of the link.
void printInterfaceBlock(Report& report, const LinkRecord& link);

}  // namespace ifpeer
