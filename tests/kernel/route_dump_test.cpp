// routeDump on the fake kernel, for what the whole-run tables do not show: the exact time limit
// of each wait, the errors that end a dump at once, retries that end in a failure, the size of
// the receive area and the numbering of requests across dumps. The fake itself checks every
// request's bytes, the socket's arguments and that the socket is closed.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/addresses.hpp"
#include "kernel/error_text.hpp"
#include "kernel/links.hpp"
#include "kernel/netlink.hpp"
#include "support/fake_kernel.hpp"

namespace ifpeer::test {
namespace {

// Two links and an address; with datagramLimit 1, lo, eth0 and NLMSG_DONE come a datagram each.
void world(FakeKernel& kernel) {
    kernel.start.links = {{.index = 1, .name = "lo", .mtu = 65536, .flags = IFF_UP},
                          {.index = 2, .name = "eth0"}};
    kernel.start.addresses = {inet(2, ipv4(192, 0, 2, 1), 24)};
}

// The one dump of a row: the link listing of the starting namespace.
const Dump links = linksOf(std::string(FakeKernel::startingName));

struct DumpCase {
    std::string name;
    std::function<void(FakeKernel&)> fault;
    std::string error{};        // empty: the dump succeeds
    std::size_t payloads = 2;   // of a dump that succeeds
    std::vector<int> polls{};   // the time-out of every poll, in order
    std::int64_t waitedMs = 0;  // on the fake clock
    bool addressDump = false;   // the address dump instead of the link dump
};

std::ostream& operator<<(std::ostream& out, const DumpCase& c) {
    return out << c.name;
}

class RouteDump : public testing::TestWithParam<DumpCase> {};

TEST_P(RouteDump, FailsOrSucceedsAsTheKernelAnswers) {
    const DumpCase& c = GetParam();
    FakeKernel kernel;
    world(kernel);
    c.fault(kernel);
    RouteNetlink netlink{.calls = kernel};
    const auto result =
        routeDump(netlink, c.addressDump ? addressDumpRequest() : linkDumpRequest());
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), std::vector<std::string>{});
    EXPECT_EQ(result ? std::string{} : result.error(), c.error);
    if (result) {
        EXPECT_EQ(result->size(), c.payloads);
    }
    EXPECT_EQ(kernel.pollTimeouts(), c.polls);
    EXPECT_EQ(kernel.waitedMs(), c.waitedMs);
    // A wait that timed out ends the dump: nothing more is sent or received.
    const auto& log = kernel.log();
    for (auto entry = log.begin(); entry != log.end(); ++entry) {
        if (entry->starts_with("poll ") && entry->ends_with(" = 0")) {
            for (auto later = entry + 1; later != log.end(); ++later) {
                EXPECT_FALSE(later->starts_with("sendto ") || later->starts_with("recvfrom "))
                    << *later << " after " << *entry;
            }
        }
    }
}

constexpr int limit = dumpTimeLimitMs;

// A send and a receive failing with an error other than EINTR and would-block: the dump fails at
// once with its text, without a wait.
std::vector<DumpCase> errorClasses() {
    std::vector<DumpCase> cases;
    for (const Call call : {Call::sendTo, Call::receiveFrom}) {
        for (const int error : {EPERM, ENOENT, EIO, EBADF, ENOBUFS}) {
            cases.push_back({
                .name = std::string(call == Call::sendTo ? "Send" : "Receive") + "Fails" +
                        strerrorname_np(error) + "AtOnce",
                .fault =
                    [call, error](FakeKernel& k) {
                        if (call == Call::sendTo) {
                            k.fail(links, call, error);
                        } else {
                            k.failReceive(links, error);
                        }
                    },
                .error = errorText(error),
            });
        }
    }
    return cases;
}

std::vector<DumpCase> dumpCases() {
    std::vector<DumpCase> cases = {
        {.name = "LinkDump", .fault = [](FakeKernel&) {}},
        {.name = "AddressDump", .fault = [](FakeKernel&) {}, .payloads = 1, .addressDump = true},
        // Replies spread over datagrams, a receive interrupted and one that would block.
        {.name = "RepliesOverSeveralDatagrams",
         .fault =
             [](FakeKernel& k) {
                 k.datagramLimit = 1;
                 k.failReceive(links, EINTR, 2).delay(links, Call::receiveFrom, 10, 3);
             },
         .polls = {limit},
         .waitedMs = 10},
        // A datagram as long as the receive area is read whole: NLMSG_DONE ends it.
        {.name = "DatagramOfTheAreaSizeReadWhole",
         .fault =
             [](FakeKernel& k) {
                 k.reply(links, {[](std::uint32_t s, std::uint32_t p) {
                             const ByteVector done =
                                 message(NLMSG_DONE, NLM_F_MULTI, s, p, codePayload(0));
                             const ByteVector lo =
                                 message(RTM_NEWLINK, NLM_F_MULTI, s, p,
                                         linkPayload(1, 0, {stringAttribute(IFLA_IFNAME, "lo")}));
                             // A message of another type fills the rest; it is passed over.
                             const ByteVector filler =
                                 message(RTM_NEWADDR, NLM_F_MULTI, s, p,
                                         ByteVector(ReceiveBuffers::areaSize - lo.size() -
                                                    done.size() - NLMSG_HDRLEN));
                             return concat({lo, filler, done});
                         }});
             },
         .payloads = 1},
        {.name = "SendRetriedAfterEintrAndWouldBlockThenFails",
         .fault =
             [](FakeKernel& k) {
                 // The first try is interrupted, the second finds no room, the third fails.
                 k.fail(links, Call::sendTo, EINTR, 1)
                     .delay(links, Call::sendTo, 10)
                     .fail(links, Call::sendTo, ECONNREFUSED, 3);
             },
         .error = "connection refused",
         .polls = {limit},
         .waitedMs = 10},
        {.name = "PollFailsWhileSending",
         .fault =
             [](FakeKernel& k) {
                 k.delay(links, Call::sendTo, 10).fail(links, Call::pollFds, ENOMEM);
             },
         .error = "cannot allocate memory",
         .polls = {limit}},
        {.name = "OwnAddressTooShort",
         .fault = [](FakeKernel& k) { k.ownAddressLength(links, sizeof(sa_family_t)); },
         .error = "Wrong socket type"},
        // Time limits: 60 s for each send and each receive, counted from that call's start.
        {.name = "RoomToSendAfter59999MsTaken",
         .fault = [](FakeKernel& k) { k.delay(links, Call::sendTo, limit - 1); },
         .polls = {limit},
         .waitedMs = limit - 1},
        {.name = "ReplyAfter59999MsTaken",
         .fault = [](FakeKernel& k) { k.delay(links, Call::receiveFrom, limit - 1); },
         .polls = {limit},
         .waitedMs = limit - 1},
        // A signal ends the first wait 1 ms before the limit: the wait goes on for the last
        // millisecond, in which the reply comes.
        {.name = "ReplyInTheLastMillisecondTaken",
         .fault =
             [](FakeKernel& k) { k.delay(links, Call::receiveFrom, limit).signalAt(limit - 1); },
         .polls = {limit, 1},
         .waitedMs = limit},
        {.name = "ReplyAfter60001MsTooLate",
         .fault = [](FakeKernel& k) { k.delay(links, Call::receiveFrom, limit + 1); },
         .error = "resource temporarily unavailable",
         .polls = {limit},
         .waitedMs = limit},
        {.name = "EachWaitCountsFromItsOwnCall",
         .fault =
             [](FakeKernel& k) {
                 k.datagramLimit = 1;
                 k.delay(links, Call::sendTo, limit - 1)
                     .delay(links, Call::receiveFrom, limit - 1, 1)
                     .delay(links, Call::receiveFrom, limit - 1, 2)
                     .delay(links, Call::receiveFrom, limit - 1, 3);
             },
         .polls = {limit, limit, limit, limit},
         .waitedMs = std::int64_t{4} * (limit - 1)},
        {.name = "SilentSend",
         .fault = [](FakeKernel& k) { k.silence(links, Call::sendTo); },
         .error = "resource temporarily unavailable",
         .polls = {limit},
         .waitedMs = limit},
        {.name = "SilenceAfterAFirstDatagram",
         .fault =
             [](FakeKernel& k) {
                 k.datagramLimit = 1;
                 k.delay(links, Call::receiveFrom, FakeKernel::forever, 2);
             },
         .error = "resource temporarily unavailable",
         .polls = {limit},
         .waitedMs = limit},
        // The wait returned after its deadline: the dump ends, with no poll of a negative
        // time-out (which would wait for ever).
        {.name = "DeadlinePassedDuringTheWait",
         .fault =
             [](FakeKernel& k) {
                 k.pollSlackMs = 7;
                 k.silence(links, Call::receiveFrom);
             },
         .error = "resource temporarily unavailable",
         .polls = {limit},
         .waitedMs = limit + 7},
    };
    for (DumpCase& c : errorClasses()) {
        cases.push_back(std::move(c));
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Dump, RouteDump, testing::ValuesIn(dumpCases()),
                         [](const testing::TestParamInfo<DumpCase>& param) {
                             return param.param.name;
                         });

// Each dump takes the next number, a failed one too; the run's context holds the count.
TEST(RouteDumpSequence, NextNumberForEveryDumpAFailedOneIncluded) {
    FakeKernel kernel;
    world(kernel);
    // The second dump of addresses fails at its socket.
    kernel.fail(addressesOf(std::string(FakeKernel::startingName), "", 2), Call::openSocket,
                EMFILE);
    RouteNetlink netlink{.calls = kernel, .requestSequence = 41};
    EXPECT_TRUE(routeDump(netlink, linkDumpRequest()));
    EXPECT_TRUE(routeDump(netlink, addressDumpRequest()));
    EXPECT_FALSE(routeDump(netlink, addressDumpRequest()));
    EXPECT_TRUE(routeDump(netlink, linkDumpRequest()));
    EXPECT_EQ(netlink.requestSequence, 45U);
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), std::vector<std::string>{});
    std::vector<std::string> requests;
    for (const std::string& entry : kernel.log()) {
        if (entry.starts_with("sendto ")) {
            requests.push_back(entry.substr(entry.find(' ', 7) + 1));
        }
    }
    EXPECT_EQ(requests,
              (std::vector<std::string>{"link 42 = 40", "address 43 = 24", "link 45 = 40"}));
}

}  // namespace
}  // namespace ifpeer::test
