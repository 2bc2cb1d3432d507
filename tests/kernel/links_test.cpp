// Parsing of RTM_NEWLINK payloads into link records.

#include "kernel/links.hpp"

#include <linux/if_link.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/netlink_messages.hpp"

namespace ifpeer {

// Readable failure messages for records.
static void PrintTo(const LinkRecord& link, std::ostream* out) {
    *out << "{index " << link.index << ", name \"" << link.name << "\", hardwareAddress "
         << link.hardwareAddress.size() << " bytes, mtu " << link.mtu << ", flags " << link.flags
         << ", kind \"" << link.kind << "\", peerIndex " << link.peerIndex << ", linkNetnsId "
         << (link.linkNetnsId ? std::to_string(*link.linkNetnsId) : "none") << "}";
}

namespace {

using namespace std::string_literals;

using test::attribute;
using test::bytesOf;
using test::ByteVector;
using test::concat;
using test::linkPayload;
using test::stringAttribute;
using test::u32Attribute;

// Joins the nested attributes end to end and wraps them in one IFLA_LINKINFO, as the kernel nests
// them. Nothing is checked here, so a row can pass a nested attribute with a false length and the
// damage reaches the parser intact.
ByteVector linkInfo(std::initializer_list<ByteVector> nested) {
    ByteVector value;
    for (const ByteVector& a : nested) {
        value.insert(value.end(), a.begin(), a.end());
    }
    return attribute(IFLA_LINKINFO, value);
}

// Appends count filler bytes after the last attribute. The rows use 1 and 3, fewer than the 4
// bytes of an attribute header, so the rest cannot be read as another attribute. The filler is not
// zero, so a parser that did read it would not mistake it for padding. The vector is taken by
// value, which leaves the caller's bytes alone.
ByteVector withTrailing(ByteVector bytes, std::size_t count) {
    bytes.resize(bytes.size() + count, std::byte{0xee});
    return bytes;
}

// One payload with every field set except the namespace id, which has its own rows in FieldCases.
// The index and flags come from the fixed ifinfomsg header, the rest from attributes. IFLA_TXQLEN,
// IFLA_INFO_DATA and IFLA_BROADCAST stand between and after the wanted ones to show that the
// parser steps over what it does not use and still finds what follows.
TEST(ParseLinkPayload, TakesEveryField) {
    const ByteVector payload =
        linkPayload(7, IFF_UP | IFF_BROADCAST | IFF_RUNNING,
                    {stringAttribute(IFLA_IFNAME, "veth0"),
                     attribute(IFLA_ADDRESS, bytesOf({0x52, 0x54, 0x00, 0x12, 0x34, 0x56})),
                     u32Attribute(IFLA_MTU, 1500), u32Attribute(IFLA_LINK, 9),
                     u32Attribute(IFLA_TXQLEN, 1000),  // ignored
                     linkInfo({stringAttribute(IFLA_INFO_KIND, "veth"),
                               attribute(IFLA_INFO_DATA, bytesOf({1, 2, 3, 4, 5, 6, 7, 8}))}),
                     attribute(IFLA_BROADCAST, bytesOf({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}))});
    const auto link = parseLinkPayload(payload);
    ASSERT_TRUE(link.has_value()) << link.error();
    EXPECT_EQ(link->index, 7);
    EXPECT_EQ(link->name, "veth0");
    // The address has a zero as its third byte. The s suffix keeps all 6 bytes in the expected
    // string; a plain literal would end after the first two.
    EXPECT_EQ(link->hardwareAddress, "\x52\x54\x00\x12\x34\x56"s);
    EXPECT_EQ(link->mtu, 1500U);
    EXPECT_EQ(link->flags, static_cast<std::uint32_t>(IFF_UP | IFF_BROADCAST | IFF_RUNNING));
    EXPECT_EQ(link->kind, "veth");
    // IFLA_LINK lands in peerIndex as sent, whatever the kind: in FieldCases a link without any
    // kind still gets peerIndex 6 from it.
    EXPECT_EQ(link->peerIndex, 9U);
}

// Each row parses one well-formed payload and names the whole record expected, in the order index,
// name, hardwareAddress, mtu, flags, kind, peerIndex, linkNetnsId. The rules they hold: the last
// attribute of a type wins, even when it empties the field; an address of zeros alone counts as
// none, whatever came before; a namespace id of the wrong size is passed over without failing the
// payload. The id is read as signed, so 0xfffffffe gives -2, and an absent id is nullopt because 0
// is a real one.
TEST(ParseLinkPayload, FieldCases) {
    const struct {
        const char* what;
        ByteVector payload;
        LinkRecord expected;
    } cases[] = {
        {"no attributes: empty texts, zero numbers, flags as sent",
         linkPayload(3, 0xffffffffU),
         {3, "", "", 0, 0xffffffffU, "", 0, std::nullopt}},
        {"all-zero IFLA_ADDRESS is empty",
         linkPayload(1, 0,
                     {stringAttribute(IFLA_IFNAME, "lo"), attribute(IFLA_ADDRESS, ByteVector(6))}),
         {1, "lo", "", 0, 0, "", 0, std::nullopt}},
        {"IFLA_UNSPEC carries nothing",
         linkPayload(1, 0, {attribute(IFLA_UNSPEC, bytesOf({2, 0, 0, 0, 0, 7}))}),
         {1, "", "", 0, 0, "", 0, std::nullopt}},
        {"empty IFLA_ADDRESS",
         linkPayload(1, 0, {attribute(IFLA_ADDRESS, {})}),
         {1, "", "", 0, 0, "", 0, std::nullopt}},
        {"20-byte IFLA_ADDRESS kept whole",
         linkPayload(4, 0, {attribute(IFLA_ADDRESS, concat({ByteVector(19), bytesOf({0x01})}))}),
         {4, "", std::string(19, '\0') + "\x01", 0, 0, "", 0, std::nullopt}},
        {"a later IFLA_IFNAME, IFLA_MTU and IFLA_LINK replace the earlier",
         linkPayload(2, 0,
                     {stringAttribute(IFLA_IFNAME, "first"), u32Attribute(IFLA_MTU, 1500),
                      u32Attribute(IFLA_LINK, 5), stringAttribute(IFLA_IFNAME, "second"),
                      u32Attribute(IFLA_MTU, 9000), u32Attribute(IFLA_LINK, 6)}),
         {2, "second", "", 9000, 0, "", 6, std::nullopt}},
        {"a later all-zero IFLA_ADDRESS clears an earlier one",
         linkPayload(2, 0,
                     {attribute(IFLA_ADDRESS, bytesOf({0, 0, 0, 0, 0, 1})),
                      attribute(IFLA_ADDRESS, ByteVector(6))}),
         {2, "", "", 0, 0, "", 0, std::nullopt}},
        {"a later non-zero IFLA_ADDRESS replaces an all-zero one",
         linkPayload(2, 0,
                     {attribute(IFLA_ADDRESS, ByteVector(6)),
                      attribute(IFLA_ADDRESS, bytesOf({0xaa, 0, 0, 0}))}),
         {2, "", "\xaa\0\0\0"s, 0, 0, "", 0, std::nullopt}},
        {"kind veth",
         linkPayload(5, 0, {linkInfo({stringAttribute(IFLA_INFO_KIND, "veth")})}),
         {5, "", "", 0, 0, "veth", 0, std::nullopt}},
        {"kind Veth kept as sent",
         linkPayload(5, 0, {linkInfo({stringAttribute(IFLA_INFO_KIND, "Veth")})}),
         {5, "", "", 0, 0, "Veth", 0, std::nullopt}},
        {"kind veth2",
         linkPayload(5, 0, {linkInfo({stringAttribute(IFLA_INFO_KIND, "veth2")})}),
         {5, "", "", 0, 0, "veth2", 0, std::nullopt}},
        {"kind empty",
         linkPayload(5, 0, {linkInfo({stringAttribute(IFLA_INFO_KIND, "")})}),
         {5, "", "", 0, 0, "", 0, std::nullopt}},
        {"IFLA_LINKINFO without IFLA_INFO_KIND",
         linkPayload(5, 0, {linkInfo({attribute(IFLA_INFO_DATA, ByteVector(4))})}),
         {5, "", "", 0, 0, "", 0, std::nullopt}},
        {"a later IFLA_LINKINFO without a kind replaces an earlier veth",
         linkPayload(5, 0,
                     {linkInfo({stringAttribute(IFLA_INFO_KIND, "veth")}),
                      linkInfo({attribute(IFLA_INFO_DATA, ByteVector(4))})}),
         {5, "", "", 0, 0, "", 0, std::nullopt}},
        {"IFLA_INFO_KIND at top level is IFLA_ADDRESS, not a kind",
         linkPayload(5, 0, {stringAttribute(IFLA_INFO_KIND, "veth")}),
         {5, "", "veth\0"s, 0, 0, "", 0, std::nullopt}},
        {"last attribute without padding",
         linkPayload(6, 0, {attribute(IFLA_IFNAME, bytesOf("ab\0"s), 4 + 3)}),
         {6, "ab", "", 0, 0, "", 0, std::nullopt}},
        {"IFLA_LINK_NETNSID 0 is an id",
         linkPayload(8, 0, {u32Attribute(IFLA_LINK_NETNSID, 0)}),
         {8, "", "", 0, 0, "", 0, 0}},
        {"IFLA_LINK_NETNSID is signed",
         linkPayload(8, 0, {u32Attribute(IFLA_LINK_NETNSID, 0xfffffffeU)}),
         {8, "", "", 0, 0, "", 0, -2}},
        {"a later IFLA_LINK_NETNSID replaces the earlier; IFLA_LINK stays apart",
         linkPayload(8, 0,
                     {u32Attribute(IFLA_LINK_NETNSID, 3), u32Attribute(IFLA_LINK, 4),
                      u32Attribute(IFLA_LINK_NETNSID, 5)}),
         {8, "", "", 0, 0, "", 4, 5}},
        {"a 3-byte IFLA_LINK_NETNSID is no id",
         linkPayload(8, 0, {attribute(IFLA_LINK_NETNSID, bytesOf({1, 0, 0}))}),
         {8, "", "", 0, 0, "", 0, std::nullopt}},
        {"a 3-byte IFLA_LINK_NETNSID leaves an earlier id",
         linkPayload(8, 0,
                     {u32Attribute(IFLA_LINK_NETNSID, 9),
                      attribute(IFLA_LINK_NETNSID, bytesOf({1, 0, 0}))}),
         {8, "", "", 0, 0, "", 0, 9}},
        {"1 trailing byte ignored",
         withTrailing(linkPayload(6, 0, {stringAttribute(IFLA_IFNAME, "x")}), 1),
         {6, "x", "", 0, 0, "", 0, std::nullopt}},
        {"3 trailing bytes ignored",
         withTrailing(linkPayload(6, 0, {stringAttribute(IFLA_IFNAME, "x")}), 3),
         {6, "x", "", 0, 0, "", 0, std::nullopt}},
        {"3 trailing bytes inside IFLA_LINKINFO ignored",
         linkPayload(
             6, 0,
             {attribute(IFLA_LINKINFO, withTrailing(stringAttribute(IFLA_INFO_KIND, "veth"), 3))}),
         {6, "", "", 0, 0, "veth", 0, std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto link = parseLinkPayload(c.payload);
        // Must stop the test on failure, since the next line dereferences the result, which holds
        // no record when parsing failed.
        ASSERT_TRUE(link.has_value()) << c.what << ": " << link.error();
        // Comparing whole records also catches an attribute that leaks into a field it should not
        // touch, such as IFLA_LINK_NETNSID changing peerIndex.
        EXPECT_EQ(*link, c.expected) << c.what;
    }
}

// Damage that must fail the payload as a whole rather than yield the fields read so far. An
// attribute's length counts its own 4-byte header, so 0 and 3 are impossible, and a walk that
// advanced by 0 would never end. A length past the end would read beyond the buffer: "eth0" with
// its header takes 8 bytes but claims 12. The same holds inside IFLA_LINKINFO, and a good
// IFLA_LINKINFO later does not make up for a bad one.
TEST(ParseLinkPayload, MalformedPayloadsFail) {
    // Put ahead of the damaged attribute in the top-level rows, so the parser has already taken a
    // valid name when it meets the error and must still give no record.
    const ByteVector name = stringAttribute(IFLA_IFNAME, "eth0");
    const struct {
        const char* what;
        ByteVector payload;
    } cases[] = {
        {"shorter than ifinfomsg", ByteVector(sizeof(ifinfomsg) - 1)},
        {"length 0", linkPayload(1, 0, {name, attribute(IFLA_MTU, ByteVector(4), 0)})},
        {"length 3", linkPayload(1, 0, {name, attribute(IFLA_MTU, ByteVector(4), 3)})},
        {"length past the end",
         linkPayload(1, 0, {name, attribute(IFLA_IFNAME, bytesOf("eth0"), 12)})},
        {"nested length 3",
         linkPayload(1, 0, {linkInfo({attribute(IFLA_INFO_KIND, bytesOf("veth"), 3)})})},
        {"nested length past the end",
         linkPayload(1, 0, {linkInfo({attribute(IFLA_INFO_KIND, bytesOf("veth"), 20)})})},
        {"malformed IFLA_LINKINFO before a good one",
         linkPayload(1, 0,
                     {linkInfo({attribute(IFLA_INFO_KIND, bytesOf("veth"), 2)}),
                      linkInfo({stringAttribute(IFLA_INFO_KIND, "veth")})})},
    };
    for (const auto& c : cases) {
        const auto link = parseLinkPayload(c.payload);
        ASSERT_FALSE(link.has_value()) << c.what;
        // The same text that errorText gives for errno 22, so a malformed reply reads like a
        // refusal by the kernel.
        EXPECT_EQ(link.error(), "invalid argument") << c.what;
    }
}

// parseLinks gives either a record for each payload or an error, never a shortened list. A caller
// therefore cannot take a partly read listing for a complete one.
TEST(ParseLinks, OneMalformedPayloadFailsTheListing) {
    ReceiveBuffers buffers;
    const ByteVector good = linkPayload(1, IFF_UP, {stringAttribute(IFLA_IFNAME, "lo")});
    const ByteVector bad = linkPayload(2, 0, {attribute(IFLA_IFNAME, bytesOf("x"), 2)});
    // The same payload goes in twice and two records are expected: links with equal indexes are
    // not merged.
    buffers.append(good);
    buffers.append(good);
    const auto both = parseLinks(buffers.payloads());
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->size(), 2U);
    // The bad payload comes last, after two that parse, so the failure must discard records
    // already made. Its attribute claims a length of 2, less than its own header.
    buffers.append(bad);
    const auto links = parseLinks(buffers.payloads());
    ASSERT_FALSE(links.has_value());
    EXPECT_EQ(links.error(), "invalid argument");
}

}  // namespace
}  // namespace ifpeer
