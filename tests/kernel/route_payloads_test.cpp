// The receive buffers of the dumps: where payloads lie, and what the storage costs.

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kernel/netlink.hpp"
#include "support/netlink_messages.hpp"

// The allocations of a thread while it counts them. The test binary's operator new is this one,
// which only forwards to malloc otherwise.
namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t allocatedBytes = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) {
        ++allocations;
        allocatedBytes += size;
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// The blocks came from malloc above, which the compiler cannot see from here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t /*size*/) noexcept {
    std::free(block);
}
#pragma GCC diagnostic pop

namespace ifpeer {
namespace {

// Counts this thread's allocations from its construction to stop().
class AllocationCount {
  public:
    AllocationCount() {
        allocations = 0;
        allocatedBytes = 0;
        counting = true;
    }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    AllocationCount(AllocationCount&&) = delete;
    AllocationCount& operator=(AllocationCount&&) = delete;
    ~AllocationCount() { counting = false; }

    void stop() { counting = false; }
    std::size_t count() const { return allocations; }
    std::size_t bytes() const { return allocatedBytes; }
};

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

// One dump of datagrams, received as routeDump receives them.
std::vector<std::vector<std::byte>> smallDump() {
    std::vector<std::vector<std::byte>> datagrams(3);
    addMessage(datagrams[0], RTM_NEWLINK, "lo");
    addMessage(datagrams[0], RTM_NEWLINK, "eth0");
    addMessage(datagrams[1], RTM_NEWLINK, "br0");
    addMessage(datagrams[2], NLMSG_DONE, "");
    return datagrams;
}

Result<RoutePayloads> dumpInto(ReceiveBuffers& buffers,
                               const std::vector<std::vector<std::byte>>& datagrams) {
    buffers.startDump();
    DumpReceiver r = receiver(buffers);
    for (const auto& datagram : datagrams) {
        if (!receive(r, datagram)) {
            break;
        }
    }
    return finishDump(r);
}

TEST(ReceiveBuffers, SecondIdenticalDumpAllocatesNothing) {
    ReceiveBuffers buffers;
    const auto datagrams = smallDump();
    AllocationCount first;
    auto payloads = dumpInto(buffers, datagrams);
    first.stop();
    ASSERT_TRUE(payloads);
    ASSERT_NE(first.count(), 0U);

    AllocationCount second;
    payloads = dumpInto(buffers, datagrams);
    second.stop();
    ASSERT_TRUE(payloads);
    EXPECT_EQ(second.count(), 0U);
    EXPECT_EQ(texts(*payloads), (std::vector<std::string>{"lo", "eth0", "br0"}));
}

TEST(ReceiveBuffers, PayloadInTheAreaHandedOutLastStaysInPlace) {
    ReceiveBuffers buffers;
    const std::span<std::byte> earlier = buffers.receiveArea();
    std::memcpy(earlier.data(), "earlier!", 8);
    buffers.append(Bytes(earlier).first(4));
    const std::span<std::byte> last = buffers.receiveArea();
    ASSERT_NE(last.data(), earlier.data());
    std::memcpy(last.data(), "first", 5);
    std::memcpy(last.data() + last.size() - 4, "last", 4);

    buffers.append(Bytes(last).first(5));  // from the area's first byte
    buffers.append(Bytes(last).last(4));   // to the area's last byte
    buffers.append(Bytes(earlier).subspan(4, 4));
    const RoutePayloads payloads = buffers.payloads();
    ASSERT_EQ(payloads.size(), 4U);
    EXPECT_EQ(payloads[1].data(), last.data());
    EXPECT_EQ(payloads[2].data(), last.data() + last.size() - 4);
    EXPECT_NE(payloads[3].data(), earlier.data() + 4) << "an earlier area's bytes are copied";
    EXPECT_EQ(texts(payloads), (std::vector<std::string>{"earl", "first", "last", "ier!"}));
}

// One message a datagram: the slice list is reallocated a few times, not once a datagram.
TEST(ReceiveBuffers, SliceListGrowsGeometrically) {
    ReceiveBuffers buffers;
    DumpReceiver r = receiver(buffers);
    std::vector<std::byte> datagram;
    addMessage(datagram, RTM_NEWLINK, "link");
    const Bytes* list = nullptr;
    int moves = 0;
    for (int i = 0; i < 200; ++i) {
        AllocationCount count;
        ASSERT_EQ(receive(r, datagram), DumpProgress::needMore);
        count.stop();
        if (i == 0) {
            // The storage of a small dump: its area, and a slice list far smaller than another.
            EXPECT_LT(count.bytes(), 2 * ReceiveBuffers::areaSize);
        }
        if (buffers.payloads().data() != list) {
            list = buffers.payloads().data();
            ++moves;
        }
    }
    EXPECT_EQ(buffers.payloads().size(), 200U);
    EXPECT_LE(moves, 3);
}

}  // namespace
}  // namespace ifpeer
