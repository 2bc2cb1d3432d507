#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/netlink.hpp"
#include "support/netlink_messages.hpp"

namespace ifpeer {
namespace {

constexpr std::uint32_t sequence = 7;
constexpr std::uint32_t portId = 4242;

// Writes one message (header and text payload, padded to 4) at the end of datagram.
void addMessage(std::vector<std::byte>& datagram, std::uint16_t type, const std::string& text,
                std::uint16_t flags = NLM_F_MULTI) {
    const test::ByteVector bytes =
        test::message(type, flags, sequence, portId, test::bytesOf(text));
    datagram.insert(datagram.end(), bytes.begin(), bytes.end());
}

std::string text(Bytes payload) {
    return std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
}

DumpReceiver receiver(ReceiveBuffers& buffers) {
    return DumpReceiver{.buffers = buffers,
                        .sequence = sequence,
                        .portId = portId,
                        .replyType = RTM_NEWLINK,
                        .interrupted = false};
}

// Receives datagram the way routeDump does: into the buffers' own receive area.
Result<DumpProgress> receive(DumpReceiver& r, const std::vector<std::byte>& datagram) {
    const std::span<std::byte> area = r.buffers.receiveArea();
    std::memcpy(area.data(), datagram.data(), datagram.size());
    return handleDatagram(r, Bytes(area.data(), datagram.size()), SenderAddress{});
}

std::vector<std::string> texts(RoutePayloads payloads) {
    std::vector<std::string> out;
    for (const Bytes payload : payloads) {
        out.push_back(text(payload));
    }
    return out;
}

TEST(ReceiveBuffers, PayloadsReceivedInAreasSurviveTheDatagramsThatFollow) {
    ReceiveBuffers buffers;
    DumpReceiver r = receiver(buffers);
    std::vector<std::byte> first;
    addMessage(first, RTM_NEWLINK, "one");
    addMessage(first, RTM_NEWLINK, "two!");
    std::vector<std::byte> second;
    addMessage(second, RTM_NEWLINK, "three");
    std::vector<std::byte> done;
    addMessage(done, NLMSG_DONE, "");

    ASSERT_EQ(receive(r, first), DumpProgress::needMore);
    const std::byte* firstPayload = buffers.payloads()[0].data();
    ASSERT_EQ(receive(r, second), DumpProgress::needMore);
    // Both messages open their datagram: one area handed out twice would put them in one place.
    EXPECT_NE(buffers.payloads()[2].data(), firstPayload);
    ASSERT_EQ(receive(r, done), DumpProgress::finished);

    auto payloads = finishDump(r);
    ASSERT_TRUE(payloads);
    EXPECT_EQ(texts(*payloads), (std::vector<std::string>{"one", "two!", "three"}));
}

TEST(ReceiveBuffers, AreaWithoutPayloadsIsReusedAndOtherBytesAreCopied) {
    ReceiveBuffers buffers;
    const std::byte* area = buffers.receiveArea().data();
    EXPECT_EQ(buffers.receiveArea().data(), area) << "nothing was taken from the area";

    std::vector<std::byte> outside = {std::byte{'a'}, std::byte{'b'}};
    buffers.append(outside);
    outside[0] = std::byte{'z'};
    EXPECT_EQ(texts(buffers.payloads()), std::vector<std::string>{"ab"});
    EXPECT_EQ(buffers.receiveArea().data(), area) << "the copy did not use the area";
}

TEST(ReceiveBuffers, PayloadAppendedBeforeTheFirstAreaIsKept) {
    // A list built by hand, then received into: the hand-made payload stays first in it.
    ReceiveBuffers buffers;
    buffers.append(std::as_bytes(std::span("hand", 4)));
    DumpReceiver r = receiver(buffers);
    std::vector<std::byte> datagram;
    addMessage(datagram, RTM_NEWLINK, "received", 0);
    ASSERT_EQ(receive(r, datagram), DumpProgress::finished);
    EXPECT_EQ(texts(buffers.payloads()), (std::vector<std::string>{"hand", "received"}));
}

TEST(ReceiveBuffers, NextDumpStartsEmptyInTheSameMemory) {
    ReceiveBuffers buffers;
    DumpReceiver r = receiver(buffers);
    std::vector<std::byte> old;
    addMessage(old, RTM_NEWLINK, "old", 0);
    ASSERT_EQ(receive(r, old), DumpProgress::finished);
    const std::byte* firstArea = buffers.payloads()[0].data();

    buffers.startDump();
    std::vector<std::byte> fresh;
    addMessage(fresh, RTM_NEWLINK, "new", 0);
    ASSERT_EQ(receive(r, fresh), DumpProgress::finished);
    auto payloads = finishDump(r);
    ASSERT_TRUE(payloads);
    EXPECT_EQ(texts(*payloads), std::vector<std::string>{"new"});
    EXPECT_EQ((*payloads)[0].data(), firstArea) << "the area of the last dump serves again";
}

}  // namespace
}  // namespace ifpeer
