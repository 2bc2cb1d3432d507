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

DumpReceiver receiver() {
    DumpReceiver r;
    r.sequence = sequence;
    r.portId = portId;
    r.replyType = RTM_NEWLINK;
    return r;
}

// Receives datagram the way routeDump does: into the list's own receive area.
Result<DumpProgress> receive(DumpReceiver& r, const std::vector<std::byte>& datagram) {
    const std::span<std::byte> area = r.payloads.receiveArea();
    std::memcpy(area.data(), datagram.data(), datagram.size());
    return handleDatagram(r, Bytes(area.data(), datagram.size()), SenderAddress{});
}

TEST(RoutePayloads, PayloadsReceivedInAreasSurviveTheDatagramsThatFollow) {
    DumpReceiver r = receiver();
    std::vector<std::byte> first;
    addMessage(first, RTM_NEWLINK, "one");
    addMessage(first, RTM_NEWLINK, "two!");
    std::vector<std::byte> second;
    addMessage(second, RTM_NEWLINK, "three");
    std::vector<std::byte> done;
    addMessage(done, NLMSG_DONE, "");

    ASSERT_EQ(receive(r, first), DumpProgress::needMore);
    const std::byte* firstPayload = r.payloads[0].data();
    ASSERT_EQ(receive(r, second), DumpProgress::needMore);
    // Both messages open their datagram: one area handed out twice would put them in one place.
    EXPECT_NE(r.payloads[2].data(), firstPayload);
    ASSERT_EQ(receive(r, done), DumpProgress::finished);

    auto payloads = finishDump(std::move(r));
    ASSERT_TRUE(payloads);
    ASSERT_EQ(payloads->size(), 3U);
    EXPECT_EQ(text((*payloads)[0]), "one");
    EXPECT_EQ(text((*payloads)[1]), "two!");
    EXPECT_EQ(text((*payloads)[2]), "three");
}

TEST(RoutePayloads, AreaWithoutPayloadsIsReusedAndOtherBytesAreCopied) {
    RoutePayloads list;
    const std::byte* area = list.receiveArea().data();
    EXPECT_EQ(list.receiveArea().data(), area) << "nothing was taken from the area";

    std::vector<std::byte> outside = {std::byte{'a'}, std::byte{'b'}};
    list.append(outside);
    outside[0] = std::byte{'z'};
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(text(list[0]), "ab");
    EXPECT_EQ(list.receiveArea().data(), area) << "the copy did not use the area";
}

TEST(RoutePayloads, ListMadeAfterAnotherIsDestroyedStartsEmpty) {
    {
        DumpReceiver r = receiver();
        std::vector<std::byte> datagram;
        addMessage(datagram, RTM_NEWLINK, "old", 0);
        ASSERT_EQ(receive(r, datagram), DumpProgress::finished);
    }
    DumpReceiver r = receiver();
    std::vector<std::byte> datagram;
    addMessage(datagram, RTM_NEWLINK, "new", 0);
    ASSERT_EQ(receive(r, datagram), DumpProgress::finished);
    auto payloads = finishDump(std::move(r));
    ASSERT_TRUE(payloads);
    ASSERT_EQ(payloads->size(), 1U);
    EXPECT_EQ(text((*payloads)[0]), "new");
}

}  // namespace
}  // namespace ifpeer
