// Every failure of a whole run on the fake kernel: the namespace file, each way a dump can fail
// (a call's error, a crafted datagram, a kernel that stays silent on the fake clock), in the
// link listing, in an address listing and inside a visited namespace.

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "whole_run.hpp"

namespace ifpeer::test {
namespace {

// It must stay above startLinks, which is built from it: objects at namespace scope in one source
// file are initialized in the order of their definitions.
const std::string start(FakeKernel::startingName);
// The starting namespace's link listing: the first dump of every run.
const Dump startLinks = linksOf(start);

// ---- The namespace file -----------------------------------------------------------------------

TEST(WholeNamespaceFile, FailureIsTheOnlyLine) {
    const struct {
        int error;
        std::string text;
    } cases[] = {
        {ENOENT, "no such file or directory"},
        {EMFILE, "too many open files"},
        {EACCES, "permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeKernel kernel;
        // The world has a link, so a run that went on after the failure would have something to
        // print and the comparison would show it.
        kernel.start.links = {loopback()};
        kernel.failOpen(std::string(FakeKernel::startingName), c.error);
        EXPECT_EQ(runWhole(kernel), "Error getting current namespace: " + c.text + "\n");
        // The run must end before any netlink socket is opened: without a handle on the starting
        // namespace there would be no way back from a visited one.
        EXPECT_EQ(kernel.count(Call::openSocket), 0U);
    }
}

// ---- Crafted datagrams ------------------------------------------------------------------------

constexpr std::uint16_t multi = NLM_F_MULTI;

// The message that closes a dump, with the code 0 for success. Crafted replies put it last so that
// the dump is complete and a row fails only for the fault it plants.
ByteVector done(std::uint32_t sequence, std::uint32_t portId, std::uint16_t flags = multi) {
    return message(NLMSG_DONE, flags, sequence, portId, codePayload(0));
}

// A valid link message for lo with index 1, up. Whatever is in "more" follows the name attribute,
// so a broken attribute is reached only after a good one has been read.
ByteVector loopbackMessage(std::uint32_t sequence, std::uint32_t portId,
                           std::uint16_t flags = multi,
                           std::initializer_list<ByteVector> more = {}) {
    ByteVector attributes = stringAttribute(IFLA_IFNAME, "lo");
    // The bytes are joined as they are, with no check or correction of lengths, which lets a
    // caller put in a header that gives a false length.
    for (const ByteVector& a : more) {
        attributes.insert(attributes.end(), a.begin(), a.end());
    }
    return message(RTM_NEWLINK, flags, sequence, portId, linkPayload(1, IFF_UP, {attributes}));
}

// The raw header of a message, its length field as given.
ByteVector header(std::uint32_t length, std::uint16_t type, std::uint16_t flags,
                  std::uint32_t sequence, std::uint32_t portId) {
    // The fields are filled in directly so that the length can be wrong on purpose. The header
    // itself takes 16 bytes, and the length 12 used below claims less than that.
    nlmsghdr h{};
    h.nlmsg_len = length;
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = sequence;
    h.nlmsg_pid = portId;
    ByteVector out;
    appendValue(out, h);
    return out;
}

// An attribute header with no value behind it, length first and type second as netlink lays it
// out. The header takes 4 bytes, so the lengths 3 and 2 passed below can't be true of any
// attribute.
ByteVector rawAttributeHeader(std::uint16_t length, std::uint16_t type) {
    ByteVector out;
    appendValue(out, length);
    appendValue(out, type);
    return out;
}

// ---- The link listing of the starting namespace: every failure ends the run with one line.

const std::string loopbackReport = "lo   65536 UP\n   127.0.0.1/8\n\n";

// Takes in the newline because this is the whole output of a failed link listing: no link line may
// come before it.
std::string listingError(const std::string& text) {
    return "Error listing links: " + text + "\n";
}

// Also a row by itself: "NoFault" shows that this world gives a full report, so the failures of
// the other rows come from their faults.
void loopbackWorld(FakeKernel& kernel) {
    kernel.start.links = {loopback()};
    kernel.start.addresses = {inet(1, ipv4(127, 0, 0, 1), 8)};
}

// The loopback world with a fault.
std::function<void(FakeKernel&)> withFault(std::function<void(FakeKernel&)> fault) {
    // The world is built first and the fault put on top, so a fault can rely on the links being
    // there and isn't overwritten by the setup.
    return [fault = std::move(fault)](FakeKernel& kernel) {
        loopbackWorld(kernel);
        fault(kernel);
    };
}

// The loopback world whose first datagram of the link dump is crafted.
std::function<void(FakeKernel&)> linkReply(Crafted crafted, Sender from = {}) {
    // The crafted function is called with the sequence number and the port the reply should carry,
    // so a row can use the right values or replace just one of them. The sender is given
    // separately, as it belongs to the datagram and not to its messages.
    return withFault([crafted = std::move(crafted), from](FakeKernel& kernel) {
        kernel.craft(startLinks, crafted, 1, from);
    });
}

class LinkListingFault : public testing::TestWithParam<RunCase> {};

TEST_P(LinkListingFault, PrintsExactReport) {
    expectCase(GetParam());
}

// The rows follow a dump from its first call to its last: socket, bind, send, own address, receive
// and poll, then the sender, then the content of the datagram. Apart from "NoFault" and the
// message for another port, each expects the one error line and nothing of lo, even where lo's
// message had arrived intact before the fault.
INSTANTIATE_TEST_SUITE_P(
    Whole, LinkListingFault,
    testing::Values(
        RunCase{"NoFault", loopbackWorld, loopbackReport},
        RunCase{"SocketFails",
                withFault([](FakeKernel& k) { k.fail(startLinks, Call::openSocket, EMFILE); }),
                listingError("too many open files")},
        RunCase{"BindFails",
                withFault([](FakeKernel& k) { k.fail(startLinks, Call::bindSocket, EADDRINUSE); }),
                listingError("address already in use")},
        RunCase{"SendFails",
                withFault([](FakeKernel& k) { k.fail(startLinks, Call::sendTo, ECONNREFUSED); }),
                listingError("connection refused")},
        RunCase{"GetsocknameFails",
                withFault([](FakeKernel& k) { k.fail(startLinks, Call::getSocketName, EBADF); }),
                listingError("bad file descriptor")},
        RunCase{"OwnAddressNotNetlink",
                withFault([](FakeKernel& k) { k.ownFamily(startLinks, AF_INET); }),
                listingError("Wrong socket type")},
        RunCase{"ReceiveFails",
                withFault([](FakeKernel& k) { k.failReceive(startLinks, ENOBUFS); }),
                listingError("no buffer space available")},
        RunCase{
            "PollFails", withFault([](FakeKernel& k) {
                // Two faults work together: the delay leaves the first receive with nothing to
                // read, which sends the code to poll, and there the second fault meets it. With a
                // reply ready at once, the poll might not be made at all.
                k.delay(startLinks, Call::receiveFrom, 10).fail(startLinks, Call::pollFds, ENOMEM);
            }),
            listingError("cannot allocate memory")},
        RunCase{"SenderNotNetlink",
                linkReply(
                    [](auto s, auto p) {
                        // The messages are in order and only the sender's family is wrong, so the
                        // error can come from nothing but the check of the sender.
                        return concat({loopbackMessage(s, p), done(s, p)});
                    },
                    {.family = AF_UNIX}),
                listingError("Error converting to netlink sockaddr")},
        RunCase{"SenderAddressShorterThanNetlinks",
                linkReply(
                    [](auto s, auto p) {
                        // The address is one byte short of the 12 that a netlink address takes.
                        return concat({loopbackMessage(s, p), done(s, p)});
                    },
                    {.length = sizeof(sockaddr_nl) - 1}),
                listingError("Error converting to netlink sockaddr")},
        RunCase{"SenderAddressEmpty",
                linkReply(
                    [](auto s, auto p) {
                        // With a length of zero there isn't even a family to look at, and the same
                        // error is expected.
                        return concat({loopbackMessage(s, p), done(s, p)});
                    },
                    {.length = 0}),
                listingError("Error converting to netlink sockaddr")},
        RunCase{"EmptyDatagram", linkReply([](auto, auto) { return ByteVector{}; }),
                listingError("Got short response from netlink")},
        RunCase{"MessageLengthBelowHeader",
                linkReply([](auto s, auto p) { return header(12, RTM_NEWLINK, multi, s, p); }),
                listingError("invalid argument")},
        RunCase{"AttributeLengthBelowHeader", linkReply([](auto s, auto p) {
                    // The bad attribute says it is 3 bytes long, less than its own 4-byte header.
                    // A reader that stepped ahead by such a length would lose its place in the
                    // message, so the dump is given up.
                    return concat({loopbackMessage(s, p, multi, {rawAttributeHeader(3, IFLA_MTU)}),
                                   done(s, p)});
                }),
                listingError("invalid argument")},
        RunCase{"ForeignSenderPort",
                linkReply(
                    [](auto s, auto p) {
                        // The header inside the datagram carries the right port and only the
                        // sender's address has 4242. The kernel sends from port 0, which is the
                        // value the error line names as expected.
                        return concat({loopbackMessage(s, p), done(s, p)});
                    },
                    {.portId = 4242}),
                listingError("Wrong sender portid 4242, expected 0")},
        RunCase{"ForeignSequence", linkReply([](auto, auto p) {
                    // The port is right and the sequence number is not. The expected number is 1
                    // because this dump makes the first request of the run.
                    return concat({loopbackMessage(7, p), done(7, p)});
                }),
                listingError("Wrong Seq nr 7, expected 1")},
        RunCase{"InterruptedDump", withFault([](FakeKernel& k) { k.interrupt(startLinks); }),
                listingError("results may be incomplete or inconsistent")},
        RunCase{"ErrorMessage", linkReply([](auto s, auto p) {
                    // An error reply holds the negated error number followed by the header of the
                    // request it answers. That inner header says 40, the size of a link request,
                    // and sequence s. The text comes from the number: -EOPNOTSUPP gives "operation
                    // not supported".
                    return message(
                        NLMSG_ERROR, 0, s, p,
                        concat({codePayload(-EOPNOTSUPP),
                                header(40, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, s, 0)}));
                }),
                listingError("operation not supported")},
        // Passed over, not failed: the kernel's own datagrams follow and the report is whole.
        RunCase{"MessageForOtherPortPassedOver",
                linkReply([](auto s, auto) { return loopbackMessage(s, 4242); }), loopbackReport},
        // Cut to the receive buffer, the second message runs past the datagram.
        RunCase{"LongDatagramIsCut", linkReply([](auto s, auto p) {
                    // An attribute's length field has 16 bits and ends at 65535, so it takes two
                    // attributes of 40000 bytes to bring the message above 80000. Its header still
                    // states the full length after the cut, more than what has arrived, and that
                    // is the "invalid argument" expected.
                    return concat(
                        {loopbackMessage(s, p),
                         message(RTM_NEWLINK, multi, s, p,
                                 linkPayload(2, 0,
                                             {attribute(IFLA_STATS64, ByteVector(40000)),
                                              attribute(IFLA_STATS64, ByteVector(40000))})),
                         done(s, p)});
                }),
                listingError("invalid argument")},
        // The clock only moves when the code waits: a kernel that stays silent ends the dump.
        RunCase{"KernelSilentOnReceive",
                withFault([](FakeKernel& k) { k.silence(startLinks, Call::receiveFrom); }),
                listingError("resource temporarily unavailable")}),
    caseName);

// ---- An address dump fails for one link only: that link loses its address lines, and the next
// link's dump, made afresh, succeeds.

void twoLinks(FakeKernel& kernel) {
    // Both links have an address, so each makes a dump that has something to lose, and a fault in
    // one can be told from a fault in both.
    kernel.start.links = {loopback(), bridgeLink(2, "br0", true, mac(1))};
    kernel.start.addresses = {inet(1, ipv4(127, 0, 0, 1), 8), inet(2, ipv4(192, 0, 2, 1), 24)};
}

std::function<void(FakeKernel&)> twoLinksWith(std::function<void(FakeKernel&)> fault) {
    // As in withFault, the world comes first and the fault after it, because the faults below name
    // dumps by link.
    return [fault = std::move(fault)](FakeKernel& kernel) {
        twoLinks(kernel);
        fault(kernel);
    };
}

const std::string loopbackBlock = "lo   65536 UP\n   127.0.0.1/8\n\n";
// Without its addresses a link still keeps its own line and the empty line that ends its block. No
// error text is expected anywhere in the report.
const std::string loopbackBlockWithout = "lo   65536 UP\n\n";
const std::string bridgeBlock = "br0  02:00:00:00:00:01 1500 UP\n   192.0.2.1/24\n\n";
const std::string bridgeBlockWithout = "br0  02:00:00:00:00:01 1500 UP\n\n";

class AddressDumpFault : public testing::TestWithParam<RunCase> {};

TEST_P(AddressDumpFault, OnlyThatLinkLosesItsAddresses) {
    expectCase(GetParam());
}

// All rows but the last break the dump for lo, the first of the two, so br0's full block shows
// that nothing is carried over from the failed dump. The interrupted row has lo's address already
// delivered, yet expects it to be dropped: the addresses of a dump count only if it ends well.
INSTANTIATE_TEST_SUITE_P(
    Whole, AddressDumpFault,
    testing::Values(
        RunCase{"NoFault", twoLinks, loopbackBlock + bridgeBlock},
        RunCase{"SocketFails", twoLinksWith([](FakeKernel& k) {
                    // The fault is tied to the address dump for lo in the starting namespace. The
                    // link listing before it and br0's dump after it get their sockets as usual.
                    k.fail(addressesOf(start, "lo"), Call::openSocket, EMFILE);
                }),
                loopbackBlockWithout + bridgeBlock},
        RunCase{"ReceiveFails", twoLinksWith([](FakeKernel& k) {
                    k.failReceive(addressesOf(start, "lo"), ENOBUFS);
                }),
                loopbackBlockWithout + bridgeBlock},
        RunCase{"InterruptedAlthoughAddressArrived",
                twoLinksWith([](FakeKernel& k) { k.interrupt(addressesOf(start, "lo")); }),
                loopbackBlockWithout + bridgeBlock},
        RunCase{"MalformedAttributeOfAnotherLink", twoLinksWith([](FakeKernel& k) {
                    // lo's own address is in the first message and is valid. The second message is
                    // about index 2 and its label claims a length of 2, below the 4 of an
                    // attribute header. Although that message isn't about lo, it spoils the whole
                    // dump and lo loses the good address too.
                    k.reply(addressesOf(start, "lo"), {[](auto s, auto p) {
                                return concat(
                                    {message(RTM_NEWADDR, multi, s, p,
                                             addressPayload(
                                                 AF_INET, 8, 1,
                                                 {attribute(IFA_LOCAL, ipv4(127, 0, 0, 1))})),
                                     message(RTM_NEWADDR, multi, s, p,
                                             addressPayload(AF_INET, 24, 2,
                                                            {rawAttributeHeader(2, IFA_LABEL)})),
                                     done(s, p)});
                            }});
                }),
                loopbackBlockWithout + bridgeBlock},
        RunCase{
            "PayloadShorterThanIfaddrmsg", twoLinksWith([](FakeKernel& k) {
                // The second message has a payload one byte short of the 8 of ifaddrmsg, so its
                // fixed part can't be read in full. The valid address before it is lost with it.
                k.reply(
                    addressesOf(start, "lo"), {[](auto s, auto p) {
                        return concat(
                            {message(RTM_NEWADDR, multi, s, p,
                                     addressPayload(AF_INET, 8, 1,
                                                    {attribute(IFA_LOCAL, ipv4(127, 0, 0, 1))})),
                             message(RTM_NEWADDR, multi, s, p, ByteVector(sizeof(ifaddrmsg) - 1)),
                             done(s, p)});
                    }});
            }),
            loopbackBlockWithout + bridgeBlock},
        RunCase{"SecondLinkSilent", twoLinksWith([](FakeKernel& k) {
                    // Here the last dump of the run gets no answer. lo's block is expected in
                    // full, and br0 loses only its address line once the wait has run out.
                    k.silence(addressesOf(start, "br0"), Call::receiveFrom);
                }),
                loopbackBlock + bridgeBlockWithout}),
    caseName);

// ---- Inside visited namespaces. The starting namespace holds lo and veth0; the entries are amber
// (lo alone) and blue (veth0's peer veth1). veth1's addresses are listed twice in blue: for the
// peer's line, then for its row among blue's interfaces.

void vethPair(FakeKernel& kernel) {
    // veth0 has index 2 and names 3 as its peer; veth1 in blue has 3 and names 2. amber holds a
    // loopback only, so it can't supply the peer, and a fault there must leave the report
    // unchanged.
    kernel.start.links = {loopback(), vethLink(2, "veth0", 3, true, mac(0x10))};
    kernel.start.addresses = {inet(1, ipv4(127, 0, 0, 1), 8), inet(2, ipv4(192, 0, 2, 1), 24)};
    kernel.namespaces["amber"] = {.links = {loopback(false)}};
    // veth1 is up and has an address, which lets a row tell a missing peer address from a missing
    // interface address.
    kernel.namespaces["blue"] = {.links = {loopback(false), vethLink(3, "veth1", 2, true)},
                                 .addresses = {inet(3, ipv4(192, 0, 2, 2), 24)}};
}

std::function<void(FakeKernel&)> vethPairWith(std::function<void(FakeKernel&)> fault) {
    return [fault = std::move(fault)](FakeKernel& kernel) {
        vethPair(kernel);
        fault(kernel);
    };
}

// The rows differ only in what follows the veth line. The blocks before it come from dumps made
// before any namespace is visited, so they stay the same whatever goes wrong later.
std::string vethReport(const std::string& section) {
    return loopbackBlock +
           "veth0  02:00:00:00:00:10 1500 UP\n"
           "   192.0.2.1/24\n" +
           vethLine + section + "\n";
}

// Expected in each row below, with or without a fault: trouble in amber must not end the search
// before blue, where the peer is.
const std::vector<std::string> bothVisited = {"amber", "blue"};

class VisitedNamespaceFault : public testing::TestWithParam<RunCase> {};

TEST_P(VisitedNamespaceFault, SearchGoesOn) {
    expectCase(GetParam());
}

// The rows fall into two kinds. A fault in amber changes nothing in the report. A fault in blue
// costs what it hits: if blue can't be opened, entered or listed, the peer counts as not found and
// no error line is printed; if only addresses fail, the section stays and one address line is
// gone. The first argument of peerSection is for the address below the peer line, the second for
// the one below veth1's interface row.
INSTANTIATE_TEST_SUITE_P(
    Whole, VisitedNamespaceFault,
    testing::Values(RunCase{"NoFault", vethPair, vethReport(peerSection(true, true)), bothVisited},
                    RunCase{"ListingFailsInEarlierEntry", vethPairWith([](FakeKernel& k) {
                                k.fail(linksOf("amber"), Call::openSocket, EMFILE);
                            }),
                            vethReport(peerSection(true, true)), bothVisited},
                    RunCase{"ListingSilentInEarlierEntry", vethPairWith([](FakeKernel& k) {
                                k.silence(linksOf("amber"), Call::receiveFrom);
                            }),
                            vethReport(peerSection(true, true)), bothVisited},
                    RunCase{"ListingInterruptedWherePeerIs",
                            vethPairWith([](FakeKernel& k) { k.interrupt(linksOf("blue")); }),
                            vethReport(notFoundLine), bothVisited},
                    RunCase{"ListingFailsWherePeerIs", vethPairWith([](FakeKernel& k) {
                                // The listing of the namespace that holds the peer fails, and the
                                // report says "not found" just as it does when there is no peer.
                                k.fail(linksOf("blue"), Call::bindSocket, EADDRINUSE);
                            }),
                            vethReport(notFoundLine), bothVisited},
                    RunCase{"PeerAddressesFail", vethPairWith([](FakeKernel& k) {
                                // Without a number the fault is on the first dump of veth1's
                                // addresses, the one for the peer line. The second dump works, so
                                // the interface row still has its address.
                                k.fail(addressesOf("blue", "veth1"), Call::sendTo, ENOBUFS);
                            }),
                            vethReport(peerSection(false, true)), bothVisited},
                    RunCase{"InterfaceAddressesFail", vethPairWith([](FakeKernel& k) {
                                // The 2 picks the second dump of the same link's addresses, the
                                // one for the interface row. The peer line was printed from the
                                // first dump and keeps its address.
                                k.fail(addressesOf("blue", "veth1", 2), Call::getSocketName, EBADF);
                            }),
                            vethReport(peerSection(true, false)), bothVisited},
                    RunCase{"OpenFailsWherePeerIs",
                            vethPairWith([](FakeKernel& k) { k.failOpen("blue", EACCES); }),
                            vethReport(notFoundLine), bothVisited},
                    RunCase{"EnterFailsInEarlierEntry",
                            vethPairWith([](FakeKernel& k) { k.failSwitchInto("amber", EPERM); }),
                            vethReport(peerSection(true, true)), bothVisited},
                    RunCase{"EnterFailsWherePeerIs",
                            vethPairWith([](FakeKernel& k) { k.failSwitchInto("blue", EPERM); }),
                            vethReport(notFoundLine), bothVisited},
                    RunCase{"CloseOfVisitedHandleFailsIgnored",
                            vethPairWith([](FakeKernel& k) { k.failClose("amber", EIO); }),
                            vethReport(peerSection(true, true)), bothVisited}),
    caseName);

// ---- Descriptors on the success and failure paths. Every run is checked by the fake for a
// descriptor left open, a second socket or visited handle open at once, the directory open when
// an entry is opened and a descriptor without close-on-exec; these rows count what was opened.

struct DescriptorCase {
    std::string name;
    std::function<void(FakeKernel&)> fault;
    int sockets = 0;      // opened (those refused not counted)
    int visited = 0;      // handles of entries of the namespace directory
    int directories = 0;  // listings of the namespace directory
};

// Lets GoogleTest name the row in a failure message instead of printing the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const DescriptorCase& c) {
    return out << c.name;
}

class Descriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptors, EveryOneClosedAndNoneOverlaps) {
    const DescriptorCase& c = GetParam();
    FakeKernel kernel;
    vethPair(kernel);
    c.fault(kernel);
    runWhole(kernel);
    int sockets = 0;
    int visited = 0;
    int directories = 0;
    int ownHandles = 0;
    for (const std::string& entry : kernel.log()) {
        // A refused call makes no descriptor, so it must not be counted. This is why the row with
        // a refused socket expects one fewer than the row whose receive fails.
        if (entry.find(" = -1") != std::string::npos) {
            continue;
        }
        sockets += entry.starts_with("socket = ") ? 1 : 0;
        // The directory may be opened with or without the slash at the end. It has to be
        // recognized before the entries, since with the slash its log line starts just like that
        // of an entry and would be counted as one.
        const bool directory = entry.starts_with("openat /var/run/netns/ = ") ||
                               entry.starts_with("openat /var/run/netns = ");
        directories += directory ? 1 : 0;
        visited += !directory && entry.starts_with("openat /var/run/netns/") ? 1 : 0;
        ownHandles += entry.starts_with("openat /proc/") ? 1 : 0;
    }
    EXPECT_EQ(sockets, c.sockets);
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(directories, c.directories);
    // One handle on the starting namespace serves the whole run; it is not opened again for each
    // visit.
    EXPECT_EQ(ownHandles, 1);
}

// The 8 sockets of a full run are one for the starting links, two for the addresses of lo and
// veth0, one each for the listings of amber and blue, one for the peer's addresses and two for
// blue's interfaces. If blue's listing fails on receive, the run stops at 5; if its socket is
// refused, at 4. Without the privilege to enter, both entries are still opened but only the first
// 3 sockets are. A link listing cut to 8 bytes ends the run before the directory is read.
INSTANTIATE_TEST_SUITE_P(
    Whole, Descriptors,
    testing::Values(
        DescriptorCase{"Success", [](FakeKernel&) {}, 8, 2, 1},
        DescriptorCase{
            "LinkListingFails",
            [](FakeKernel& k) { k.craft(startLinks, [](auto, auto) { return ByteVector(8); }); }, 1,
            0, 0},
        DescriptorCase{
            "AddressDumpFailsAfterSocket",
            [](FakeKernel& k) { k.fail(addressesOf(start, "veth0"), Call::getSocketName, EBADF); },
            8, 2, 1},
        DescriptorCase{"SendTimesOutInEarlierEntry",
                       [](FakeKernel& k) { k.silence(linksOf("amber"), Call::sendTo); }, 8, 2, 1},
        DescriptorCase{"ListingFailsWherePeerIs",
                       [](FakeKernel& k) { k.failReceive(linksOf("blue"), ENOBUFS); }, 5, 2, 1},
        DescriptorCase{"SocketRefusedWherePeerIs",
                       [](FakeKernel& k) { k.fail(linksOf("blue"), Call::openSocket, EMFILE); }, 4,
                       2, 1},
        DescriptorCase{"WithoutPrivilegeToEnter", [](FakeKernel& k) { k.privileged = false; }, 3, 2,
                       1}),
    [](const testing::TestParamInfo<DescriptorCase>& param) { return param.param.name; });

// With standard input closed, the starting namespace's handle is descriptor 0: a handle like any
// other, opened, switched back to after every visit and closed.
TEST(WholeDescriptors, StartingHandleOnDescriptorZero) {
    FakeKernel kernel;
    vethPair(kernel);
    // An open takes the lowest free descriptor, so with standard input closed the first one is 0.
    // Code that took 0 to mean "no handle" would fail to switch back or leave it open.
    kernel.standardInputClosed = true;
    EXPECT_EQ(runWhole(kernel), vethReport(peerSection(true, true)));
    std::vector<std::string> onZero;
    for (const std::string& line : kernel.log()) {
        // Keeps just the lines about the starting handle, in the order they happened: its opening,
        // each switch back and its closing.
        if (line.starts_with("openat /proc/") || line.starts_with("setns (start)") ||
            line == "close 0 = 0") {
            onZero.push_back(line);
        }
    }
    // Two switches back, one after amber and one after blue, and the close after both. Closing the
    // handle any earlier would take away the way back.
    EXPECT_EQ(onZero,
              (std::vector<std::string>{"openat /proc/thread-self/ns/net = 0", "setns (start) = 0",
                                        "setns (start) = 0", "close 0 = 0"}));
}

// ---- A refused switch back to the starting namespace. The thread is stuck in the visited one, so
// the report ends with the line that says so: no further entry, no not-found line, no block's
// empty line and no later link, which would all describe the visited namespace. br0 follows
// veth0 in the starting namespace and is never listed.

struct StuckCase {
    std::string name;
    std::function<void(FakeKernel&)> fault;
    std::string section;  // what the veth section prints before the error line
    std::string stuckIn;
};

std::ostream& operator<<(std::ostream& out, const StuckCase& c) {
    return out << c.name;
}

class SwitchBackFault : public testing::TestWithParam<StuckCase> {};

TEST_P(SwitchBackFault, EndsTheReport) {
    const StuckCase& c = GetParam();
    FakeKernel kernel;
    vethPair(kernel);
    // Added after veth0, so a run that went on would reach it, list its addresses in the wrong
    // namespace and print its line.
    kernel.start.links.push_back(bridgeLink(4, "br0", true, mac(0x20)));
    c.fault(kernel);
    // This run is meant to end with a problem, so the test runs the report and ends the run
    // itself, then compares both the output and the list of problems.
    runReport(kernel);
    kernel.endRun();
    // The error line comes straight after the section and is the last text, with no empty line
    // behind it as a finished block would have.
    EXPECT_EQ(kernel.output(), loopbackBlock +
                                   "veth0  02:00:00:00:00:10 1500 UP\n"
                                   "   192.0.2.1/24\n" +
                                   vethLine + c.section +
                                   "Error returning to the starting namespace: operation not "
                                   "permitted\n");
    // Every descriptor closed, origNS included; only the thread is left where it was.
    EXPECT_EQ(kernel.problems(),
              std::vector<std::string>{"the run ended in namespace " + c.stuckIn});
    // Nothing was asked of the kernel after the refused switch but the close of origNS.
    const auto& log = kernel.log();
    const auto refused = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("setns (start) = -1");
    });
    // It has to stop the test here, because the next check steps one past this entry, which isn't
    // allowed at the end of the log.
    ASSERT_NE(refused, log.end());
    EXPECT_EQ(std::vector<std::string>(refused + 1, log.end()).size(), 2U);  // write, close
}

// The switch back is refused at three moments: after a listing that had no match, after a listing
// that failed, and after the peer was found. In the first two the veth section is still empty. In
// the third it is complete, since the peer and blue's interfaces are printed before the thread
// leaves blue.
INSTANTIATE_TEST_SUITE_P(
    Whole, SwitchBackFault,
    testing::Values(StuckCase{"AfterNamespaceWithoutMatch",
                              [](FakeKernel& k) { k.failSwitchBack("amber", EPERM); }, "", "amber"},
                    StuckCase{"AfterFailedListing",
                              [](FakeKernel& k) {
                                  // Two faults in the same visit: the listing fails first, and the
                                  // way out of amber is then refused as well. The failed listing
                                  // alone would let the search go on to blue; the refused switch
                                  // must end it.
                                  k.fail(linksOf("amber"), Call::openSocket, EMFILE);
                                  k.failSwitchBack("amber", EPERM);
                              },
                              "", "amber"},
                    StuckCase{"AfterPeerFound",
                              [](FakeKernel& k) { k.failSwitchBack("blue", EPERM); },
                              peerSection(true, true), "blue"}),
    [](const testing::TestParamInfo<StuckCase>& param) { return param.param.name; });

// ---- The requests of a run: each dump its own socket and one request, numbered from 1.

TEST(WholeRequests, OneSocketAndOneRequestPerDumpNumberedFromOne) {
    FakeKernel kernel;
    vethPair(kernel);
    runWhole(kernel);
    std::vector<std::string> requests;
    for (const std::string& entry : kernel.log()) {
        if (entry.starts_with("sendto ")) {
            // Cuts off "sendto " and the word after it, so the check doesn't depend on that word.
            // In an entry such as "sendto 4 link 1 = 40" the search from position 7 finds the
            // space at 8, and "link 1 = 40" is left.
            requests.push_back(entry.substr(entry.find(' ', 7) + 1));
        }
    }
    // The numbers run on through the whole run and don't start again for each socket or namespace.
    // In order they are the starting links, the addresses of lo and veth0, the links of amber and
    // of blue, veth1's addresses for the peer line, then those of blue's lo and veth1. An address
    // request is 24 bytes, 16 of header and 8 of ifaddrmsg.
    EXPECT_EQ(requests, (std::vector<std::string>{"link 1 = 40", "address 2 = 24", "address 3 = 24",
                                                  "link 4 = 40", "link 5 = 40", "address 6 = 24",
                                                  "address 7 = 24", "address 8 = 24"}));
    EXPECT_EQ(kernel.count(Call::openSocket), 8U);
    // Twelve closes in all, one for each descriptor opened. A close left out or made twice would
    // change the count.
    EXPECT_EQ(kernel.count(Call::closeFd), 8U + 1 + 2 + 1);  // sockets, directory, entries, own
}

}  // namespace
}  // namespace ifpeer::test
