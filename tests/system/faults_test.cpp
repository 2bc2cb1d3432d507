// Every failure of a route-netlink dump, made on the built binary by the LD_PRELOAD fault library
// (fault_shim.cpp), and the descriptors the binary holds on its success and failure paths, as
// strace sees them.

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox.hpp"
#include "support/hex.hpp"
#include "support/netlink_messages.hpp"
#include "support/report_text.hpp"
#include "support/strace.hpp"

namespace ifpeer::test {
namespace {

// ---- Crafted datagrams, built as the kernel lays them out and written in the fault library's hex.

// Stand-ins for the header fields that the fault library fills in: the request's sequence number
// (S in the plan) and the socket's own port id (P). No other aligned word of these datagrams
// holds either value.
constexpr std::uint32_t requestSequence = 0x53535353;
constexpr std::uint32_t ownPort = 0x50505050;

// A datagram as the plan's hex, each aligned word that holds a stand-in written as its letter.
std::string planHex(const ByteVector& datagram) {
    std::string hex;
    std::size_t at = 0;
    for (; at + 4 <= datagram.size(); at += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, datagram.data() + at, sizeof word);
        hex += word == requestSequence ? "S"
               : word == ownPort       ? "P"
                                       : hexOf(std::span(datagram).subspan(at, 4));
    }
    return hex + hexOf(std::span(datagram).subspan(at));
}

// A message of this exchange: the request's sequence number, addressed to the socket's port.
ByteVector ours(std::uint16_t type, std::uint16_t flags, const ByteVector& payload = {}) {
    return message(type, flags, requestSequence, ownPort, payload);
}

// A link's payload with its name and, behind it, more attributes.
ByteVector namedLink(int index, std::uint32_t flags, std::string_view name,
                     const ByteVector& moreAttributes = {}) {
    return concat(
        {linkPayload(index, flags, {stringAttribute(IFLA_IFNAME, name)}), moreAttributes});
}

// An IPv4 address's payload: address and local address alike, then more attributes.
ByteVector ipv4Address(std::uint32_t index, std::uint8_t prefix, const ByteVector& address,
                       const ByteVector& moreAttributes = {}) {
    return concat({addressPayload(AF_INET, prefix, index,
                                  {attribute(IFA_ADDRESS, address), attribute(IFA_LOCAL, address)}),
                   moreAttributes});
}

const ByteVector doneOk = ours(NLMSG_DONE, NLM_F_MULTI, codePayload(0));

ByteVector errorMessage(std::int32_t code) {
    // The kernel echoes the request's header behind the code.
    return ours(NLMSG_ERROR, 0,
                concat({codePayload(-code), message(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP,
                                                    requestSequence, ownPort, {}, 40)}));
}

// The loopback link as the kernel sends it in a dump, part of a multipart reply.
const ByteVector loopbackReply = ours(RTM_NEWLINK, NLM_F_MULTI, namedLink(1, IFF_UP, "lo"));

std::string reply(int dump, const ByteVector& datagram, const std::string& from = "") {
    return "recvfrom:" + std::to_string(dump) + ":1=reply=" + planHex(datagram) +
           (from.empty() ? "" : ",from=" + from);
}

std::string fail(const std::string& call, int dump, int error) {
    return call + ":" + std::to_string(dump) + ":1=errno=" + std::to_string(error);
}

// ---- Running the binary with a fault plan.

struct FaultCase {
    std::string name;
    std::string plan;
    std::string expected;
    // Faked time the run waited for the kernel, in whole seconds rounded up, where it waits.
    std::optional<long> waitedSeconds;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
    return out << c.name;
}

template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

std::vector<std::string> faultEnvironment(const std::string& plan, const std::string& log) {
    return runEnvironment({std::string("LD_PRELOAD=") + IFPEER_FAULT_SHIM,
                           "IFPEER_FAULT_PLAN=" + plan, "IFPEER_FAULT_LOG=" + log});
}

void runCase(const std::string& setup, const FaultCase& c) {
    const ScratchDir scratch;
    const std::string log = scratch.path() + "/shim.log";
    const RunResult run =
        runInSandbox({.setup = setup, .environment = faultEnvironment(c.plan, log)});
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.exitedWithZero()) << "wait status " << run.waitStatus;

    std::ifstream in(log);
    std::string word;
    long fakedMs = -1;
    in >> word >> fakedMs;
    ASSERT_EQ(word, "faked-ms") << "the fault library left no log";
    if (c.waitedSeconds) {
        EXPECT_EQ((fakedMs + 999) / 1000, *c.waitedSeconds) << fakedMs << " ms waited";
    } else {
        EXPECT_EQ(fakedMs, 0);
    }
}

// ---- The link listing of the starting namespace: every failure ends the run with one line.

const std::string loopbackUp = "ip link set lo up";
const std::string loopbackReport = "lo   65536 UP\n   127.0.0.1/8\n\n";

class LinkListingFault : public testing::TestWithParam<FaultCase> {};

TEST_P(LinkListingFault, PrintsExactOutput) {
    IFPEER_REQUIRE_SANDBOX();
    runCase(loopbackUp, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Dump, LinkListingFault,
    testing::Values(
        FaultCase{"NoFault", "", loopbackReport},
        FaultCase{"SocketFails", fail("socket", 1, EMFILE),
                  linkListingError("too many open files")},
        FaultCase{"SocketFamilyUnsupported", fail("socket", 1, EAFNOSUPPORT),
                  linkListingError("address family not supported by protocol")},
        FaultCase{"BindFails", fail("bind", 1, EADDRINUSE),
                  linkListingError("address already in use")},
        FaultCase{"SendFails", fail("sendto", 1, ECONNREFUSED),
                  linkListingError("connection refused")},
        FaultCase{"GetsocknameFails", fail("getsockname", 1, EBADF),
                  linkListingError("bad file descriptor")},
        FaultCase{"OwnAddressNotNetlink", "getsockname:1:1=family=" + std::to_string(AF_INET),
                  linkListingError("Wrong socket type")},
        FaultCase{"ReceiveFails", fail("recvfrom", 1, ENOBUFS),
                  linkListingError("no buffer space available")},
        FaultCase{"SenderNotNetlink", reply(1, concat({loopbackReply, doneOk}), "unix"),
                  linkListingError("Error converting to netlink sockaddr")},
        FaultCase{"ShortDatagram", reply(1, ByteVector(8)),
                  linkListingError("Got short response from netlink")},
        FaultCase{"MessageLengthBelowHeader",
                  reply(1, message(RTM_NEWLINK, NLM_F_MULTI, requestSequence, ownPort, {}, 12)),
                  linkListingError("invalid argument")},
        FaultCase{"MessageLengthBeyondDatagram",
                  reply(1, concat({loopbackReply, message(RTM_NEWLINK, NLM_F_MULTI, requestSequence,
                                                          ownPort, {}, 100)})),
                  linkListingError("invalid argument")},
        FaultCase{"AttributeLengthBelowHeader",
                  reply(1, concat({ours(RTM_NEWLINK, NLM_F_MULTI,
                                        namedLink(1, IFF_UP, "lo", attribute(IFLA_MTU, {}, 3))),
                                   doneOk})),
                  linkListingError("invalid argument")},
        FaultCase{"AttributeBeyondPayload",
                  reply(1, concat({ours(RTM_NEWLINK, NLM_F_MULTI,
                                        namedLink(1, IFF_UP, "lo",
                                                  attribute(IFLA_MTU, ByteVector(4), 40))),
                                   doneOk})),
                  linkListingError("invalid argument")},
        FaultCase{
            "NestedKindAttributeMalformed",
            reply(1,
                  concat({ours(RTM_NEWLINK, NLM_F_MULTI,
                               namedLink(1, IFF_UP, "lo",
                                         attribute(IFLA_LINKINFO, attribute(IFLA_INFO_KIND,
                                                                            bytesOf("veth"), 12)))),
                          doneOk})),
            linkListingError("invalid argument")},
        FaultCase{"ForeignSenderPort", reply(1, concat({loopbackReply, doneOk}), "4242"),
                  linkListingError("Wrong sender portid 4242, expected 0")},
        FaultCase{"ForeignSequence",
                  reply(1, concat({message(RTM_NEWLINK, NLM_F_MULTI, 7, ownPort,
                                           namedLink(1, IFF_UP, "lo")),
                                   doneOk})),
                  linkListingError("Wrong Seq nr 7, expected 1")},
        FaultCase{"ForeignSequenceAboveSignedRange",
                  reply(1, message(NLMSG_DONE, NLM_F_MULTI, 0xffffffff, ownPort)),
                  linkListingError("Wrong Seq nr 4294967295, expected 1")},
        FaultCase{"InterruptedOnReply",
                  reply(1, concat({ours(RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                        namedLink(1, IFF_UP, "lo")),
                                   doneOk})),
                  linkListingError("results may be incomplete or inconsistent")},
        FaultCase{"InterruptedOnDone",
                  reply(1, concat({loopbackReply, ours(NLMSG_DONE, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                                       codePayload(0))})),
                  linkListingError("results may be incomplete or inconsistent")},
        FaultCase{"ErrorMessage", reply(1, errorMessage(EOPNOTSUPP)),
                  linkListingError("operation not supported")},
        FaultCase{"DoneWithErrorCode",
                  reply(1, concat({loopbackReply,
                                   ours(NLMSG_DONE, NLM_F_MULTI, codePayload(-EMSGSIZE))})),
                  linkListingError("message too long")},
        // Passed over, not failed: the kernel's own replies follow and the report is whole.
        FaultCase{"MessageForOtherPortPassedOver",
                  reply(1, message(RTM_NEWLINK, NLM_F_MULTI, requestSequence, 4242,
                                   namedLink(9, IFF_UP, "ghost"))),
                  loopbackReport},
        FaultCase{"InterruptFlagForOtherPortPassedOver",
                  reply(1, message(RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR, requestSequence,
                                   4242, namedLink(9, IFF_UP, "ghost"))),
                  loopbackReport},
        // The crafted lo carries no MTU; what follows it in the datagram would fail if read.
        FaultCase{"ReplyWithoutMultiEndsTheExchange",
                  reply(1, concat({ours(RTM_NEWLINK, 0, namedLink(1, IFF_UP, "lo")),
                                   message(NLMSG_DONE, NLM_F_MULTI, 7, ownPort)})),
                  "lo   0 UP\n   127.0.0.1/8\n\n"},
        FaultCase{
            "BadLengthCountsBeforeForeignSender",
            reply(1, message(RTM_NEWLINK, NLM_F_MULTI, requestSequence, ownPort, {}, 12), "4242"),
            linkListingError("invalid argument")},
        // Faked time: the clock runs on by each wait the binary asks for; nothing sleeps.
        FaultCase{"KernelSilentOnReceive", "recvfrom:1:1=silent",
                  linkListingError("resource temporarily unavailable"), 60},
        FaultCase{"KernelSilentOnSend", "sendto:1:1=silent",
                  linkListingError("resource temporarily unavailable"), 60},
        FaultCase{"SendAndReceiveEachHaveTheirOwnLimit",
                  "sendto:1:1=stall=50000;recvfrom:1:1=stall=50000", loopbackReport, 100}),
    caseName<FaultCase>);

// ---- An address dump fails for one link only: that link loses its address lines, and the next
// link's dump (made afresh) succeeds. Dump 1 lists the links, 2 the addresses for lo, 3 for br0.

const std::string twoLinks =
    "ip link set lo up\n"
    "ip link add br0 address 02:00:00:00:00:01 type bridge\n"
    "ip addr add 192.0.2.1/24 dev br0\n"
    "ip link set br0 up\n";
const std::string loopbackBlockWithout = "lo   65536 UP\n\n";
const std::string bridgeBlock = "br0  02:00:00:00:00:01 1500 UP\n   192.0.2.1/24\n\n";
const std::string bridgeBlockWithout = "br0  02:00:00:00:00:01 1500 UP\n\n";

class AddressDumpFault : public testing::TestWithParam<FaultCase> {};

TEST_P(AddressDumpFault, OnlyThatLinkLosesItsAddresses) {
    IFPEER_REQUIRE_SANDBOX();
    runCase(twoLinks, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Dump, AddressDumpFault,
    testing::Values(
        FaultCase{"NoFault", "", loopbackReport + bridgeBlock},
        FaultCase{"SocketFails", fail("socket", 2, EMFILE), loopbackBlockWithout + bridgeBlock},
        FaultCase{"ReceiveFails", fail("recvfrom", 2, ENOBUFS), loopbackBlockWithout + bridgeBlock},
        FaultCase{"InterruptedAlthoughAddressArrived",
                  reply(2, concat({ours(RTM_NEWADDR, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                        ipv4Address(1, 8, bytesOf({127, 0, 0, 1}))),
                                   doneOk})),
                  loopbackBlockWithout + bridgeBlock},
        FaultCase{"MalformedAttributeOfAnotherLink",
                  reply(2, concat({ours(RTM_NEWADDR, NLM_F_MULTI,
                                        ipv4Address(1, 8, bytesOf({127, 0, 0, 1}))),
                                   ours(RTM_NEWADDR, NLM_F_MULTI,
                                        ipv4Address(2, 24, bytesOf({192, 0, 2, 1}),
                                                    attribute(IFA_LABEL, {}, 2))),
                                   doneOk})),
                  loopbackBlockWithout + bridgeBlock},
        FaultCase{"SecondLinkSilent", "recvfrom:3:1=silent", loopbackReport + bridgeBlockWithout,
                  60}),
    caseName<FaultCase>);

// ---- Inside visited namespaces. The starting namespace holds lo and veth0; the entries are amber
// (empty) and blue (veth0's peer veth1). Dumps: 1 links, 2 and 3 the addresses of lo and veth0,
// 4 the links of amber, 5 the links of blue, 6 the peer's addresses, 7 and 8 the addresses of
// blue's lo and veth1.

const std::string vethPair =
    "ip link set lo up\n"
    "ip netns add amber\n"
    "ip netns add blue\n"
    "ip link add veth0 address 02:00:00:00:00:10 type veth peer name veth1 "
    "address 02:00:00:00:00:11 netns blue\n"
    "ip addr add 192.0.2.1/24 dev veth0\n"
    "ip link set veth0 up\n"
    "ip -n blue addr add 192.0.2.2/24 dev veth1\n"
    "ip -n blue link set veth1 up\n";

std::string vethReport(const std::string& section) {
    return loopbackReport +
           "veth0  02:00:00:00:00:10 1500 UP\n"
           "   192.0.2.1/24\n"
           "   Veth interface\n" +
           section + "\n";
}

class VisitedNamespaceFault : public testing::TestWithParam<FaultCase> {};

TEST_P(VisitedNamespaceFault, SearchGoesOn) {
    IFPEER_REQUIRE_SANDBOX();
    runCase(vethPair, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Dump, VisitedNamespaceFault,
    testing::Values(FaultCase{"NoFault", "", vethReport(peerSection(true, true))},
                    FaultCase{"ListingFailsInEarlierEntry", fail("socket", 4, EMFILE),
                              vethReport(peerSection(true, true))},
                    FaultCase{"ListingSilentInEarlierEntry", "recvfrom:4:1=silent",
                              vethReport(peerSection(true, true)), 60},
                    FaultCase{"ListingInterruptedWherePeerIs",
                              reply(5, concat({ours(RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                                    namedLink(1, 0, "lo")),
                                               doneOk})),
                              vethReport(peerNotFoundLine)},
                    FaultCase{"ListingFailsWherePeerIs", fail("bind", 5, EADDRINUSE),
                              vethReport(peerNotFoundLine)},
                    FaultCase{"PeerAddressesFail", fail("sendto", 6, ENOBUFS),
                              vethReport(peerSection(false, true))},
                    FaultCase{"InterfaceAddressesFail", fail("getsockname", 8, EBADF),
                              vethReport(peerSection(true, false))}),
    caseName<FaultCase>);

// ---- Descriptors, as strace -f sees every open and close of the run.

struct Descriptor {
    std::string what;  // "socket", "netns <path>", "directory <path>", "file <path>"
};

// Follows the descriptors of the traced ifpeer and collects every rule they break.
class DescriptorAudit {
  public:
    void call(const TracedCall& call) {
        const std::string& name = call.name;
        const std::string& args = call.arguments;
        const std::string& text = call.line;
        if (name == "execve") {
            started_ = started_ || call.result == "0";
            return;
        }
        if (!started_) {
            return;
        }
        const long fd = call.result == "?" ? -1 : static_cast<long>(call.returned());
        if (name == "openat" || name == "open") {
            opened(fd, call);
        } else if (name == "socket") {
            if (fd >= 0) {
                add(fd, {"socket"}, args.find("SOCK_CLOEXEC") != std::string::npos, text);
            }
        } else if (name == "close") {
            if (fd == 0) {
                open_.erase(call.firstNumber());
            }
        } else if (name == "setns") {
            // Going home to the starting namespace: the visited handle is already closed.
            const long target = call.firstNumber();
            if (open_.count(target) != 0 && open_[target].what.rfind("netns /proc/", 0) == 0 &&
                countOpen("netns /var/run/netns/") != 0) {
                problems_.push_back("switched back while a visited handle was open: " + text);
            }
        } else if (name == "exit_group") {
            for (const auto& [left, d] : open_) {
                problems_.push_back("open at exit: " + std::to_string(left) + " " + d.what);
            }
            exited_ = true;
        } else if (fd >= 0 && (name.rfind("dup", 0) == 0 ||
                               (name == "fcntl" && args.find("F_DUPFD") != std::string::npos))) {
            add(fd, {"duplicate"}, true, text);
        }
    }

    std::vector<std::string> problems_;
    int sockets_ = 0;
    int visited_ = 0;
    int directories_ = 0;
    int ownHandles_ = 0;  // handles on the starting namespace
    bool exited_ = false;

  private:
    void opened(long fd, const TracedCall& call) {
        if (fd < 0) {
            return;
        }
        const std::string path = call.firstString();
        std::string what = "file " + path;
        if (path == "/var/run/netns/" || path == "/var/run/netns") {
            what = "directory " + path;
        } else if (path.rfind("/var/run/netns/", 0) == 0 ||
                   (path.rfind("/proc/", 0) == 0 && path.ends_with("/ns/net"))) {
            what = "netns " + path;
        }
        add(fd, {what}, call.arguments.find("O_CLOEXEC") != std::string::npos, call.line);
    }

    void add(long fd, const Descriptor& d, bool closeOnExec, const std::string& text) {
        // The loader and a sanitizer's runtime open files of their own; the report's own
        // descriptors are all close-on-exec.
        if (!closeOnExec && d.what.rfind("file ", 0) != 0) {
            problems_.push_back("opened without close-on-exec: " + text);
        }
        if (d.what == "socket") {
            ++sockets_;
            if (countOpen("socket") != 0) {
                problems_.push_back("a socket was still open at: " + text);
            }
        }
        directories_ += d.what.rfind("directory ", 0) == 0 ? 1 : 0;
        ownHandles_ += d.what.rfind("netns /proc/", 0) == 0 ? 1 : 0;
        if (d.what.rfind("netns /var/run/netns/", 0) == 0) {
            ++visited_;
            if (countOpen("netns /var/run/netns/") != 0) {
                problems_.push_back("a second visited handle: " + text);
            }
            if (countOpen("directory ") != 0) {
                problems_.push_back("the directory was still open at: " + text);
            }
        }
        if (open_.count(fd) != 0) {
            problems_.push_back("descriptor reused while tracked as open: " + text);
        }
        open_[fd] = d;
    }

    int countOpen(const std::string& prefix) const {
        int n = 0;
        for (const auto& [fd, d] : open_) {
            n += d.what.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    bool started_ = false;
    std::map<long, Descriptor> open_;
};

struct DescriptorCase {
    std::string name;
    std::string plan;
    bool withoutSysAdmin = false;
    int sockets = 0;      // the sockets the run opens (those the fault library refuses excluded)
    int visited = 0;      // the visited-namespace handles it opens
    int directories = 0;  // the listings of the namespace directory
};

std::ostream& operator<<(std::ostream& out, const DescriptorCase& c) {
    return out << c.name;
}

class Descriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptors, EveryOneIsClosedAndNoneOverlaps) {
    IFPEER_REQUIRE_SANDBOX();
    const DescriptorCase& c = GetParam();
    const ScratchDir scratch;
    const std::string trace = scratch.path() + "/trace";
    // The fault library goes to ifpeer alone (strace's -E), not to strace itself.
    const RunResult run = runInSandbox({
        .setup = vethPair,
        .environment = runEnvironment({"IFPEER_FAULT_PLAN=" + c.plan}),
        .withoutSysAdmin = c.withoutSysAdmin,
        .wrapper = straceCommand(
            trace, {"-s", "256", "-E", std::string("LD_PRELOAD=") + IFPEER_FAULT_SHIM, "-e",
                    "trace=execve,open,openat,socket,close,setns,dup,dup2,dup3,fcntl,exit_group"}),
    });
    ASSERT_TRUE(run.exitedWithZero()) << run.err << run.setupLog;
    EXPECT_EQ(run.err, "");

    DescriptorAudit audit;
    for (const TracedCall& call : readTrace(trace)) {
        audit.call(call);
    }
    EXPECT_TRUE(audit.exited_) << "no exit_group in the trace";
    EXPECT_EQ(audit.problems_, std::vector<std::string>{});
    EXPECT_EQ(audit.sockets_, c.sockets);
    EXPECT_EQ(audit.visited_, c.visited);
    EXPECT_EQ(audit.directories_, c.directories);
    EXPECT_EQ(audit.ownHandles_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Run, Descriptors,
    testing::Values(
        DescriptorCase{"Success", "", false, 8, 2, 1},
        DescriptorCase{"LinkListingFails", reply(1, ByteVector(8)), false, 1, 0, 0},
        DescriptorCase{"AddressDumpFailsAfterSocket", fail("getsockname", 3, EBADF), false, 8, 2,
                       1},
        DescriptorCase{"SendTimesOutInEarlierEntry", "sendto:4:1=silent", false, 8, 2, 1},
        DescriptorCase{"ListingFailsWherePeerIs", fail("recvfrom", 5, ENOBUFS), false, 5, 2, 1},
        DescriptorCase{"SocketRefusedWherePeerIs", fail("socket", 5, EMFILE), false, 4, 2, 1},
        DescriptorCase{"WithoutPrivilegeToEnter", "", true, 3, 2, 1}),
    caseName<DescriptorCase>);

}  // namespace
}  // namespace ifpeer::test
