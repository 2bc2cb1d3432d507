// The interface blocks of whole runs on the fake kernel: the link line from the link dump's
// bytes, the address lines from the address dump's, the styles at each colour level, and how
// the report goes to standard output.

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "whole_run.hpp"

namespace ifpeer::test {
namespace {

// ---- The link line ----------------------------------------------------------------------------

class LinkLine : public testing::TestWithParam<RunCase> {};

// One body serves the whole table: a row carries the world to build and the exact text the run
// must print, so a new case is a new row and no new code.
TEST_P(LinkLine, PrintsExactReport) {
    expectCase(GetParam());
}

// A world of one link of the starting namespace, no addresses.
std::function<void(FakeKernel&)> oneLink(FakeLink link) {
    // The closure owns the link and is const, so each call copies the link into the kernel instead
    // of moving it out. The same row can therefore build its world more than once.
    return [link = std::move(link)](FakeKernel& kernel) { kernel.start.links = {link}; };
}

// Expected text for the hardware address whose bytes count from 0 to 19, "00:01:02" up to
// "11:12:13". It is worked out apart from the code under test, so a formatting error there can't
// repeat itself here.
std::string twentyBytes() {
    std::string text;
    for (int i = 0; i < 20; ++i) {
        // The colon goes before each byte but the first, so the text neither starts nor ends with
        // one.
        if (i != 0) {
            text += ':';
        }
        // The high digit is right only for values below 32, which covers the 20 bytes used. Byte
        // 18 gives '1' here and then 18 % 16 = 2, so "12".
        text += i < 16 ? '0' : '1';
        text += "0123456789abcdef"[i % 16];
    }
    return text;
}

// The runs of spaces are part of what is checked. The name is followed by a space, and the
// hardware address and the MTU each bring one of their own in front. With an address that makes
// two spaces after the name; with none, its empty text still leaves its space, so "tun0" and "68"
// stand three apart. Rows that set no MTU expect 1500, and rows that set no flags expect DOWN.
INSTANTIATE_TEST_SUITE_P(
    Whole, LinkLine,
    testing::Values(
        RunCase{"NoHardwareAddressAtAll",
                oneLink({.index = 7, .name = "tun0", .mtu = 68, .flags = IFF_UP}),
                "tun0   68 UP\n\n"},
        RunCase{"SixBytes",
                oneLink({.index = 2,
                         .name = "eth0",
                         .hardwareAddress = bytesOf({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}),
                         .flags = IFF_UP}),
                "eth0  52:54:00:12:34:56 1500 UP\n\n"},
        RunCase{"FourBytes",
                oneLink({.index = 2,
                         .name = "ip6gre0",
                         .hardwareAddress = bytesOf({0x0a, 0xff, 0x00, 0x10}),
                         .mtu = 1448}),
                "ip6gre0  0a:ff:00:10 1448 DOWN\n\n"},
        RunCase{"TwentyBytes",
                oneLink({.index = 2,
                         .name = "ib0",
                         .hardwareAddress = bytesOf({0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                     10, 11, 12, 13, 14, 15, 16, 17, 18, 19}),
                         .mtu = 2044}),
                "ib0  " + twentyBytes() + " 2044 DOWN\n\n"},
        RunCase{"MtuZero", oneLink({.index = 2, .name = "d0", .mtu = 0}), "d0   0 DOWN\n\n"},
        RunCase{"MtuLargestUnsigned", oneLink({.index = 2, .name = "d0", .mtu = 4294967295U}),
                "d0   4294967295 DOWN\n\n"},
        RunCase{"RunningWithoutIffUpIsDown",
                oneLink({.index = 2, .name = "d0", .flags = IFF_RUNNING | IFF_BROADCAST}),
                "d0   1500 DOWN\n\n"},
        RunCase{"IffUpWithoutCarrierIsUp", oneLink({.index = 2, .name = "d0", .flags = IFF_UP}),
                "d0   1500 UP\n\n"},
        // An empty string attribute is an empty text, and the
        // run goes on to the next link.
        RunCase{"EmptyNameAttribute",
                [](FakeKernel& kernel) {
                    // The first link has both a name and an extra, empty IFLA_IFNAME attribute.
                    // The expected line starts with the three spaces that follow an empty name, so
                    // "d0" must not show up.
                    kernel.start.links = {
                        {.index = 2, .name = "d0", .moreAttributes = attribute(IFLA_IFNAME, {})},
                        bridgeLink(3, "br3")};
                },
                "   1500 DOWN\n\nbr3   1500 DOWN\n\n"},
        RunCase{"EmptyListingPrintsNothing", [](FakeKernel&) {}, ""},
        RunCase{"KernelOrderKeptOneEmptyLineEach",
                [](FakeKernel& kernel) {
                    // The indexes run 5, 1, 3 so that any sorting would show: by index lo would
                    // come first, and by name br3 would. Only the order of the listing gives br5,
                    // lo, br3.
                    kernel.start.links = {bridgeLink(5, "br5", true), loopback(false),
                                          bridgeLink(3, "br3")};
                },
                "br5   1500 UP\n\nlo   65536 DOWN\n\nbr3   1500 "
                "DOWN\n\n"},
        // Only the exact kind gets the veth section; the directory
        // is empty.
        RunCase{"OnlyKindVethGetsTheSection",
                [](FakeKernel& kernel) {
                    // Four near misses come before the real kind: another case, a longer word, a
                    // shorter one and an empty one. A comparison that ignored case or looked only
                    // at a prefix would give one of them the veth section.
                    for (const char* kind : {"Veth", "veth0", "vet", "", "veth"}) {
                        // The index is worked out before the link is added, so the five links get
                        // 2, 3, 4, 5 and 6, distinct and clear of loopback's 1.
                        kernel.start.links.push_back(
                            {.index = static_cast<std::int32_t>(kernel.start.links.size() + 2),
                             .name = std::string("k") + kind,
                             .kind = kind});
                    }
                },
                "kVeth   1500 DOWN\n\nkveth0   1500 DOWN\n\nkvet  "
                " 1500 DOWN\n\n"
                "k   1500 DOWN\n\nkveth   1500 DOWN\n" +
                    notFound + "\n"}),
    caseName);

// ---- The address lines ------------------------------------------------------------------------

class AddressLines : public testing::TestWithParam<RunCase> {};

TEST_P(AddressLines, PrintsExactReport) {
    expectCase(GetParam());
}

// The starting namespace holds lo (index 1) and br0 (index 2); addresses are the row's.
std::function<void(FakeKernel&)> withAddresses(std::vector<FakeAddress> addresses) {
    // The list is kept in the closure and copied into the kernel at each call, so one row can
    // build more than one kernel.
    return [addresses = std::move(addresses)](FakeKernel& kernel) {
        // br0 is given a fixed hardware address because withBridgeLines spells it out as
        // 02:00:00:00:00:01. Changing one means changing the other.
        kernel.start.links = {loopback(), bridgeLink(2, "br0", true, mac(1))};
        kernel.start.addresses = addresses;
    };
}

// The report of that world, given br0's address lines.
std::string withBridgeLines(const std::vector<std::string>& lines) {
    // lo is expected without address lines here, so this suits only rows that give addresses to
    // br0 alone. Rows that also give lo an address write out the full report with loopbackBlock().
    return report({{.name = "lo", .mtu = "65536", .up = true},
                   {.name = "br0", .mac = "02:00:00:00:00:01", .up = true, .addresses = lines}});
}

const FakeAddress withPeer{.linkIndex = 2,
                           .prefixLength = 24,
                           .local = ipv4(203, 0, 113, 1),
                           .address = ipv4(203, 0, 113, 2)};

INSTANTIATE_TEST_SUITE_P(
    Whole, AddressLines,
    testing::
        Values(RunCase{"OnlyTheLinksOwn",
                       withAddresses({inet(1, ipv4(127, 0, 0, 1), 8),
                                      inet(2, ipv4(192, 0, 2, 1), 24),
                                      inet(3, ipv4(198, 51, 100, 1), 24)}),
                       report({loopbackBlock(),
                               {.name = "br0",
                                .mac = "02:00:00:00:00:01",
                                .up = true,
                                .addresses = {"192.0.2.1/24"}}})},
               RunCase{"SeveralInTheKernelsOrder",
                       withAddresses({inet(2, ipv4(198, 51, 100, 7), 25),
                                      inet(2, ipv4(192, 0, 2, 9), 24)}),
                       withBridgeLines({"198.51.100.7/25", "192.0.2.9/24"})},
               RunCase{"PeerAddressShowsLocalAsHost", withAddresses({withPeer}),
                       withBridgeLines({"203.0.113.1/32"})},
               RunCase{"NeitherIsNil", withAddresses({{.linkIndex = 2, .prefixLength = 24}}),
                       withBridgeLines({"<nil>"})},
               RunCase{"ShownAsStoredNotTheNetwork",
                       withAddresses({inet(2, ipv4(203, 0, 113, 77), 8)}),
                       withBridgeLines({"203.0.113.77/8"})},
               RunCase{
                   "PrefixesZeroAndThirtyTwo",
                   withAddresses({inet(2, ipv4(192, 0, 2, 1), 0), inet(2, ipv4(192, 0, 2, 2), 32)}),
                   withBridgeLines({"192.0.2.1/0", "192.0.2.2/32"})},
               RunCase{"PrefixAboveThirtyTwoIsNil",
                       withAddresses(
                           {inet(2, ipv4(192, 0, 2, 1), 33), inet(2, ipv4(192, 0, 2, 2), 255)}),
                       withBridgeLines({"<nil>", "<nil>"})},
               RunCase{"AddressNotFourBytesIsNil", withAddresses({inet(2, ByteVector(16), 64)}),
                       withBridgeLines({"<nil>"})},
               RunCase{
                   "SplitOverManyDatagrams",
                   [](FakeKernel& kernel) {
                       // withAddresses returns a function, which is called at once on this kernel.
                       // The datagram limit is set afterwards, on the finished world, and the
                       // lines must be the same as if all messages had come together.
                       withAddresses({inet(1, ipv4(127, 0, 0, 1), 8),
                                      inet(2, ipv4(192, 0, 2, 1), 24),
                                      inet(2, ipv4(192, 0, 2, 2), 24)})(kernel);
                       kernel.datagramLimit = 1;  // one message a datagram
                   },
                   report({loopbackBlock(),
                           {.name = "br0",
                            .mac = "02:00:00:00:00:01",
                            .up = true,
                            .addresses = {"192.0.2.1/24", "192.0.2.2/24"}}})}),
    caseName);

// ---- Colour -----------------------------------------------------------------------------------

// Every styled piece of the report: lo, v0 whose peer p0 is in blue, and v1 whose peer is
// nowhere.
void colourWorld(FakeKernel& kernel) {
    // A veth and its peer name each other by index: v0 is 2 and points at 5, while p0 in blue is 5
    // and points at 2. v1 points at 9, an index no link here has, so its section ends in the
    // not-found line.
    kernel.start.links = {loopback(), vethLink(2, "v0", 5, true, mac(1)), vethLink(3, "v1", 9)};
    kernel.start.addresses = {inet(1, ipv4(127, 0, 0, 1), 8), inet(2, ipv4(192, 0, 2, 1), 24)};
    // blue's lo is down and p0 is up, so the rows of blue's interfaces show both states.
    kernel.namespaces["blue"] = {.links = {loopback(false), vethLink(5, "p0", 2, true)},
                                 .addresses = {inet(5, ipv4(192, 0, 2, 2), 24)}};
}

// The expected report of colourWorld, with each styled piece painted from the given palette. The
// output tests call it with noColor, so a change of layout here has to be matched in
// colourWorldWrites as well.
std::string colourReport(const Palette& p) {
    const auto linkLine = [&](const std::string& name, const std::string& hw,
                              const std::string& mtu, bool up) {
        // The space after the name is outside any style, while the spaces before the hardware
        // address and the MTU are inside theirs. For lo the address is empty, so the painted piece
        // is a single space.
        return paint(p.header, name) + " " + paint(p.addr, " " + hw) + paint(p.addr, " " + mtu) +
               " " + (up ? paint(p.up, "UP") : paint(p.down, "DOWN")) + "\n";
    };
    const auto state = [&](bool up) { return up ? paint(p.up, "UP") : paint(p.down, "DOWN"); };
    // The indent stays unstyled. It is 3 for a link's own addresses, 6 for those below the peer
    // line and 8 for those below a row of the namespace's interfaces.
    const auto ip = [&](std::size_t indent, const std::string& text) {
        return std::string(indent, ' ') + paint(p.ip, text) + "\n";
    };
    const auto info = [&](const std::string& text) { return "   " + paint(p.info, text); };
    // The three escaped bytes are the UTF-8 form of an em dash, spelled out so that the text
    // doesn't depend on the encoding of the source.
    const std::string notFoundText = "Peer not found \xe2\x80\x94 may be deleted or hidden";
    // p0's address is expected twice, once under the peer line at indent 6 and once under its
    // interface row at indent 8. The names "blue" and "p0" on the peer line are plain text; as an
    // interface row, p0 has the header style.
    return linkLine("lo", "", "65536", true) + ip(3, "127.0.0.1/8") + "\n" +
           linkLine("v0", "02:00:00:00:00:01", "1500", true) + ip(3, "192.0.2.1/24") +
           info("Veth interface") + "\n" + info("Peer in namespace:") + " blue as p0\n" +
           ip(6, "192.0.2.2/24") + info("Interfaces in namespace:") + " blue\n" + "     " +
           paint(p.header, "lo") + " " + state(false) + "\n" + "     " + paint(p.header, "p0") +
           " " + state(true) + "\n" + ip(8, "192.0.2.2/24") + "\n" +
           linkLine("v1", "", "1500", false) + info("Veth interface") + "\n" + info(notFoundText) +
           "\n\n";
}

TEST(WholeColour, EveryStyleAtEveryLevelDecidedOnce) {
    struct Case {
        const char* what;
        bool terminal;
        std::map<std::string, std::string> environment;
        const Palette& expected;
        std::size_t terminalRequests;  // the level is decided once: one request at most
    };
    // The rows differ in as little as possible. TERM=xterm gives 16 colours, COLORTERM=truecolor
    // lifts the same terminal to the 256-colour palette, and an unknown COLORTERM word leaves it
    // at 16. In the last four rows the environment alone settles the level, so no request to the
    // terminal is allowed even though there is one.
    const std::vector<Case> cases = {
        {"a pipe", false, {}, noColor, 1},
        {"a pipe, forced", false, {{"CLICOLOR_FORCE", "1"}}, basic16, 1},
        {"a terminal without TERM", true, {}, noColor, 1},
        {"a 16-colour terminal", true, {{"TERM", "xterm"}}, basic16, 1},
        {"a 256-colour terminal", true, {{"TERM", "xterm-256color"}}, palette256, 1},
        {"a 24-bit terminal", true, {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, palette256, 1},
        {"a COLORTERM word that is not one of the known",
         true,
         {{"TERM", "xterm"}, {"COLORTERM", "z"}},
         basic16,
         1},
        // Decided before the terminal is asked.
        {"NO_COLOR", true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, noColor, 0},
        {"CLICOLOR=0", true, {{"TERM", "xterm-256color"}, {"CLICOLOR", "0"}}, noColor, 0},
        {"CI", true, {{"TERM", "xterm-256color"}, {"CI", "true"}}, noColor, 0},
        {"CI, forced", true, {{"CI", "1"}, {"CLICOLOR_FORCE", "1"}}, basic16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new kernel for each row, so the request count and the log hold this run only.
        FakeKernel kernel;
        colourWorld(kernel);
        kernel.terminal = c.terminal;
        kernel.environment = c.environment;
        EXPECT_EQ(runWhole(kernel), colourReport(c.expected));
        EXPECT_EQ(kernel.count(Call::terminalAttributes), c.terminalRequests);
        // No later than the first styled piece.
        const auto& log = kernel.log();
        // The positions of the first terminal request and the first write in the log stand for
        // their order in time.
        const auto request = std::find_if(log.begin(), log.end(), [](const std::string& entry) {
            return entry.starts_with("tcgets");
        });
        const auto write = std::find_if(log.begin(), log.end(), [](const std::string& entry) {
            return entry.starts_with("write");
        });
        // Rows that expect no request find none, and the search then returns the end of the log.
        // Without this guard the end would be compared with the first write and the row would
        // fail.
        if (request != log.end()) {
            EXPECT_LT(request - log.begin(), write - log.begin());
        }
    }
}

// ---- The terminal question: asked at most once a run, when the colour level or the first name
// that needs escaping wants the answer, whichever comes first.

// ---- Standard output --------------------------------------------------------------------------

// The writes of a run of colourWorld, styles off: every print one write, made when complete.
const std::vector<std::string> colourWorldWrites = {
    "lo ",
    " ",
    " 65536",
    " UP\n",
    "   127.0.0.1/8\n",
    "\n",
    "v0 ",
    " 02:00:00:00:00:01",
    " 1500",
    " UP\n",
    "   192.0.2.1/24\n",
    "   Veth interface\n",
    "   Peer in namespace: blue as p0\n",
    "      192.0.2.2/24\n",
    "   Interfaces in namespace: blue\n",
    "     lo DOWN\n",
    "     p0 UP\n",
    "        192.0.2.2/24\n",
    "\n",
    "v1 ",
    " ",
    " 1500",
    " DOWN\n",
    "   Veth interface\n",
    "   Peer not found \xe2\x80\x94 may be deleted or hidden\n",
    "\n",
};

TEST(WholeOutput, EveryPrintIsOneWrite) {
    FakeKernel kernel;
    colourWorld(kernel);
    runWhole(kernel);
    // The comparison covers where the output is cut as well as its bytes: joining two pieces into
    // one write would leave the text the same but fail here.
    EXPECT_EQ(kernel.writes(), colourWorldWrites);
}

TEST(WholeOutput, ShortWritesAreFinished) {
    // With limits of 1 and 2 the three bytes of the em dash can't go out in one write, so the rest
    // must be picked up in the middle of a character. Only the joined text is compared, as the
    // number of writes depends on the limit.
    for (const std::size_t limit : {1U, 2U, 7U}) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " bytes a write");
        FakeKernel kernel;
        colourWorld(kernel);
        kernel.writeLimit = limit;
        EXPECT_EQ(runWhole(kernel), colourReport(noColor));
    }
}

// A non-blocking pipe of 16 bytes, read 16 bytes every 5 ms: every piece waits its turn and the
// reader gets the whole report.
TEST(WholeOutput, SlowNonBlockingReaderGetsEveryByte) {
    FakeKernel kernel;
    colourWorld(kernel);
    kernel.outputNonBlocking = true;
    // Some pieces are longer than the whole pipe, such as "   Veth interface" with its newline at
    // 18 bytes, so they can't be in it all at once.
    kernel.pipeCapacity = 16;
    kernel.readerStartMs = 5;
    kernel.readerEveryMs = 5;
    kernel.readerBytes = 16;
    const std::string expected = colourReport(noColor);
    EXPECT_EQ(runWhole(kernel), expected);
    // A lower bound on the waiting: the pipe takes the first 16 bytes at once, and each further 16
    // need another read, 5 ms apart. A report of 400 bytes would need at least 400 / 16 - 1 = 24
    // reads, so 120 ms. The report is far longer than 16 bytes, so the unsigned subtraction
    // doesn't wrap.
    EXPECT_GE(kernel.waitedMs(), static_cast<std::int64_t>(expected.size() / 16 - 1) * 5);
}

TEST(WholeOutput, InterruptedWriteIsMadeAgain) {
    FakeKernel kernel;
    colourWorld(kernel);
    kernel.failWrite("   Peer in namespace:", EINTR);
    EXPECT_EQ(runWhole(kernel), colourReport(noColor));
    // The failed attempt is recorded along with the repeated one, so one interruption gives
    // exactly one entry more than an undisturbed run.
    EXPECT_EQ(kernel.writes().size(), colourWorldWrites.size() + 1);
}

TEST(WholeOutput, FailedWritesAreIgnoredAndTheRunGoesOn) {
    for (const int error : {EBADF, ENOSPC, EPIPE}) {
        SCOPED_TRACE(strerrorname_np(error));
        FakeKernel kernel;
        colourWorld(kernel);
        kernel.writeError = error;
        // Nothing reaches the reader, yet the recorded attempts must match the normal list: each
        // piece is tried once, none is repeated and none is left out after the first error.
        EXPECT_EQ(runWhole(kernel), "");
        EXPECT_EQ(kernel.writes(), colourWorldWrites);
    }
}

}  // namespace
}  // namespace ifpeer::test
