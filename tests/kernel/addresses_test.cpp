// Parsing of RTM_NEWADDR payloads: the local/peer rule and the filter by link and family.

#include "kernel/addresses.hpp"

#include <linux/if_addr.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "support/netlink_messages.hpp"

namespace ifpeer {

// Readable failure messages for records.
static void PrintTo(const AddressRecord& record, std::ostream* out) {
    *out << "{linkIndex " << record.linkIndex << ", address ";
    // The address is optional, so it is tested before use, and a record without one prints
    // "absent".
    if (record.address) {
        // A std::uint8_t streams as a character, so each octet is widened to int first; otherwise
        // 10 would print as a line break.
        const auto& a = *record.address;
        *out << int{a[0]} << '.' << int{a[1]} << '.' << int{a[2]} << '.' << int{a[3]};
    } else {
        *out << "absent";
    }
    *out << ", prefixLength " << int{record.prefixLength} << "}";
}

namespace {

using test::addressPayload;
using test::attribute;
using test::bytesOf;
using test::ByteVector;

using Ipv4 = std::array<std::uint8_t, 4>;

// The first octet goes first, as on the wire. The type is a parameter because IFA_LOCAL,
// IFA_ADDRESS and IFA_BROADCAST carry an IPv4 address in the same form.
ByteVector ipv4Attribute(std::uint16_t type, Ipv4 address) {
    return attribute(type, bytesOf({address[0], address[1], address[2], address[3]}));
}

// The two addresses differ only in the last octet, so a result taken from the wrong attribute
// still shows up in the comparison.
constexpr Ipv4 local = {192, 0, 2, 1};
constexpr Ipv4 peer = {192, 0, 2, 254};

TEST(ParseAddressPayload, LocalPeerRule) {
    const struct {
        const char* what;
        ByteVector payload;
        // Empty means that the payload parses but yields a record without an address; that is no
        // failure.
        std::optional<Ipv4> address;
        // Not compared when no address is expected, so the 0 of the first case says nothing about
        // the parser.
        std::uint8_t prefixLength;
    } cases[] = {
        {"neither", addressPayload(AF_INET, 24, 3), std::nullopt, 0},
        {"IFA_ADDRESS only", addressPayload(AF_INET, 24, 3, {ipv4Attribute(IFA_ADDRESS, peer)}),
         peer, 24},
        {"IFA_LOCAL only", addressPayload(AF_INET, 24, 3, {ipv4Attribute(IFA_LOCAL, local)}), local,
         32},
        {"both equal",
         addressPayload(AF_INET, 24, 3,
                        {ipv4Attribute(IFA_ADDRESS, local), ipv4Attribute(IFA_LOCAL, local)}),
         local, 24},
        {"both different: the local one, as a host",
         addressPayload(AF_INET, 24, 3,
                        {ipv4Attribute(IFA_LOCAL, local), ipv4Attribute(IFA_ADDRESS, peer)}),
         local, 32},
        {"the last of repeated attributes counts",
         addressPayload(AF_INET, 16, 3,
                        {ipv4Attribute(IFA_LOCAL, peer), ipv4Attribute(IFA_ADDRESS, local),
                         ipv4Attribute(IFA_LOCAL, local)}),
         local, 16},
        {"other attributes ignored",
         addressPayload(AF_INET, 8, 3,
                        {ipv4Attribute(IFA_BROADCAST, peer), test::stringAttribute(IFA_LABEL, "x"),
                         ipv4Attribute(IFA_ADDRESS, {10, 1, 2, 3})}),
         Ipv4{10, 1, 2, 3}, 8},
        // Only a value of 4 bytes is an IPv4 address; a later one of another length takes the
        // place of an earlier good one.
        {"IFA_LOCAL of 16 bytes is none",
         addressPayload(AF_INET, 24, 3,
                        {attribute(IFA_LOCAL, ByteVector(16)), ipv4Attribute(IFA_ADDRESS, peer)}),
         peer, 24},
        {"a later IFA_LOCAL of 3 bytes undoes an earlier one",
         addressPayload(AF_INET, 24, 3,
                        {ipv4Attribute(IFA_LOCAL, local), ipv4Attribute(IFA_ADDRESS, peer),
                         attribute(IFA_LOCAL, ByteVector(3))}),
         peer, 24},
    };
    for (const auto& c : cases) {
        const auto parsed = parseAddressPayload(c.payload);
        // ASSERT, since the lines below dereference the result. It also ends the test at the first
        // case that fails to parse. The error text is read only on failure, when there is one.
        ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error();
        EXPECT_EQ(parsed->linkIndex, 3U) << c.what;
        EXPECT_EQ(parsed->address, c.address) << c.what;
        if (c.address) {
            EXPECT_EQ(parsed->prefixLength, c.prefixLength) << c.what;
        }
    }
}

// Here the last argument replaces the attribute's length field. With a 4-byte header and a 4-byte
// value the right length is 8.
TEST(ParseAddressPayload, MalformedAttributesFail) {
    const ByteVector good = ipv4Attribute(IFA_LOCAL, local);
    const ByteVector cases[] = {
        addressPayload(AF_INET, 24, 3, {good, attribute(IFA_ADDRESS, ByteVector(4), 3)}),
        addressPayload(AF_INET, 24, 3, {attribute(IFA_ADDRESS, ByteVector(4), 12), good}),
        addressPayload(AF_INET, 24, 3, {good, attribute(IFA_ADDRESS, ByteVector(4), 9)}),
    };
    for (const ByteVector& payload : cases) {
        const auto parsed = parseAddressPayload(payload);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), "invalid argument");
    }
}

// Of the five messages only the first and the fourth are both IPv4 and of link 2, and they must
// come out in the order they were appended.
TEST(ParseAddresses, KeepsTheLinksIPv4AddressesInOrder) {
    ReceiveBuffers buffers;
    // IFA_LOCAL stands alone here, so the expected prefix length is 32 and not the header's 24.
    buffers.append(addressPayload(AF_INET, 24, 2, {ipv4Attribute(IFA_LOCAL, {198, 51, 100, 7})}));
    buffers.append(addressPayload(AF_INET, 24, 3, {ipv4Attribute(IFA_LOCAL, {203, 0, 113, 1})}));
    // Right link, wrong family: the IPv6 address must be left out without failing the listing.
    buffers.append(
        addressPayload(AF_INET6, 64, 2, {attribute(IFA_ADDRESS, ByteVector(16, std::byte{0x20}))}));
    // Both attributes agree, so the header's 25 is kept.
    buffers.append(addressPayload(AF_INET, 25, 2,
                                  {ipv4Attribute(IFA_ADDRESS, {198, 51, 100, 200}),
                                   ipv4Attribute(IFA_LOCAL, {198, 51, 100, 200})}));
    // Link and attribute would both qualify, so the family alone keeps this message out.
    buffers.append(addressPayload(AF_UNSPEC, 24, 2, {ipv4Attribute(IFA_LOCAL, local)}));

    const auto records = parseAddresses(buffers.payloads(), 2);
    ASSERT_TRUE(records.has_value()) << records.error();
    const std::vector<AddressRecord> expected = {
        {2, Ipv4{198, 51, 100, 7}, 32},
        {2, Ipv4{198, 51, 100, 200}, 25},
    };
    EXPECT_EQ(*records, expected);

    // A link without addresses gives an empty list, not an error. The same buffers are read a
    // second time, so the first parse must leave them as they were.
    const auto none = parseAddresses(buffers.payloads(), 9);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// The length 2 is below the 4 bytes of an attribute header. The bad payload belongs to link 3
// while link 2 is asked for, so attributes must be parsed even for links that are filtered out,
// and the good record of link 2 is not returned.
TEST(ParseAddresses, AMalformedPayloadOfAnotherLinkFailsTheListing) {
    ReceiveBuffers buffers;
    buffers.append(addressPayload(AF_INET, 24, 2, {ipv4Attribute(IFA_LOCAL, local)}));
    buffers.append(addressPayload(AF_INET, 24, 3, {attribute(IFA_LOCAL, ByteVector(4), 2)}));
    const auto records = parseAddresses(buffers.payloads(), 2);
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error(), "invalid argument");
}

}  // namespace
}  // namespace ifpeer
