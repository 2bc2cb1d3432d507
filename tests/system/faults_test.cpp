// Every failure of a route-netlink dump, made on the built binary by the LD_PRELOAD fault library
// (fault_shim.cpp), and the descriptors the binary holds on its success and failure paths, as
// strace sees them.

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "support/report_text.hpp"
#include "support/strace.hpp"

namespace ifpeer::test {
namespace {

// ---- Crafted datagrams, as the fault library's hex (S: the request's sequence number, P: the
// socket's own port id).

template <typename T>
std::string hexOf(const T& value) {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    std::string hex;
    for (const unsigned char byte : raw) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

std::string hexOfText(std::string_view text) {
    std::string hex;
    for (const char c : text) {
        hex += hexOf(static_cast<unsigned char>(c));
    }
    return hex;
}

// The byte count of hex that holds no placeholder.
std::uint32_t byteCount(const std::string& hex) {
    return static_cast<std::uint32_t>(hex.size() / 2);
}

std::string header(std::uint32_t length, std::uint16_t type, std::uint16_t flags,
                   const std::string& seq = "S", const std::string& pid = "P") {
    return hexOf(length) + hexOf(type) + hexOf(flags) + seq + pid;
}

std::string message(std::uint16_t type, std::uint16_t flags, const std::string& payload,
                    const std::string& seq = "S", const std::string& pid = "P") {
    return header(static_cast<std::uint32_t>(sizeof(nlmsghdr)) + byteCount(payload), type, flags,
                  seq, pid) +
           payload;
}

std::string attribute(std::uint16_t type, const std::string& value) {
    std::string hex = hexOf(static_cast<std::uint16_t>(4 + byteCount(value))) + hexOf(type) + value;
    while (hex.size() % 8 != 0) {
        hex += "00";
    }
    return hex;
}

std::string linkPayload(int index, std::uint32_t flags, std::string_view name,
                        const std::string& moreAttributes = "") {
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    return hexOf(info) + attribute(IFLA_IFNAME, hexOfText(name) + "00") + moreAttributes;
}

using Ipv4 = std::array<std::uint8_t, 4>;

std::string addressPayload(std::uint32_t index, std::uint8_t prefix, Ipv4 address,
                           const std::string& moreAttributes = "") {
    ifaddrmsg info{};
    info.ifa_family = AF_INET;
    info.ifa_prefixlen = prefix;
    info.ifa_index = index;
    const std::string value = hexOf(address);
    return hexOf(info) + attribute(IFA_ADDRESS, value) + attribute(IFA_LOCAL, value) +
           moreAttributes;
}

const std::string doneOk = message(NLMSG_DONE, NLM_F_MULTI, hexOf(std::int32_t{0}));

std::string errorMessage(std::int32_t code) {
    // The kernel echoes the request's header behind the code.
    return message(NLMSG_ERROR, 0, hexOf(-code) + header(40, RTM_GETLINK, 0x0301));
}

// The loopback link as the kernel sends it in a dump, part of a multipart reply.
const std::string loopbackReply = message(RTM_NEWLINK, NLM_F_MULTI, linkPayload(1, IFF_UP, "lo"));

std::string reply(int dump, const std::string& hex, const std::string& from = "") {
    return "recvfrom:" + std::to_string(dump) + ":1=reply=" + hex +
           (from.empty() ? "" : ",from=" + from);
}

std::string fail(const std::string& call, int dump, int error) {
    return call + ":" + std::to_string(dump) + ":1=errno=" + std::to_string(error);
}

std::string listingError(const std::string& text) {
    return "Error listing links: " + text + "\n";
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
        FaultCase{"SocketFails", fail("socket", 1, EMFILE), listingError("too many open files")},
        FaultCase{"SocketFamilyUnsupported", fail("socket", 1, EAFNOSUPPORT),
                  listingError("address family not supported by protocol")},
        FaultCase{"BindFails", fail("bind", 1, EADDRINUSE), listingError("address already in use")},
        FaultCase{"SendFails", fail("sendto", 1, ECONNREFUSED), listingError("connection refused")},
        FaultCase{"GetsocknameFails", fail("getsockname", 1, EBADF),
                  listingError("bad file descriptor")},
        FaultCase{"OwnAddressNotNetlink", "getsockname:1:1=family=" + std::to_string(AF_INET),
                  listingError("Wrong socket type")},
        FaultCase{"ReceiveFails", fail("recvfrom", 1, ENOBUFS),
                  listingError("no buffer space available")},
        FaultCase{"SenderNotNetlink", reply(1, loopbackReply + doneOk, "unix"),
                  listingError("Error converting to netlink sockaddr")},
        FaultCase{"ShortDatagram", reply(1, hexOf(std::uint64_t{0})),
                  listingError("Got short response from netlink")},
        FaultCase{"MessageLengthBelowHeader", reply(1, header(12, RTM_NEWLINK, NLM_F_MULTI)),
                  listingError("invalid argument")},
        FaultCase{"MessageLengthBeyondDatagram",
                  reply(1, loopbackReply + header(100, RTM_NEWLINK, NLM_F_MULTI)),
                  listingError("invalid argument")},
        FaultCase{"AttributeLengthBelowHeader",
                  reply(1, message(RTM_NEWLINK, NLM_F_MULTI,
                                   linkPayload(1, IFF_UP, "lo",
                                               hexOf(std::uint16_t{3}) +
                                                   hexOf(std::uint16_t{IFLA_MTU}))) +
                               doneOk),
                  listingError("invalid argument")},
        FaultCase{"AttributeBeyondPayload",
                  reply(1, message(RTM_NEWLINK, NLM_F_MULTI,
                                   linkPayload(1, IFF_UP, "lo",
                                               hexOf(std::uint16_t{40}) +
                                                   hexOf(std::uint16_t{IFLA_MTU}) + "00000000")) +
                               doneOk),
                  listingError("invalid argument")},
        FaultCase{"NestedKindAttributeMalformed",
                  reply(1, message(RTM_NEWLINK, NLM_F_MULTI,
                                   linkPayload(1, IFF_UP, "lo",
                                               attribute(IFLA_LINKINFO,
                                                         hexOf(std::uint16_t{12}) +
                                                             hexOf(std::uint16_t{IFLA_INFO_KIND}) +
                                                             hexOfText("veth")))) +
                               doneOk),
                  listingError("invalid argument")},
        FaultCase{"ForeignSenderPort", reply(1, loopbackReply + doneOk, "4242"),
                  listingError("Wrong sender portid 4242, expected 0")},
        FaultCase{"ForeignSequence",
                  reply(1, message(RTM_NEWLINK, NLM_F_MULTI, linkPayload(1, IFF_UP, "lo"),
                                   hexOf(std::uint32_t{7})) +
                               doneOk),
                  listingError("Wrong Seq nr 7, expected 1")},
        FaultCase{"ForeignSequenceAboveSignedRange",
                  reply(1, message(NLMSG_DONE, NLM_F_MULTI, "", hexOf(std::uint32_t{0xffffffff}))),
                  listingError("Wrong Seq nr 4294967295, expected 1")},
        FaultCase{"InterruptedOnReply",
                  reply(1, message(RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                   linkPayload(1, IFF_UP, "lo")) +
                               doneOk),
                  listingError("results may be incomplete or inconsistent")},
        FaultCase{"InterruptedOnDone",
                  reply(1, loopbackReply + message(NLMSG_DONE, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                                   hexOf(std::int32_t{0}))),
                  listingError("results may be incomplete or inconsistent")},
        FaultCase{"ErrorMessage", reply(1, errorMessage(EOPNOTSUPP)),
                  listingError("operation not supported")},
        FaultCase{"DoneWithErrorCode",
                  reply(1, loopbackReply +
                               message(NLMSG_DONE, NLM_F_MULTI, hexOf(std::int32_t{-EMSGSIZE}))),
                  listingError("message too long")},
        // Passed over, not failed: the kernel's own replies follow and the report is whole.
        FaultCase{"MessageForOtherPortPassedOver",
                  reply(1, message(RTM_NEWLINK, NLM_F_MULTI, linkPayload(9, IFF_UP, "ghost"), "S",
                                   hexOf(std::uint32_t{4242}))),
                  loopbackReport},
        FaultCase{
            "InterruptFlagForOtherPortPassedOver",
            reply(1, message(RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR,
                             linkPayload(9, IFF_UP, "ghost"), "S", hexOf(std::uint32_t{4242}))),
            loopbackReport},
        // The crafted lo carries no MTU; what follows it in the datagram would fail if read.
        FaultCase{"ReplyWithoutMultiEndsTheExchange",
                  reply(1, message(RTM_NEWLINK, 0, linkPayload(1, IFF_UP, "lo")) +
                               message(NLMSG_DONE, NLM_F_MULTI, "", hexOf(std::uint32_t{7}))),
                  "lo   0 UP\n   127.0.0.1/8\n\n"},
        FaultCase{"BadLengthCountsBeforeForeignSender",
                  reply(1, header(12, RTM_NEWLINK, NLM_F_MULTI), "4242"),
                  listingError("invalid argument")},
        // Faked time: the clock runs on by each wait the binary asks for; nothing sleeps.
        FaultCase{"KernelSilentOnReceive", "recvfrom:1:1=silent",
                  listingError("resource temporarily unavailable"), 60},
        FaultCase{"KernelSilentOnSend", "sendto:1:1=silent",
                  listingError("resource temporarily unavailable"), 60},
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
                  reply(2, message(RTM_NEWADDR, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                   addressPayload(1, 8, Ipv4{127, 0, 0, 1})) +
                               doneOk),
                  loopbackBlockWithout + bridgeBlock},
        FaultCase{
            "MalformedAttributeOfAnotherLink",
            reply(2, message(RTM_NEWADDR, NLM_F_MULTI, addressPayload(1, 8, Ipv4{127, 0, 0, 1})) +
                         message(RTM_NEWADDR, NLM_F_MULTI,
                                 addressPayload(2, 24, Ipv4{192, 0, 2, 1},
                                                hexOf(std::uint16_t{2}) +
                                                    hexOf(std::uint16_t{IFA_LABEL}))) +
                         doneOk),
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

std::string peerSection(bool peerAddress, bool peerLinkAddress) {
    return std::string("   Peer in namespace: blue as veth1\n") +
           (peerAddress ? "      192.0.2.2/24\n" : "") +
           "   Interfaces in namespace: blue\n"
           "     lo DOWN\n"
           "     veth1 UP\n" +
           (peerLinkAddress ? "        192.0.2.2/24\n" : "");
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
                              reply(5, message(RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                               linkPayload(1, 0, "lo")) +
                                           doneOk),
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
        DescriptorCase{"LinkListingFails", reply(1, hexOf(std::uint64_t{0})), false, 1, 0, 0},
        DescriptorCase{"AddressDumpFailsAfterSocket", fail("getsockname", 3, EBADF), false, 8, 2,
                       1},
        DescriptorCase{"SendTimesOutInEarlierEntry", "sendto:4:1=silent", false, 8, 2, 1},
        DescriptorCase{"ListingFailsWherePeerIs", fail("recvfrom", 5, ENOBUFS), false, 5, 2, 1},
        DescriptorCase{"SocketRefusedWherePeerIs", fail("socket", 5, EMFILE), false, 4, 2, 1},
        DescriptorCase{"WithoutPrivilegeToEnter", "", true, 3, 2, 1}),
    caseName<DescriptorCase>);

}  // namespace
}  // namespace ifpeer::test
