/*
 * Renders one link as text and writes it to the report's output in several pieces: name, hardware
 * address, MTU and state on one line, then its IPv4 addresses below. The addresses are asked for
 * only after the link line is out, so a failed listing still leaves that line. The format
 * functions only build strings; the print functions do the writing.
 */
#include "report/block.hpp"

#include <net/if.h>

#include <array>

#include "report/hex.hpp"
#include "report/line.hpp"
#include "report/name_text.hpp"

namespace ifpeer {

namespace {

// Puts value in place of the one placeholder of a rendered format piece (" %s", " %d").
std::string fillPlaceholder(std::string piece, std::string_view placeholder,
                            std::string_view value) {
    // Only the first match is replaced and the value is not searched again, so a percent sign
    // inside it stays as it is. Without a match the piece comes back unchanged.
    const std::size_t at = piece.find(placeholder);
    if (at != std::string::npos) {
        piece.replace(at, placeholder.size(), value);
    }
    return piece;
}

}  // namespace

// IFF_UP is the administrative setting: a link without carrier can still show UP.
std::string renderLinkState(Report& report, std::uint32_t flags) {
    if ((flags & IFF_UP) != 0) {
        return report.styled(report.styles.upStyle, "UP");
    }
    return report.styled(report.styles.downStyle, "DOWN");
}

std::string formatHardwareAddr(std::string_view bytes) {
    std::string text;
    // Two digits and a colon per byte, one character more than needed: three bytes such as
    // 02:00:0a take 8 of the 9 reserved.
    text.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        if (!text.empty()) {
            text += ':';
        }
        appendHexByte(text, static_cast<unsigned char>(c));
    }
    return text;
}

namespace {

// Appends value in decimal, as std::to_string writes it.
void appendDecimal(std::string& text, unsigned value) {
    // Ten digits hold the largest 32-bit value, 4294967295. The do-while runs at least once, so 0
    // gives "0".
    std::array<char, 10> digits{};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // The digits were stored lowest first, 204 as 4, 0, 2, so they are read from the back.
    while (count > 0) {
        text += digits[--count];
    }
}

}  // namespace

std::string formatAddress(const AddressRecord& record) {
    if (!record.address || record.prefixLength > 32) {
        return "<nil>";
    }
    const auto& a = *record.address;
    std::string text;
    // The longest possible text, 18 characters; sizeof also counts the terminating null, hence the
    // 1 taken off.
    text.reserve(sizeof "255.255.255.255/32" - 1);
    for (std::size_t i = 0; i < a.size(); ++i) {
        appendDecimal(text, a[i]);
        text += i + 1 < a.size() ? '.' : '/';
    }
    appendDecimal(text, record.prefixLength);
    return text;
}

void printAddressLine(Report& report, std::size_t indent, const AddressRecord& record) {
    const std::string address = report.styled(report.styles.ipStyle, formatAddress(record));
    std::string line;
    line.reserve(indent + address.size() + 1);
    // The indent is added outside the styled text, so the style does not cover it.
    line.append(indent, ' ').append(address) += '\n';
    writeOut(report.output, line);
}

void printInterfaceBlock(Report& report, const LinkRecord& link) {
    const Styles& styles = report.styles;
    const std::string state = renderLinkState(report, link.flags);
    writeOut(report.output, report.styled(styles.headerStyle, shownName(report, link.name)) + ' ');
    // The piece is styled first and filled afterwards. An empty hardware address still leaves the
    // piece's leading space.
    writeOut(report.output, fillPlaceholder(report.styled(styles.addrStyle, " %s"), "%s",
                                            formatHardwareAddr(link.hardwareAddress)));
    writeOut(report.output, fillPlaceholder(report.styled(styles.addrStyle, " %d"), "%d",
                                            std::to_string(link.mtu)));
    writeOut(report.output, " " + state + "\n");

    const auto addresses = listIPv4Addrs(report.netlink, link);
    if (!addresses) {
        return;  // the block goes on as for a link without addresses
    }
    for (const AddressRecord& record : *addresses) {
        printAddressLine(report, 3, record);
    }
}

}  // namespace ifpeer
