// routeDump driven through a fake set of system calls: the request bytes, the socket's life,
// the errors of every call and the time limits, without a kernel and without waiting.

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kernel/addresses.hpp"
#include "kernel/links.hpp"
#include "kernel/netlink.hpp"
#include "support/netlink_messages.hpp"

namespace ifpeer {
namespace {

using test::bytesOf;
using test::ByteVector;
using test::concat;
using test::message;

constexpr int socketFd = 42;
constexpr std::uint32_t ownPort = 3141;
constexpr std::uint32_t firstSequence = 100;  // requestSequence is set to one below

// One result of recvfrom(2): an error number, or a datagram from a sender.
struct Receive {
    int error = 0;
    ByteVector datagram;
    sa_family_t senderFamily = AF_NETLINK;
    std::uint32_t senderPort = 0;
};

// What the fake kernel answers and what it was asked.
struct FakeKernel {
    // Answers.
    int socketError = 0;
    int bindError = 0;
    std::deque<int> sendErrors;  // one per failing sendto(2) before the one that succeeds
    bool sendBlocksForever = false;
    int getSocketNameError = 0;
    sa_family_t ownFamily = AF_NETLINK;
    socklen_t ownLength = sizeof(sockaddr_nl);
    std::deque<Receive> receives;  // nothing queued: the socket would block
    int pollError = 0;

    // Observations.
    std::vector<int> socketArguments;
    std::vector<ByteVector> requests;
    std::vector<short> pollEvents;
    std::vector<int> pollTimeouts;
    std::vector<std::size_t> receiveLengths;
    std::vector<int> closedFds;
    bool sawBadAddress = false;
    std::int64_t now = 1'000'000;
};

FakeKernel fake;

bool isKernelAddress(const sockaddr* address, socklen_t length) {
    if (length != sizeof(sockaddr_nl)) {
        return false;
    }
    sockaddr_nl nl{};
    std::memcpy(&nl, address, sizeof nl);
    return nl.nl_family == AF_NETLINK && nl.nl_pid == 0 && nl.nl_groups == 0;
}

int fakeSocket(int domain, int type, int protocol) {
    fake.socketArguments = {domain, type, protocol};
    if (fake.socketError != 0) {
        errno = fake.socketError;
        return -1;
    }
    return socketFd;
}

int fakeBind(int fd, const sockaddr* address, socklen_t length) {
    fake.sawBadAddress |= fd != socketFd || !isKernelAddress(address, length);
    if (fake.bindError != 0) {
        errno = fake.bindError;
        return -1;
    }
    return 0;
}

ssize_t fakeSendTo(int fd, const void* buffer, std::size_t length, int flags,
                   const sockaddr* address, socklen_t addressLength) {
    fake.sawBadAddress |= fd != socketFd || flags != 0 || !isKernelAddress(address, addressLength);
    if (fake.sendBlocksForever) {
        errno = EAGAIN;
        return -1;
    }
    if (!fake.sendErrors.empty()) {
        errno = fake.sendErrors.front();
        fake.sendErrors.pop_front();
        return -1;
    }
    const auto* first = static_cast<const std::byte*>(buffer);
    fake.requests.emplace_back(first, first + length);
    return static_cast<ssize_t>(length);
}

int fakeGetSocketName(int fd, sockaddr* address, socklen_t* length) {
    fake.sawBadAddress |= fd != socketFd || *length < sizeof(sockaddr_nl);
    if (fake.getSocketNameError != 0) {
        errno = fake.getSocketNameError;
        return -1;
    }
    sockaddr_nl own{};
    own.nl_family = fake.ownFamily;
    own.nl_pid = ownPort;
    std::memcpy(address, &own, std::min<std::size_t>(*length, sizeof own));
    *length = fake.ownLength;
    return 0;
}

ssize_t fakeReceiveFrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* address,
                        socklen_t* addressLength) {
    fake.sawBadAddress |= fd != socketFd || flags != 0 || *addressLength < sizeof(sockaddr_nl);
    fake.receiveLengths.push_back(length);
    if (fake.receives.empty()) {
        errno = EAGAIN;
        return -1;
    }
    const Receive next = fake.receives.front();
    fake.receives.pop_front();
    if (next.error != 0) {
        errno = next.error;
        return -1;
    }
    sockaddr_nl sender{};
    sender.nl_family = next.senderFamily;
    sender.nl_pid = next.senderPort;
    std::memcpy(address, &sender, sizeof sender);
    *addressLength = sizeof sender;
    const std::size_t copied = std::min(length, next.datagram.size());
    std::memcpy(buffer, next.datagram.data(), copied);
    return static_cast<ssize_t>(copied);
}

// Ready at once when there is something to do; otherwise the whole timeout passes.
int fakePoll(pollfd* fds, nfds_t count, int timeoutMs) {
    fake.sawBadAddress |= count != 1 || fds[0].fd != socketFd;
    fake.pollEvents.push_back(fds[0].events);
    fake.pollTimeouts.push_back(timeoutMs);
    if (fake.pollError != 0) {
        errno = fake.pollError;
        return -1;
    }
    const bool ready =
        (fds[0].events & POLLOUT) != 0 ? !fake.sendBlocksForever : !fake.receives.empty();
    if (ready) {
        fds[0].revents = fds[0].events;
        return 1;
    }
    fake.now += timeoutMs;
    return 0;
}

int fakeClose(int fd) {
    fake.closedFds.push_back(fd);
    return 0;
}

std::int64_t fakeNow() {
    return fake.now;
}

// Only the calls of a dump; any other fails with ENOSYS.
struct DumpCalls final : SystemCalls {
    int openSocket(int domain, int type, int protocol) override {
        return fakeSocket(domain, type, protocol);
    }
    int bindSocket(int fd, const sockaddr* address, socklen_t length) override {
        return fakeBind(fd, address, length);
    }
    ssize_t sendTo(int fd, const void* buffer, std::size_t length, int flags,
                   const sockaddr* address, socklen_t addressLength) override {
        return fakeSendTo(fd, buffer, length, flags, address, addressLength);
    }
    int getSocketName(int fd, sockaddr* address, socklen_t* length) override {
        return fakeGetSocketName(fd, address, length);
    }
    ssize_t receiveFrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* address,
                        socklen_t* addressLength) override {
        return fakeReceiveFrom(fd, buffer, length, flags, address, addressLength);
    }
    int pollFds(pollfd* fds, nfds_t count, int timeoutMs) override {
        return fakePoll(fds, count, timeoutMs);
    }
    std::int64_t nowMs() override { return fakeNow(); }
    int closeFd(int fd) override { return fakeClose(fd); }
};

DumpCalls fakeCalls;

// A datagram from the kernel.
Receive fromKernel(const ByteVector& datagram) {
    return Receive{.error = 0, .datagram = datagram, .senderFamily = AF_NETLINK, .senderPort = 0};
}

// A recvfrom(2) that fails with error.
Receive failing(int error) {
    return Receive{.error = error, .datagram = {}, .senderFamily = AF_NETLINK, .senderPort = 0};
}

ByteVector doneMessage(std::uint32_t sequence) {
    return message(NLMSG_DONE, NLM_F_MULTI, sequence, ownPort, test::codePayload(0));
}

class RouteDump : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = FakeKernel{};
        netlink.requestSequence = firstSequence - 1;
    }
    void TearDown() override { EXPECT_FALSE(fake.sawBadAddress); }

    static Result<RoutePayloads> dumpLinks() { return routeDump(netlink, linkDumpRequest()); }

    static inline RouteNetlink netlink{.calls = fakeCalls};
};

// The value of type T at offset in a request.
template <typename T>
T field(const ByteVector& request, std::size_t offset) {
    T value{};
    std::memcpy(&value, request.data() + offset, sizeof value);
    return value;
}

TEST_F(RouteDump, LinkRequestBytes) {
    fake.receives = {fromKernel(doneMessage(firstSequence))};
    ASSERT_TRUE(dumpLinks().has_value());
    ASSERT_EQ(fake.requests.size(), 1U);
    const ByteVector& r = fake.requests[0];
    ASSERT_EQ(r.size(), 40U);
    EXPECT_EQ(field<std::uint32_t>(r, 0), 40U);                             // nlmsg_len
    EXPECT_EQ(field<std::uint16_t>(r, 4), RTM_GETLINK);                     // nlmsg_type
    EXPECT_EQ(field<std::uint16_t>(r, 6), NLM_F_REQUEST | NLM_F_DUMP);      // nlmsg_flags
    EXPECT_EQ(field<std::uint16_t>(r, 6), 0x0301);                          // no NLM_F_ACK
    EXPECT_EQ(field<std::uint32_t>(r, 8), firstSequence);                   // nlmsg_seq
    EXPECT_EQ(field<std::uint32_t>(r, 12), 0U);                             // nlmsg_pid
    EXPECT_EQ(ByteVector(r.begin() + 16, r.begin() + 32), ByteVector(16));  // ifinfomsg
    EXPECT_EQ(field<std::uint16_t>(r, 32), 8U);                             // rta_len
    EXPECT_EQ(field<std::uint16_t>(r, 34), IFLA_EXT_MASK);                  // rta_type
    EXPECT_EQ(field<std::uint32_t>(r, 36), RTEXT_FILTER_VF);                // value
}

TEST_F(RouteDump, AddressRequestBytes) {
    fake.receives = {fromKernel(doneMessage(firstSequence))};
    ASSERT_TRUE(routeDump(netlink, addressDumpRequest()));
    ASSERT_EQ(fake.requests.size(), 1U);
    const ByteVector& r = fake.requests[0];
    ASSERT_EQ(r.size(), 24U);
    EXPECT_EQ(field<std::uint32_t>(r, 0), 24U);
    EXPECT_EQ(field<std::uint16_t>(r, 4), RTM_GETADDR);
    EXPECT_EQ(field<std::uint16_t>(r, 6), 0x0301);
    EXPECT_EQ(field<std::uint32_t>(r, 8), firstSequence);
    EXPECT_EQ(field<std::uint32_t>(r, 12), 0U);
    EXPECT_EQ(r[16], std::byte{AF_INET});                           // ifa_family
    EXPECT_EQ(ByteVector(r.begin() + 17, r.end()), ByteVector(7));  // everything else 0
}

TEST_F(RouteDump, SocketAndReceiveArguments) {
    fake.receives = {fromKernel(doneMessage(firstSequence))};
    ASSERT_TRUE(dumpLinks().has_value());
    ASSERT_EQ(fake.socketArguments.size(), 3U);
    EXPECT_EQ(fake.socketArguments[0], AF_NETLINK);
    // SOCK_NONBLOCK may come on top; nothing else.
    EXPECT_EQ(fake.socketArguments[1] & ~SOCK_NONBLOCK, SOCK_RAW | SOCK_CLOEXEC);
    EXPECT_EQ(fake.socketArguments[2], NETLINK_ROUTE);
    EXPECT_EQ(fake.receiveLengths, std::vector<std::size_t>{65536});
}

TEST_F(RouteDump, SequenceNumbersIncrementAcrossDumps) {
    netlink.requestSequence = 41;
    fake.receives = {fromKernel(doneMessage(42)), fromKernel(doneMessage(43))};
    ASSERT_TRUE(dumpLinks().has_value());
    ASSERT_TRUE(routeDump(netlink, addressDumpRequest()));
    ASSERT_EQ(fake.requests.size(), 2U);
    EXPECT_EQ(field<std::uint32_t>(fake.requests[0], 8), 42U);
    EXPECT_EQ(field<std::uint32_t>(fake.requests[1], 8), 43U);
    EXPECT_EQ(netlink.requestSequence, 43U);

    // A failed dump uses up its number as well.
    fake.socketError = EMFILE;
    EXPECT_FALSE(dumpLinks().has_value());
    EXPECT_EQ(netlink.requestSequence, 44U);
}

TEST_F(RouteDump, CollectsRepliesOverSeveralDatagrams) {
    const ByteVector first = test::linkPayload(1, 0);
    const ByteVector second = test::linkPayload(2, 1);
    fake.receives = {
        fromKernel(message(RTM_NEWLINK, NLM_F_MULTI, firstSequence, ownPort, first)),
        failing(EINTR),
        failing(EAGAIN),
        fromKernel(concat({message(RTM_NEWLINK, NLM_F_MULTI, firstSequence, ownPort, second),
                           doneMessage(firstSequence)})),
    };
    const auto payloads = dumpLinks();
    ASSERT_TRUE(payloads.has_value()) << payloads.error();
    ASSERT_EQ(payloads->size(), 2U);
    EXPECT_EQ(ByteVector((*payloads)[0].begin(), (*payloads)[0].end()), first);
    EXPECT_EQ(ByteVector((*payloads)[1].begin(), (*payloads)[1].end()), second);
    EXPECT_EQ(fake.closedFds, std::vector<int>{socketFd});
}

TEST_F(RouteDump, FailuresAndTheSocketsClose) {
    const struct {
        const char* what;
        void (*arrange)();
        std::string expected;
        bool socketOpened;
    } cases[] = {
        {"success", [] { fake.receives = {fromKernel(doneMessage(firstSequence))}; }, "", true},
        {"socket", [] { fake.socketError = EAFNOSUPPORT; },
         "address family not supported by protocol", false},
        {"bind", [] { fake.bindError = EPERM; }, "operation not permitted", true},
        {"sendto", [] { fake.sendErrors = {ENOBUFS}; }, "no buffer space available", true},
        {"sendto after EINTR and EAGAIN",
         [] {
             fake.sendErrors = {EINTR, EAGAIN, ECONNREFUSED};
         },
         "connection refused", true},
        {"getsockname", [] { fake.getSocketNameError = EBADF; }, "bad file descriptor", true},
        {"own address not netlink", [] { fake.ownFamily = AF_UNIX; }, "Wrong socket type", true},
        {"own address too short", [] { fake.ownLength = sizeof(sa_family_t); }, "Wrong socket type",
         true},
        {"recvfrom", [] { fake.receives = {failing(ENOMEM)}; }, "cannot allocate memory", true},
        {"poll while sending",
         [] {
             fake.sendErrors = {EAGAIN};
             fake.pollError = ENOMEM;
         },
         "cannot allocate memory", true},
        {"poll while receiving", [] { fake.pollError = EINVAL; }, "invalid argument", true},
        {"sender not netlink",
         [] {
             fake.receives = {fromKernel(doneMessage(firstSequence))};
             fake.receives[0].senderFamily = AF_UNIX;
         },
         "Error converting to netlink sockaddr", true},
        {"sender port id not 0",
         [] {
             fake.receives = {fromKernel(doneMessage(firstSequence))};
             fake.receives[0].senderPort = 99;
         },
         "Wrong sender portid 99, expected 0", true},
        {"short datagram", [] { fake.receives = {fromKernel(bytesOf("tiny"))}; },
         "Got short response from netlink", true},
        {"wrong sequence number",
         [] { fake.receives = {fromKernel(doneMessage(firstSequence + 1))}; },
         "Wrong Seq nr 101, expected 100", true},
        {"kernel error",
         [] {
             fake.receives = {fromKernel(
                 message(NLMSG_ERROR, 0, firstSequence, ownPort, test::codePayload(-EPERM)))};
         },
         "operation not permitted", true},
        {"interrupted dump",
         [] {
             fake.receives = {fromKernel(
                 message(NLMSG_DONE, NLM_F_MULTI | NLM_F_DUMP_INTR, firstSequence, ownPort))};
         },
         "results may be incomplete or inconsistent", true},
        {"send time limit", [] { fake.sendBlocksForever = true; },
         "resource temporarily unavailable", true},
        {"receive time limit", [] {}, "resource temporarily unavailable", true},
        {"receive time limit after a first datagram",
         [] {
             fake.receives = {fromKernel(message(RTM_NEWLINK, NLM_F_MULTI, firstSequence, ownPort,
                                                 test::linkPayload(1, 0)))};
         },
         "resource temporarily unavailable", true},
    };
    for (const auto& c : cases) {
        fake = FakeKernel{};
        netlink.requestSequence = firstSequence - 1;
        c.arrange();
        const auto result = dumpLinks();
        EXPECT_EQ(result.has_value() ? std::string{} : result.error(), c.expected) << c.what;
        EXPECT_EQ(fake.closedFds, c.socketOpened ? std::vector<int>{socketFd} : std::vector<int>{})
            << c.what;
        EXPECT_FALSE(fake.sawBadAddress) << c.what;
    }
}

// Each wait is bounded by what is left of its own 60 seconds; no real time passes.
TEST_F(RouteDump, TimeLimitsAreSixtySecondsPerSendAndPerReceive) {
    fake.sendErrors = {EAGAIN};
    fake.receives = {
        failing(EAGAIN),
        fromKernel(
            message(RTM_NEWLINK, NLM_F_MULTI, firstSequence, ownPort, test::linkPayload(1, 0))),
    };
    fake.now = 5'000;
    const auto result = dumpLinks();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "resource temporarily unavailable");
    // The send waited once and was ready; the first receive likewise; the second receive
    // waited out its full limit.
    ASSERT_EQ(fake.pollEvents, (std::vector<short>{POLLOUT, POLLIN, POLLIN}));
    EXPECT_EQ(fake.pollTimeouts, (std::vector<int>{60'000, 60'000, 60'000}));
    EXPECT_EQ(fake.now, 5'000 + 60'000);
}

TEST_F(RouteDump, SendTimeLimit) {
    fake.sendBlocksForever = true;
    const auto result = dumpLinks();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "resource temporarily unavailable");
    ASSERT_FALSE(fake.pollTimeouts.empty());
    int waited = 0;
    for (const int timeout : fake.pollTimeouts) {
        EXPECT_GT(timeout, 0);
        waited += timeout;
    }
    EXPECT_EQ(waited, 60'000);
    EXPECT_TRUE(fake.requests.empty());
}

}  // namespace
}  // namespace ifpeer
