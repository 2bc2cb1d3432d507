// The request message of a dump exchange, and its reply handling, fed with crafted datagrams.

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kernel/netlink.hpp"
#include "support/netlink_messages.hpp"

namespace ifpeer {
namespace {

using test::bytesOf;
using test::ByteVector;
using test::codePayload;
using test::concat;
using test::message;

// The cases use the neighbours 4 and 6 as foreign numbers, and the expected error texts spell out
// the 5, so a change here must be carried over to them.
constexpr std::uint32_t sequence = 5;
// Not 0, so that the port a message is addressed to can't be mixed up with the sender's port id,
// which must be 0.
constexpr std::uint32_t ownPort = 77;
// Marks a message as one part of a longer reply. A message of the reply type without it ends the
// exchange.
constexpr std::uint16_t multi = NLM_F_MULTI;

// The reply type is RTM_NEWLINK, which makes RTM_NEWADDR and RTM_DELLINK foreign types in these
// tests. The interrupted flag starts out false, so a true one afterwards was set by the datagrams.
DumpReceiver freshReceiver(ReceiveBuffers& buffers) {
    return DumpReceiver{.buffers = buffers,
                        .sequence = sequence,
                        .portId = ownPort,
                        .replyType = RTM_NEWLINK,
                        .interrupted = false};
}

// A message of this exchange: right sequence number, addressed to our port.
ByteVector ours(std::uint16_t type, std::uint16_t flags, const ByteVector& payload = {}) {
    // Cases that need a wrong sequence number, port id or length field call message directly
    // instead.
    return message(type, flags, sequence, ownPort, payload);
}

// 8 and 16 bytes: different lengths, so that a mixed-up boundary shows, and both multiples of 4,
// so that no padding comes in where a case isn't about it.
const ByteVector payloadA = bytesOf("link-a..");
const ByteVector payloadB = bytesOf("link-b..........");

// Copies the payloads out of the receiver's buffers, in order, so that they can be compared by
// content with the expected vectors.
std::vector<ByteVector> collected(const DumpReceiver& receiver) {
    std::vector<ByteVector> out;
    for (const Bytes payload : receiver.buffers.payloads()) {
        out.emplace_back(payload.begin(), payload.end());
    }
    return out;
}

// "needMore", "finished", or the failure text.
std::string outcome(const Result<DumpProgress>& progress) {
    // Failures and progress share one string, so a table needs just one column for what is
    // expected.
    if (!progress) {
        return progress.error();
    }
    return *progress == DumpProgress::finished ? "finished" : "needMore";
}

// Drops bytes from the end but leaves the header's length field as it was, so the message may
// claim more than the datagram holds. A length above the current size would append zero bytes
// instead.
ByteVector cut(ByteVector bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

// A request takes its header and as much payload as fits in the message's room after it.
TEST(DumpRequestMessage, PayloadsThatFitAndOneThatDoesNot) {
    // What remains of the longest message once the aligned 16-byte header is taken off.
    constexpr std::size_t room = RequestMessage::maxLength - NLMSG_HDRLEN;
    // One byte more than fits. The loop sends prefixes of it, and the whole of it is refused at
    // the end.
    const ByteVector payload(room + 1, std::byte{0x5a});
    // The smallest payload, a real address request's, and the largest that still fits, so the
    // limit is tested from both sides.
    for (const std::size_t length : {std::size_t{0}, sizeof(ifaddrmsg), room}) {
        SCOPED_TRACE(length);
        // The empty one has no storage: a null pointer, as a default span has.
        const ByteVector sent(payload.begin(), payload.begin() + static_cast<long>(length));
        // The 9 is the sequence number, which must come back in the built header.
        const auto built =
            requestMessage({.type = RTM_GETADDR, .replyType = RTM_NEWADDR, .payload = sent}, 9);
        ASSERT_TRUE(built.has_value()) << built.error();
        const Bytes bytes = built->view();
        // The whole message is compared byte by byte, header included: the flags must be request
        // and dump, and the port id 0, though the caller sets neither.
        EXPECT_EQ(ByteVector(bytes.begin(), bytes.end()),
                  message(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 9, 0, sent));
    }
    // An oversized payload must give an error and not a message cut to size.
    const auto refused =
        requestMessage({.type = RTM_GETADDR, .replyType = RTM_NEWADDR, .payload = payload}, 9);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "invalid argument");
}

// The cases also fix the order of the checks: kind of sender, datagram length, message lengths,
// sender's port id, and then for a message its sequence number before its port id. Where a
// datagram has two faults, the expected text tells which check came first, so moving a check
// changes the error reported.
TEST(DumpReply, OneDatagram) {
    // The default sender passes every sender check, so it stands for the kernel.
    const SenderAddress kernel{};
    // The port id is the accepted 0, so only the kind of address can cause the failure.
    const SenderAddress notNetlink{.isNetlink = false, .portId = 0};
    // A netlink address, but another process's port: its number must appear in the error text.
    const SenderAddress otherSender{.isNetlink = true, .portId = 4242};
    const struct {
        const char* what;
        // Lengths are worked out by hand. With payloadA a message has 16 + 8 = 24 bytes, so a
        // length field of 16 + 8 + 4 = 28 points past the end. With "abc" it has 19 bytes, and the
        // next message starts at 20. Trailing bytes too few for a 16-byte header are passed over,
        // not reported.
        ByteVector datagram;
        SenderAddress sender;
        // Either a progress name or the exact error text, as outcome gives it.
        std::string expected;
        // Payloads expected in the buffers after the datagram. In the case that ends at a reply
        // without NLM_F_MULTI, the third reply, the foreign sequence number 99 and the error
        // behind it must leave no trace.
        std::vector<ByteVector> payloads;
        // Set by NLM_F_DUMP_INTR on a message of any type, but not if the message is for another
        // port id.
        bool interrupted;
    } cases[] = {
        {"sender is no netlink address",
         ours(RTM_NEWLINK, multi, payloadA),
         notNetlink,
         "Error converting to netlink sockaddr",
         {},
         false},
        {"sender checked before length",
         bytesOf("short"),
         notNetlink,
         "Error converting to netlink sockaddr",
         {},
         false},
        {"empty datagram", {}, kernel, "Got short response from netlink", {}, false},
        {"15 bytes",
         cut(ours(NLMSG_DONE, 0), 15),
         kernel,
         "Got short response from netlink",
         {},
         false},
        {"nlmsg_len below 16",
         message(RTM_NEWLINK, multi, sequence, ownPort, {}, 15),
         kernel,
         "invalid argument",
         {},
         false},
        {"nlmsg_len 0",
         message(RTM_NEWLINK, multi, sequence, ownPort, {}, 0),
         kernel,
         "invalid argument",
         {},
         false},
        {"nlmsg_len past the datagram",
         message(RTM_NEWLINK, multi, sequence, ownPort, payloadA, 16 + 8 + 4),
         kernel,
         "invalid argument",
         {},
         false},
        {"second message's nlmsg_len past the datagram",
         concat({ours(RTM_NEWLINK, multi, payloadA),
                 message(RTM_NEWLINK, multi, sequence, ownPort, {}, 20)}),
         kernel,
         "invalid argument",
         {},
         false},
        {"a malformed length fails before the sender is checked",
         message(NLMSG_DONE, 0, sequence, ownPort, {}, 8),
         otherSender,
         "invalid argument",
         {},
         false},
        {"sender port id not 0",
         ours(RTM_NEWLINK, multi, payloadA),
         otherSender,
         "Wrong sender portid 4242, expected 0",
         {},
         false},
        {"foreign sequence number",
         message(RTM_NEWLINK, multi, 6, ownPort, payloadA),
         kernel,
         "Wrong Seq nr 6, expected 5",
         {},
         false},
        {"sequence number below ours",
         message(NLMSG_DONE, 0, sequence - 1, ownPort),
         kernel,
         "Wrong Seq nr 4, expected 5",
         {},
         false},
        {"sequence number printed unsigned",
         message(NLMSG_DONE, 0, 4294967295U, ownPort),
         kernel,
         "Wrong Seq nr 4294967295, expected 5",
         {},
         false},
        {"sequence checked before port id",
         message(NLMSG_DONE, 0, 9, ownPort + 1),
         kernel,
         "Wrong Seq nr 9, expected 5",
         {},
         false},
        {"messages for another port id are passed over",
         concat({message(RTM_NEWLINK, multi, sequence, ownPort + 1, payloadB),
                 message(NLMSG_DONE, NLM_F_DUMP_INTR, sequence, ownPort + 1),
                 message(NLMSG_ERROR, 0, sequence, ownPort + 1, codePayload(-EPERM)),
                 ours(RTM_NEWLINK, multi, payloadA)}),
         kernel,
         "needMore",
         {payloadA},
         false},
        {"replies collected in order",
         concat({ours(RTM_NEWLINK, multi, payloadA), ours(RTM_NEWLINK, multi, payloadB)}),
         kernel,
         "needMore",
         {payloadA, payloadB},
         false},
        {"a reply without NLM_F_MULTI ends the exchange",
         concat({ours(RTM_NEWLINK, multi, payloadA), ours(RTM_NEWLINK, 0, payloadB),
                 ours(RTM_NEWLINK, multi, payloadA), message(NLMSG_DONE, 0, 99, ownPort),
                 ours(NLMSG_ERROR, 0, codePayload(-EPERM))}),
         kernel,
         "finished",
         {payloadA, payloadB},
         false},
        {"other types are passed over, with or without NLM_F_MULTI",
         concat({ours(RTM_NEWADDR, 0, payloadB), ours(NLMSG_NOOP, 0), ours(RTM_DELLINK, 0),
                 ours(RTM_NEWLINK, multi, payloadA)}),
         kernel,
         "needMore",
         {payloadA},
         false},
        {"NLMSG_DONE empty ends, later messages ignored",
         concat({ours(RTM_NEWLINK, multi, payloadA), ours(NLMSG_DONE, multi),
                 ours(RTM_NEWLINK, multi, payloadB)}),
         kernel,
         "finished",
         {payloadA},
         false},
        {"NLMSG_DONE with code 0 ends",
         ours(NLMSG_DONE, multi, codePayload(0)),
         kernel,
         "finished",
         {},
         false},
        {"NLMSG_DONE with an error code",
         ours(NLMSG_DONE, multi, codePayload(-EBUSY)),
         kernel,
         "device or resource busy",
         {},
         false},
        {"NLMSG_ERROR 0 ends", ours(NLMSG_ERROR, 0, codePayload(0)), kernel, "finished", {}, false},
        {"NLMSG_ERROR with an error code",
         ours(NLMSG_ERROR, 0, codePayload(-EACCES)),
         kernel,
         "permission denied",
         {},
         false},
        {"NLMSG_ERROR with the request echoed behind the code",
         ours(NLMSG_ERROR, 0,
              concat({codePayload(-EOPNOTSUPP), message(RTM_GETLINK, 0x301, 5, 0)})),
         kernel,
         "operation not supported",
         {},
         false},
        {"NLMSG_ERROR with a positive code is negated",
         ours(NLMSG_ERROR, 0, codePayload(5)),
         kernel,
         "errno -5",
         {},
         false},
        {"NLMSG_ERROR with a code without description",
         ours(NLMSG_ERROR, 0, codePayload(-41)),
         kernel,
         "errno 41",
         {},
         false},
        {"NLM_F_DUMP_INTR on a reply",
         concat({ours(RTM_NEWLINK, multi | NLM_F_DUMP_INTR, payloadA), ours(NLMSG_DONE, multi)}),
         kernel,
         "finished",
         {payloadA},
         true},
        {"NLM_F_DUMP_INTR on NLMSG_DONE",
         concat({ours(RTM_NEWLINK, multi, payloadA), ours(NLMSG_DONE, multi | NLM_F_DUMP_INTR)}),
         kernel,
         "finished",
         {payloadA},
         true},
        {"NLM_F_DUMP_INTR on a message of another type",
         concat({ours(RTM_NEWADDR, multi | NLM_F_DUMP_INTR), ours(NLMSG_DONE, multi)}),
         kernel,
         "finished",
         {},
         true},
        {"fewer than 16 trailing bytes are ignored",
         concat({ours(RTM_NEWLINK, multi, payloadA), bytesOf("12 bytes....")}),
         kernel,
         "needMore",
         {payloadA},
         false},
        // 16 + 2 bytes: the length rounded up to 20 holds the whole message.
        {"datagram length not a multiple of 4",
         cut(ours(RTM_NEWLINK, multi, bytesOf("ab")), 18),
         kernel,
         "needMore",
         {bytesOf("ab")},
         false},
        {"unaligned message length, next message at the rounded-up offset",
         concat({ours(RTM_NEWLINK, multi, bytesOf("abc")), ours(RTM_NEWLINK, multi, payloadA)}),
         kernel,
         "needMore",
         {bytesOf("abc"), payloadA},
         false},
        {"odd datagram length with trailing bytes",
         cut(concat({ours(RTM_NEWLINK, multi, payloadA), ByteVector(8)}), 16 + 8 + 5),
         kernel,
         "needMore",
         {payloadA},
         false},
    };
    for (const auto& c : cases) {
        // New buffers and a new receiver for each case, or payloads and the interrupted flag would
        // carry over into the next.
        ReceiveBuffers buffers;
        DumpReceiver receiver = freshReceiver(buffers);
        EXPECT_EQ(outcome(handleDatagram(receiver, c.datagram, c.sender)), c.expected) << c.what;
        // After a failure the buffers and the flag aren't compared, so the empty list and the
        // false in those rows are only fillers.
        if (c.expected == "needMore" || c.expected == "finished") {
            EXPECT_EQ(collected(receiver), c.payloads) << c.what;
            // An interrupted dump still reports its normal progress here; finishDump is what turns
            // the flag into an error.
            EXPECT_EQ(receiver.interrupted, c.interrupted) << c.what;
        }
    }
}

// A code needs 4 bytes; only an empty NLMSG_DONE ends the dump without one.
TEST(DumpReply, EndMessageShorterThanItsCodeIsMalformed) {
    // Lengths 1 to 3 lie between the empty payload, which NLMSG_DONE may have, and the 4 bytes of
    // a full code.
    const struct {
        std::uint16_t type;
        std::size_t length;
    } cases[] = {
        {NLMSG_DONE, 1}, {NLMSG_DONE, 2}, {NLMSG_DONE, 3}, {NLMSG_ERROR, 1}, {NLMSG_ERROR, 3}};
    for (const auto& c : cases) {
        // The failure message below has no text of its own, so the trace names the case.
        SCOPED_TRACE(std::to_string(c.type) + " with " + std::to_string(c.length) + " bytes");
        ReceiveBuffers buffers;
        DumpReceiver receiver = freshReceiver(buffers);
        // The short payload is all zeros: if the missing bytes were taken as zeros too, the code
        // would be 0 and the dump would wrongly count as finished. The good reply in front shows
        // that earlier payloads don't soften the error.
        const ByteVector datagram =
            concat({ours(RTM_NEWLINK, multi, payloadA), ours(c.type, multi, ByteVector(c.length))});
        EXPECT_EQ(outcome(handleDatagram(receiver, datagram, {})), "invalid argument");
    }
}

// One receiver takes three datagrams in a row, so its buffers must keep what earlier calls stored.
TEST(DumpReply, PayloadsCollectedAcrossDatagrams) {
    ReceiveBuffers buffers;
    DumpReceiver receiver = freshReceiver(buffers);
    EXPECT_EQ(outcome(handleDatagram(receiver, ours(RTM_NEWLINK, multi, payloadA), {})),
              "needMore");
    // A message of another type neither adds a payload nor ends the dump, even though it lacks
    // NLM_F_MULTI.
    EXPECT_EQ(outcome(handleDatagram(receiver, ours(NLMSG_NOOP, 0), {})), "needMore");
    // The last datagram brings replies and the end together; the replies in front of the end must
    // still be collected.
    EXPECT_EQ(outcome(handleDatagram(
                  receiver,
                  concat({ours(RTM_NEWLINK, multi, payloadB), ours(RTM_NEWLINK, multi, payloadA),
                          ours(NLMSG_DONE, multi, codePayload(0))}),
                  {})),
              "finished");
    // Called only once a datagram has reported "finished".
    const auto payloads = finishDump(receiver);
    ASSERT_TRUE(payloads.has_value()) << payloads.error();
    // ASSERT, because the lines below index the list. payloadA was sent twice and must be there
    // twice: equal payloads are not merged.
    ASSERT_EQ(payloads->size(), 3U);
    EXPECT_EQ(ByteVector((*payloads)[0].begin(), (*payloads)[0].end()), payloadA);
    EXPECT_EQ(ByteVector((*payloads)[1].begin(), (*payloads)[1].end()), payloadB);
    EXPECT_EQ(ByteVector((*payloads)[2].begin(), (*payloads)[2].end()), payloadA);
}

// The flag arrives in the first datagram and the end in the second, which doesn't carry it. The
// receiver must remember it between calls.
TEST(DumpReply, InterruptionInAnEarlierDatagramFailsTheDump) {
    ReceiveBuffers buffers;
    DumpReceiver receiver = freshReceiver(buffers);
    ASSERT_EQ(
        outcome(handleDatagram(receiver, ours(RTM_NEWLINK, multi | NLM_F_DUMP_INTR, payloadA), {})),
        "needMore");
    // The exchange still runs to its end, and no error shows at this point.
    ASSERT_EQ(outcome(handleDatagram(receiver, ours(NLMSG_DONE, multi), {})), "finished");
    // The payload collected before is not handed out: a caller gets the error in place of a
    // partial list.
    const auto payloads = finishDump(receiver);
    ASSERT_FALSE(payloads.has_value());
    EXPECT_EQ(payloads.error(), "results may be incomplete or inconsistent");
}

// An end message alone is a valid answer meaning that there is nothing to list. It must stay
// distinct from a failure, so the result holds a value and the value is an empty list.
TEST(DumpReply, EmptyDumpSucceedsWithNoPayloads) {
    ReceiveBuffers buffers;
    DumpReceiver receiver = freshReceiver(buffers);
    ASSERT_EQ(outcome(handleDatagram(receiver, ours(NLMSG_DONE, multi), {})), "finished");
    const auto payloads = finishDump(receiver);
    ASSERT_TRUE(payloads.has_value()) << payloads.error();
    EXPECT_TRUE(payloads->empty());
}

}  // namespace
}  // namespace ifpeer
