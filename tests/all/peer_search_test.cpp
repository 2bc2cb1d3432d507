// ifpeer-all's peer search by namespace identity, on the fake kernel: which entry is visited for
// each veth (one switch in and one back, at most), which link there is the peer, and, in worlds
// where ifpeer's index search names the true peer, the same bytes as ifpeer.

#include "all/peer_search.hpp"

#include <linux/net_namespace.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "all/json_run.hpp"
#include "report/run.hpp"
#include "support/fake_kernel.hpp"
#include "support/json_facts.hpp"
#include "support/json_parser.hpp"
#include "support/netlink_messages.hpp"
#include "support/report_blocks.hpp"
#include "whole/whole_run.hpp"

namespace ifpeer::test {
namespace {

const std::string start(FakeKernel::startingName);

// The fake kernel's log lines of the switches, in order.
std::vector<std::string> switches(const FakeKernel& kernel) {
    std::vector<std::string> lines;
    for (const std::string& line : kernel.log()) {
        if (line.starts_with("setns ")) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Runs ifpeer-all's report on kernel; a run must leave no problem but those given.
std::string runIdentity(FakeKernel& kernel, const std::vector<std::string>& problems = {}) {
    runIdentityReport(kernel);
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), problems);
    return kernel.output();
}

// ifpeer-all's JSON document of world (its report without the view) says what its text report
// says with standard output a pipe: the document never depends on the terminal. Both runs leave
// the same problems.
void expectJsonOfWorld(const std::function<void(FakeKernel&)>& world,
                       const std::vector<std::string>& problems = {}) {
    FakeKernel byText;
    world(byText);
    byText.terminal = false;
    const std::string text = runIdentity(byText, problems);

    FakeKernel kernel;
    world(kernel);
    runJsonReport(kernel, nullptr);
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), problems);
    EXPECT_EQ(factsDiffer(kernel.output(), text), "");
}

// Home: lo and v0 (index 2, up, 198.51.100.1/24), whose peer is at index 5 of the namespace with
// id 7. The worlds set only the ids they give.
void home(FakeKernel& kernel) {
    kernel.derivePeerIds = false;
    FakeLink v0 = vethLink(2, "v0", 5, true, mac(1));
    v0.linkNetnsId = 7;
    kernel.start.links = {loopback(false), v0};
    kernel.start.addresses = {inet(2, ipv4(198, 51, 100, 1), 24)};
}

// v0's true peer p0 at index 5, with 192.0.2.2/24.
FakeNamespace peerSpace() {
    return {.links = {loopback(false), vethLink(5, "p0", 2, true)},
            .addresses = {inet(5, ipv4(192, 0, 2, 2), 24)}};
}

// A user's decoy: d0 at v0's peer index with v0's index as its own peer index, and an address.
FakeNamespace decoySpace() {
    return {.links = {vethLink(4, "d1", 5), vethLink(5, "d0", 2, true)},
            .addresses = {inet(5, ipv4(203, 0, 113, 66), 24)}};
}

const std::vector<Listed> peerListing = {{"lo", false, {}}, {"p0", true, {"192.0.2.2/24"}}};

std::string homeReport(const std::string& section) {
    return report({{.name = "lo", .mtu = "65536"},
                   {.name = "v0",
                    .mac = "02:00:00:00:00:01",
                    .up = true,
                    .addresses = {"198.51.100.1/24"},
                    .veth = section}});
}

// The report of home that ends in v0's section: no blank line after it, and no later block.
std::string endedReport(const std::string& section) {
    std::string text = homeReport(section);
    text.pop_back();
    return text;
}

// One visit of entry: in, and back home.
std::vector<std::string> visitOf(const std::string& entry) {
    return {"setns " + entry + " = 0", "setns " + start + " = 0"};
}

// Both ends of v1 (index 3) and v2 (index 4) at home, no id on either.
void localPair(FakeKernel& kernel) {
    kernel.derivePeerIds = false;
    kernel.start.links = {loopback(false), vethLink(3, "v1", 4, false, mac(3)),
                          vethLink(4, "v2", 3, true, mac(4))};
}

std::string localPairReport(const std::string& v1Section, const std::string& v2Section) {
    return report({{.name = "lo", .mtu = "65536"},
                   {.name = "v1", .mac = "02:00:00:00:00:03", .veth = v1Section},
                   {.name = "v2", .mac = "02:00:00:00:00:04", .up = true, .veth = v2Section}});
}

const std::vector<Listed> localPairListing = {
    {"lo", false, {}}, {"v1", false, {}}, {"v2", true, {}}};

struct SearchCase {
    std::string name;
    std::function<void(FakeKernel&)> world;
    std::string expected;
    std::vector<std::string> switches;    // the fake's setns lines, in order
    std::vector<std::string> problems{};  // the fake's, where a row leaves the thread away
};

std::ostream& operator<<(std::ostream& out, const SearchCase& c) {
    return out << c.name;
}

const std::vector<SearchCase> searchCases = {
    {"DecoyInAnEarlierNamespace",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["a"] = decoySpace();
         kernel.namespaces["b"] = peerSpace();
         kernel.start.ids = {{"a", 3}, {"b", 7}};
     },
     homeReport(foundSection("b", "p0", peerListing)), visitOf("b")},
    {"DecoyInALaterNamespace",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["a"] = peerSpace();
         kernel.namespaces["z"] = decoySpace();
         kernel.start.ids = {{"a", 7}, {"z", 3}};
     },
     homeReport(foundSection("a", "p0", peerListing)), visitOf("a")},
    {"DecoyOfTheSamePeerIndexInThePeersNamespace",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["b"] = {
             .links = {loopback(false), vethLink(6, "q0", 2), vethLink(5, "p0", 2, true)},
             .addresses = {inet(5, ipv4(192, 0, 2, 2), 24)}};
         kernel.start.ids = {{"b", 7}};
     },
     homeReport(foundSection(
         "b", "p0", {{"lo", false, {}}, {"q0", false, {}}, {"p0", true, {"192.0.2.2/24"}}})),
     visitOf("b")},
    {"LinkAtThePeerIndexWhosePeerIsAnother",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["b"] = {.links = {loopback(false), vethLink(5, "p0", 9, true)}};
         kernel.start.ids = {{"b", 7}};
     },
     homeReport(notFound), visitOf("b")},
    {"LinkAtThePeerIndexNotAVeth",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["b"] = {
             .links = {loopback(false),
                       {.index = 5, .name = "m0", .kind = "macvlan", .peerIndex = 2}}};
         kernel.start.ids = {{"b", 7}};
     },
     homeReport(notFound), visitOf("b")},
    {"NamespaceNamedTwiceFirstInByteOrder",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["m"] = peerSpace();
         kernel.entries["c"] = {.kind = FakeEntry::Kind::symlink, .target = "m"};
         kernel.entries["x"] = {.kind = FakeEntry::Kind::symlink, .target = "m"};
         kernel.start.ids = {{"m", 7}};
     },
     homeReport(foundSection("c", "p0", peerListing)), visitOf("c")},
    {"LocalPairWithSelfEntry",
     [](FakeKernel& kernel) {
         localPair(kernel);
         kernel.entries["self"] = {.kind = FakeEntry::Kind::startingNamespace};
         // ifpeer's search would take a's pair, which sorts first.
         kernel.namespaces["a"] = {.links = {vethLink(3, "w1", 4), vethLink(4, "w2", 3)}};
         kernel.start.ids = {{"a", 1}};
     },
     localPairReport(foundSection("self", "v2", localPairListing),
                     foundSection("self", "v1", localPairListing)),
     {"setns self = 0", "setns " + start + " = 0", "setns self = 0", "setns " + start + " = 0"}},
    {"LocalPairWithoutSelfEntry",
     [](FakeKernel& kernel) {
         localPair(kernel);
         kernel.namespaces["a"] = {.links = {vethLink(3, "w1", 4), vethLink(4, "w2", 3)}};
         kernel.start.ids = {{"a", 1}};
     },
     localPairReport(notFound, notFound),
     {}},
    {"PeersNamespaceWithoutEntry",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["a"] = decoySpace();
         kernel.start.ids = {{"a", 8}};
     },
     homeReport(notFound),
     {}},
    {"IdNotAssignedIsNoId",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.start.links[1].linkNetnsId = 0;
         kernel.namespaces["a"] = decoySpace();
         kernel.namespaces["b"] = peerSpace();
         kernel.start.ids = {{"b", 0}};
     },
     homeReport(foundSection("b", "p0", peerListing)), visitOf("b")},
    {"IdQuestionFailsForTheFirstName",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["m"] = peerSpace();
         kernel.entries["c"] = {.kind = FakeEntry::Kind::symlink, .target = "m"};
         kernel.start.ids = {{"m", 7}};
         kernel.failNamespaceId("c", EPERM);
     },
     homeReport(foundSection("m", "p0", peerListing)), visitOf("m")},
    {"IdQuestionFailsForTheOnlyName",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["b"] = peerSpace();
         kernel.start.ids = {{"b", 7}};
         kernel.failNamespaceId("b", EINVAL);
     },
     homeReport(notFound),
     {}},
    {"LateReplyOnlyFailsItsOwnQuestion",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["m"] = peerSpace();
         kernel.entries["c"] = {.kind = FakeEntry::Kind::symlink, .target = "m"};
         kernel.start.ids = {{"m", 7}};
         // c's question is answered first by a stray reply; its own stays queued on the socket.
         kernel.craft(namespaceIdsOf(start), [](std::uint32_t sequence, std::uint32_t portId) {
             return message(RTM_NEWNSID, 0, sequence + 1, portId,
                            namespaceIdPayload({u32Attribute(NETNSA_NSID, 7)}));
         });
     },
     homeReport(foundSection("m", "p0", peerListing)), visitOf("m")},
    {"EntryThatDoesNotOpenIsLeftOut",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["m"] = peerSpace();
         kernel.entries["c"] = {.kind = FakeEntry::Kind::symlink, .target = "m"};
         kernel.start.ids = {{"m", 7}};
         kernel.failOpen("c", EACCES);
     },
     homeReport(foundSection("m", "p0", peerListing)), visitOf("m")},
    {"SwitchIntoFails",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.namespaces["b"] = peerSpace();
         kernel.start.ids = {{"b", 7}};
         kernel.failSwitchInto("b", EPERM);
     },
     homeReport(notFound),
     {"setns b = -1 EPERM"}},
    {"SwitchBackFailsAndEndsTheReport",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.start.links.push_back(bridgeLink(3, "br0"));  // never printed
         kernel.namespaces["b"] = peerSpace();
         kernel.start.ids = {{"b", 7}};
         kernel.failSwitchBack("b", EPERM);
     },
     endedReport(foundSection("b", "p0", peerListing) +
                 "Error returning to the starting namespace: operation not permitted\n"),
     {"setns b = 0", "setns " + start + " = -1 EPERM"},
     {"the run ended in namespace b"}},
    {"DirectoryMissing",
     [](FakeKernel& kernel) {
         home(kernel);
         kernel.directory = FakeKernel::Directory::missing;
     },
     homeReport(unscannable),
     {}},
};

class IdentitySearchRows : public testing::TestWithParam<SearchCase> {};

TEST_P(IdentitySearchRows, VisitsOnlyTheEntryNamingThePeersNamespace) {
    const SearchCase& c = GetParam();
    FakeKernel kernel;
    c.world(kernel);
    EXPECT_EQ(runIdentity(kernel, c.problems), c.expected);
    EXPECT_EQ(switches(kernel), c.switches);
}

TEST_P(IdentitySearchRows, JsonSaysWhatTheTextSays) {
    expectJsonOfWorld(GetParam().world, GetParam().problems);
}

std::string searchCaseName(const testing::TestParamInfo<SearchCase>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Search, IdentitySearchRows, testing::ValuesIn(searchCases),
                         searchCaseName);

// ---- Worlds where ifpeer's index search names the true peer: the same bytes, one visit per veth
// with a peer found. The fake derives the ids a kernel would send.

struct SameCase {
    std::string name;
    std::function<void(FakeKernel&)> world;
    std::size_t visits;  // veths whose peer is found: one switch in and one back each
};

std::ostream& operator<<(std::ostream& out, const SameCase& c) {
    return out << c.name;
}

// Three veths into three namespaces, the last one's peer in a namespace named twice, and a
// bridge between them; every namespace holds a pair of its own at other indices.
void threeNamespaces(FakeKernel& kernel) {
    kernel.start.links = {loopback(true), vethLink(2, "v0", 2, true, mac(1)),
                          bridgeLink(3, "br0", true, mac(3)), vethLink(4, "v1", 3, false, mac(4)),
                          vethLink(5, "v2", 7, true, mac(5))};
    kernel.start.addresses = {inet(1, ipv4(127, 0, 0, 1), 8), inet(3, ipv4(203, 0, 113, 1), 24)};
    kernel.namespaces["blue"] = {
        .links = {loopback(true), vethLink(2, "eth0", 2, true), vethLink(8, "x0", 9),
                  vethLink(9, "x1", 8)},
        .addresses = {inet(1, ipv4(127, 0, 0, 1), 8), inet(2, ipv4(192, 0, 2, 10), 24)}};
    kernel.namespaces["green"] = {.links = {loopback(false), vethLink(3, "eth0", 4)},
                                  .addresses = {inet(3, ipv4(192, 0, 2, 20), 24)}};
    kernel.namespaces["red"] = {
        .links = {loopback(false), vethLink(7, "eth1", 5, true)},
        .addresses = {inet(7, ipv4(198, 51, 100, 30), 24), inet(7, ipv4(198, 51, 100, 31), 24)}};
    kernel.entries["zz-red"] = {.kind = FakeEntry::Kind::symlink, .target = "red"};
}

const std::vector<SameCase> sameCases = {
    {"ThreeNamespaces", threeNamespaces, 3},
    {"PeerAfterOddEntries",
     [](FakeKernel& kernel) {
         threeNamespaces(kernel);
         kernel.entries["a-file"] = {.kind = FakeEntry::Kind::regularFile};
         kernel.entries["b-fifo"] = {.kind = FakeEntry::Kind::fifo};
         kernel.entries["c-dangling"] = {.kind = FakeEntry::Kind::symlink, .target = "none"};
     },
     3},
    {"LocalPairAndSelfEntry",
     [](FakeKernel& kernel) {
         localPair(kernel);
         kernel.derivePeerIds = true;
         kernel.entries["self"] = {.kind = FakeEntry::Kind::startingNamespace};
         kernel.namespaces["other"] = peerSpace();
     },
     2},
    {"PeerGoneAndNoVeth",
     [](FakeKernel& kernel) {
         kernel.start.links = {loopback(true), vethLink(2, "v0", 5), bridgeLink(3, "br0")};
         kernel.namespaces["a"] = {.links = {loopback(false), bridgeLink(5, "b5")}};
     },
     0},
    {"NoVethAtAll",
     [](FakeKernel& kernel) {
         kernel.start.links = {loopback(true), bridgeLink(3, "br0")};
         kernel.namespaces["a"] = peerSpace();
     },
     0},
    {"DirectoryMissing",
     [](FakeKernel& kernel) {
         threeNamespaces(kernel);
         kernel.directory = FakeKernel::Directory::missing;
     },
     0},
    {"NamesWithTerminalControls",
     [](FakeKernel& kernel) {
         threeNamespaces(kernel);
         kernel.terminal = true;
         kernel.namespaces["blue\x1b[31m"] = kernel.namespaces["blue"];
         kernel.namespaces.erase("blue");
     },
     3},
};

class SameAsIfpeer : public testing::TestWithParam<SameCase> {};

TEST_P(SameAsIfpeer, BytesOfIfpeerOneVisitPerPeer) {
    const SameCase& c = GetParam();
    FakeKernel byIndex;
    c.world(byIndex);
    const std::string expected = runWhole(byIndex);

    FakeKernel kernel;
    c.world(kernel);
    EXPECT_EQ(runIdentity(kernel), expected);
    const std::vector<std::string> made = switches(kernel);
    EXPECT_EQ(made.size(), 2 * c.visits) << testing::PrintToString(made);
    for (std::size_t i = 1; i < made.size(); i += 2) {
        EXPECT_EQ(made[i], "setns " + start + " = 0");
    }
}

TEST_P(SameAsIfpeer, JsonSaysWhatTheTextSays) {
    expectJsonOfWorld(GetParam().world);
}

// The document gives every entry's id, even where no veth section asked for them.
TEST(IdentitySearchEntries, JsonGivesEachEntrysIdWithoutAVeth) {
    FakeKernel kernel;
    kernel.start.links = {loopback(true), bridgeLink(3, "br0")};
    kernel.namespaces["a"] = peerSpace();
    kernel.namespaces["b"] = decoySpace();
    kernel.start.ids = {{"b", 4}};
    runJsonReport(kernel, nullptr);
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), std::vector<std::string>{});
    const auto document = parseJson(kernel.output());
    ASSERT_TRUE(document) << document.error();
    const std::vector<JsonValue>& entries = (*document)["namespaces"].items;
    ASSERT_EQ(namespaceNames(*document), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(entries[0]["nsid"].isNull());
    EXPECT_EQ(entries[1]["nsid"].integer(), 4);
    EXPECT_EQ(entries[1]["source"].text, "named");
}

std::string sameCaseName(const testing::TestParamInfo<SameCase>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Search, SameAsIfpeer, testing::ValuesIn(sameCases), sameCaseName);

// The ids are asked once per entry that opens, on one socket, and kept for the JSON form: the
// starting namespace's id of each entry, and which entry is the starting namespace.
TEST(IdentitySearchEntries, EachEntrysIdOnOneSocket) {
    FakeKernel kernel;
    threeNamespaces(kernel);
    kernel.derivePeerIds = false;
    kernel.start.links[1].linkNetnsId = 0;
    kernel.start.links[3].linkNetnsId = 4;
    kernel.start.links[4].linkNetnsId = 2;
    kernel.start.ids = {{"blue", 0}, {"red", 2}};
    kernel.entries["home"] = {.kind = FakeEntry::Kind::startingNamespace};
    kernel.failNamespaceId("zz-red", EPERM);

    IdentitySearch search;
    runReport(kernel, search);
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), std::vector<std::string>{});

    std::vector<std::string> seen;
    for (const EntryIdentity& entry : search.entries()) {
        std::string id = "none";
        if (!entry.namespaceId) {
            id = "fails: " + entry.namespaceId.error();
        } else if (const std::optional<std::int32_t>& number = *entry.namespaceId) {
            id = std::to_string(*number);
        }
        seen.push_back(entry.name + " " + id + (entry.namesStart ? " start" : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"blue 0", "green none", "home none start", "red 2",
                                              "zz-red fails: operation not permitted"}));
    // The sockets: the link listing, an address dump per block, one for every question, and
    // two dumps in each of the two namespaces visited (id 4 names no entry).
    EXPECT_EQ(kernel.count(Call::openSocket), 1U + 5U + 1U + 2U * 2U);
}

}  // namespace
}  // namespace ifpeer::test
