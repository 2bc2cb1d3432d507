// The namespace-id question: its request bytes and the parsing of its RTM_NEWNSID reply.

#include "kernel/namespace_ids.hpp"

#include <linux/net_namespace.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/netlink_messages.hpp"

namespace ifpeer {
namespace {

using test::attribute;
using test::bytesOf;
using test::ByteVector;
using test::namespaceIdPayload;
using test::u32Attribute;

// Compares the complete request, header included, with bytes built separately by the test support.
// Both sides get the same sequence number 9 and the same 37, so a field with the wrong value, size
// or place shows up as a difference.
TEST(NamespaceIdRequest, MessageAsTheKernelReadsIt) {
    // The ifpeer:: is needed: the using-declaration above makes the plain name mean the test
    // helper that builds replies.
    const NamespaceIdPayload payload = ifpeer::namespaceIdPayload(37);
    const auto message = requestMessage(namespaceIdRequest(payload), 9, NLM_F_REQUEST);
    ASSERT_TRUE(message.has_value()) << message.error();
    const Bytes sent = message->view();
    EXPECT_EQ(ByteVector(sent.begin(), sent.end()), test::namespaceIdMessage(9, 37));
}

TEST(ParseNamespaceIdPayload, Cases) {
    // The constant is negative, so it is cast to travel as the unsigned value with the same 32
    // bits.
    const ByteVector notAssigned =
        u32Attribute(NETNSA_NSID, static_cast<std::uint32_t>(NETNSA_NSID_NOT_ASSIGNED));
    const struct {
        const char* what;
        ByteVector payload;
        // Empty here still means a successful answer: the namespace has no id. That differs from a
        // reply lacking a usable NETNSA_NSID, which is an error and sets parses to false.
        std::optional<std::int32_t> id;  // of a payload that parses
        bool parses = true;
    } cases[] = {
        {"id 0 is an id", namespaceIdPayload({u32Attribute(NETNSA_NSID, 0)}), 0},
        {"id 7", namespaceIdPayload({u32Attribute(NETNSA_NSID, 7)}), 7},
        {"not assigned", namespaceIdPayload({notAssigned}), std::nullopt},
        {"any other negative id is none",
         namespaceIdPayload({u32Attribute(NETNSA_NSID, 0xfffffff0U)}), std::nullopt},
        {"the id after another attribute",
         namespaceIdPayload({u32Attribute(NETNSA_CURRENT_NSID, 4), u32Attribute(NETNSA_NSID, 3)}),
         3},
        {"a later id replaces the earlier",
         namespaceIdPayload({u32Attribute(NETNSA_NSID, 3), notAssigned}), std::nullopt},
        {"a 3-byte id after a good one leaves it",
         namespaceIdPayload(
             {u32Attribute(NETNSA_NSID, 3), attribute(NETNSA_NSID, bytesOf({1, 0, 0}))}),
         3},
        {"shorter than the rtgenmsg's room", ByteVector(3), std::nullopt, false},
        {"no id at all", namespaceIdPayload({u32Attribute(NETNSA_CURRENT_NSID, 4)}), std::nullopt,
         false},
        {"only a 3-byte id", namespaceIdPayload({attribute(NETNSA_NSID, bytesOf({1, 0, 0}))}),
         std::nullopt, false},
        {"attribute longer than the payload",
         namespaceIdPayload({attribute(NETNSA_NSID, ByteVector(4), 12)}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto id = parseNamespaceIdPayload(c.payload);
        ASSERT_EQ(id.has_value(), c.parses) << c.what;
        if (id) {
            // Two layers are at work: id holds a value when the payload parsed, and that value is
            // itself an optional. 0xfffffff0 reads as -16, so it parses and yields an empty inner
            // optional.
            EXPECT_EQ(*id, c.id) << c.what;
        } else {
            EXPECT_EQ(id.error(), "invalid argument") << c.what;
        }
    }
}

}  // namespace
}  // namespace ifpeer
