#include "report/block.hpp"

#include <net/if.h>

#include "report/line.hpp"

namespace ifpeer {

namespace {

// Puts value in place of the one placeholder of a rendered format piece (" %s", " %d").
std::string fillPlaceholder(std::string piece, std::string_view placeholder,
                            std::string_view value) {
    const std::size_t at = piece.find(placeholder);
    if (at != std::string::npos) {
        piece.replace(at, placeholder.size(), value);
    }
    return piece;
}

}  // namespace

std::string renderLinkState(const Styles& styles, std::uint32_t flags) {
    if ((flags & IFF_UP) != 0) {
        return renderStyled(styles.upStyle, "UP");
    }
    return renderStyled(styles.downStyle, "DOWN");
}

std::string formatHardwareAddr(std::string_view bytes) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (!text.empty()) {
            text += ':';
        }
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

std::string formatAddress(const AddressRecord& record) {
    if (!record.address || record.prefixLength > 32) {
        return "<nil>";
    }
    const auto& a = *record.address;
    return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' +
           std::to_string(a[3]) + '/' + std::to_string(record.prefixLength);
}

void printAddressLine(const Styles& styles, std::size_t indent, const AddressRecord& record) {
    writeOut(std::string(indent, ' ') + renderStyled(styles.ipStyle, formatAddress(record)) + '\n');
}

void printInterfaceBlock(const Styles& styles, const LinkRecord& link) {
    const std::string state = renderLinkState(styles, link.flags);
    writeOut(renderStyled(styles.headerStyle, link.name) + ' ');
    writeOut(fillPlaceholder(renderStyled(styles.addrStyle, " %s"), "%s",
                             formatHardwareAddr(link.hardwareAddress)));
    writeOut(
        fillPlaceholder(renderStyled(styles.addrStyle, " %d"), "%d", std::to_string(link.mtu)));
    writeOut(" " + state + "\n");

    const auto addresses = listIPv4Addrs(link);
    if (!addresses) {
        return;  // the block goes on as for a link without addresses
    }
    for (const AddressRecord& record : *addresses) {
        printAddressLine(styles, 3, record);
    }
}

}  // namespace ifpeer
