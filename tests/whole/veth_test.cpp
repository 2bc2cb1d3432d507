// The veth peer search of whole runs on the fake kernel: which entries of the namespace
// directory are tried and in which order, which link is the peer, and what the section says.

#include <dirent.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "whole_run.hpp"

namespace ifpeer::test {
namespace {

// Each case pairs a world, a function that fills a FakeKernel with links, addresses and namespace
// entries, with the exact report expected from running the program in it. The small world builders
// have matching report builders, so a change to one side needs the same change on the other. Most
// cases also list the entries visited, which pins the order of the search and the point where it
// stops, and a few compare chosen calls from the kernel's log. Later tests hand over raw directory
// bytes, try sort orders in both reading directions, and check the call sequence of one search.
class VethSearch : public testing::TestWithParam<RunCase> {};

TEST_P(VethSearch, PrintsExactReport) {
    // The body has no checks of its own, so a new situation is added as a RunCase in the
    // instantiation below and not as code here.
    expectCase(GetParam());
}

// The starting namespace: lo and v0 (index 2, up, 198.51.100.1/24), whose peer p0 has index 5.
void home(FakeKernel& kernel) {
    // The search works from v0's own index: a veth elsewhere is the peer when its peer-link index
    // is 2. The 5 given here is not what selects it, as the look-alike case shows. The hardware
    // address ends in 01 although the index is 2, and homeReport spells out that same address.
    kernel.start.links = {loopback(false), vethLink(2, "v0", 5, true, mac(1))};
    kernel.start.addresses = {inet(2, ipv4(198, 51, 100, 1), 24)};
}

// The namespace of v0's peer: lo down, p0 up with 192.0.2.2/24.
FakeNamespace peerNamespace() {
    // p0's peer index of 2 is what ties it to v0 in home. Changing v0's index there without
    // changing it here would turn the found sections into not-found ones.
    return {.links = {loopback(false), vethLink(5, "p0", 2, true)},
            .addresses = {inet(5, ipv4(192, 0, 2, 2), 24)}};
}

// Mirrors peerNamespace link by link in dump order, because a found section lists the whole
// namespace and not just the peer. lo appears with no addresses since none is set for it there.
const std::vector<Listed> peerListing = {{"lo", false, {}}, {"p0", true, {"192.0.2.2/24"}}};

// The report of home with the given veth section for v0.
std::string homeReport(const std::string& section) {
    // Only v0's section varies, so this suits worlds that keep the links and addresses of home. A
    // world that changes lo, v0 or the address of v0 needs a report of its own, as lastEntry has.
    return report({{.name = "lo", .mtu = "65536"},
                   {.name = "v0",
                    .mac = "02:00:00:00:00:01",
                    .up = true,
                    .addresses = {"198.51.100.1/24"},
                    .veth = section}});
}

// v0's peer in namespace z, which sorts after every name below, beside one odd entry a.
std::function<void(FakeKernel&)> besideEntry(FakeEntry entry) {
    // The closure owns its entry and is not mutable, so each call copies the entry into the kernel
    // and the same world can be built more than once.
    return [entry = std::move(entry)](FakeKernel& kernel) {
        home(kernel);
        // The peer sits in z so that a, which sorts first, must be dealt with before the search
        // can succeed. Were the odd entry to sort after z, the search would end before opening it
        // and the case would prove nothing.
        kernel.namespaces["z"] = peerNamespace();
        // Odd entries go into entries, while ordinary namespaces go into namespaces. Both show up
        // as names in the same directory.
        kernel.entries["a"] = entry;
    };
}

// Both ends of v1 (index 3) and v2 (index 4) in the starting namespace.
void localPair(FakeKernel& kernel) {
    // The two links point at each other, 3 at 4 and 4 at 3, and neither has an address. Because
    // both are veths, a run makes two searches, which is why the cases built on this world expect
    // their visits twice over.
    kernel.start.links = {loopback(false), vethLink(3, "v1", 4, false, mac(3)),
                          vethLink(4, "v2", 3, true, mac(4))};
}

// What a section shows when the starting namespace is itself reached through an entry: all three
// links, in the order localPair gives them.
const std::vector<Listed> localPairListing = {
    {"lo", false, {}}, {"v1", false, {}}, {"v2", true, {}}};

// Takes two sections because the ends are searched for separately and can name different peers:
// when the namespace is bound as an entry, v1's section names v2 and v2's names v1.
std::string localPairReport(const std::string& v1Section, const std::string& v2Section) {
    return report({{.name = "lo", .mtu = "65536"},
                   {.name = "v1", .mac = "02:00:00:00:00:03", .veth = v1Section},
                   {.name = "v2", .mac = "02:00:00:00:00:04", .up = true, .veth = v2Section}});
}

// Peer p0 in b, the second of a, b and c. a holds a veth pair of its own, and a macvlan and a
// vlan, kinds on either side of "veth", whose lower link has v0's index: only a veth's peer-link
// index counts. b holds a veth claiming v0's index after p0 in dump order; so does c, which is
// never opened.
void secondOfThree(FakeKernel& kernel) {
    // Starts from home, so the index being looked for is 2 throughout. Callers that want a
    // variation call this first and then overwrite parts of the kernel.
    home(kernel);
    // Nothing here may match. a0 and a1 point at 4 and 3, l0 merely has index 2 itself, and m0 and
    // n0 carry 2 as peerIndex but are not of kind veth. Dropping the check of the kind would
    // report m0, and comparing a link's own index would report l0.
    kernel.namespaces["a"] = {
        .links = {loopback(false),
                  vethLink(3, "a0", 4),
                  vethLink(4, "a1", 3),
                  bridgeLink(2, "l0"),
                  {.index = 5, .name = "m0", .kind = "macvlan", .peerIndex = 2},
                  {.index = 6, .name = "n0", .kind = "vlan", .peerIndex = 2}},
        .addresses = {inet(3, ipv4(203, 0, 113, 30), 24)}};
    // q1 (2) and q0 (6) point at each other inside this namespace, so q0 claims index 2 without
    // having anything to do with v0. p0 wins only because it comes before q0 in the dump. q1 has
    // index 2 but points at 6, so it is no match although it comes first of the veths.
    kernel.namespaces["b"] = {
        .links = {loopback(true), vethLink(2, "q1", 6), vethLink(5, "p0", 2, true),
                  vethLink(6, "q0", 2, true)},
        .addresses = {inet(1, ipv4(127, 0, 0, 1), 8), inet(5, ipv4(192, 0, 2, 2), 24),
                      inet(5, ipv4(192, 0, 2, 3), 24)}};
    // c1 points at 2 and would match if it were looked at, so a search that carried on past b and
    // kept the last match would print c1 instead of p0.
    kernel.namespaces["c"] = {.links = {vethLink(2, "c0", 3), vethLink(3, "c1", 2)}};
}

// Follows the dump order of b, with q1 ahead of the peer, and gives both of p0's addresses in the
// order they were added. The peer gets no special place in the list.
const std::vector<Listed> secondOfThreeListing = {{"lo", true, {"127.0.0.1/8"}},
                                                  {"q1", false, {}},
                                                  {"p0", true, {"192.0.2.2/24", "192.0.2.3/24"}},
                                                  {"q0", true, {}}};

// The peer in z, the last of a, b and z. Every entry holds links with index 3 and 5, those of
// br0 and v2 at home, with addresses of their own; v1 and v2 are a local pair whose search
// visits every entry. A thread left in a visited namespace would list that one's addresses
// in the blocks that follow.
void lastEntry(FakeKernel& kernel) {
    // Three veths make three searches: v0 (2) is claimed by p0 in z, while v1 (4) and v2 (5) are
    // claimed only by each other at home. br0 stands between them as a block that makes no search
    // but still asks for addresses.
    kernel.start.links = {loopback(false), vethLink(2, "v0", 6, false, mac(1)),
                          bridgeLink(3, "br0", true, mac(3)), vethLink(4, "v1", 5, false, mac(4)),
                          vethLink(5, "v2", 4, false, mac(5))};
    kernel.start.addresses = {inet(3, ipv4(203, 0, 113, 3), 24), inet(4, ipv4(203, 0, 113, 4), 24),
                              inet(5, ipv4(203, 0, 113, 5), 24)};
    // The three entries start out the same, so whichever namespace the thread was left in would
    // answer for index 3 and index 5 with the wrong addresses.
    for (const char* name : {"a", "b", "z"}) {
        kernel.namespaces[name] = {
            .links = {loopback(false), bridgeLink(3, "x3"), bridgeLink(5, "x5")},
            .addresses = {inet(3, ipv4(192, 0, 2, 3), 24), inet(5, ipv4(192, 0, 2, 5), 24)}};
    }
    // Has to follow the loop, whose assignment would otherwise replace z and drop p0. Appending
    // also makes p0 the last link of z, the place it has in lastEntryReport.
    kernel.namespaces["z"].links.push_back(vethLink(6, "p0", 2));
    kernel.namespaces["z"].addresses.push_back(inet(6, ipv4(192, 0, 2, 6), 24));
}

// The x3 and x5 addresses belong inside v0's section only. In the blocks of br0, v1 and v2 the
// 203.0.113 addresses must return, even though each veth's search has just been through all the
// entries.
std::string lastEntryReport() {
    return report(
        {{.name = "lo", .mtu = "65536"},
         {.name = "v0",
          .mac = "02:00:00:00:00:01",
          .veth = foundSection("z", "p0",
                               {{"lo", false, {}},
                                {"x3", false, {"192.0.2.3/24"}},
                                {"x5", false, {"192.0.2.5/24"}},
                                {"p0", false, {"192.0.2.6/24"}}})},
         {.name = "br0", .mac = "02:00:00:00:00:03", .up = true, .addresses = {"203.0.113.3/24"}},
         {.name = "v1",
          .mac = "02:00:00:00:00:04",
          .addresses = {"203.0.113.4/24"},
          .veth = notFound},
         {.name = "v2",
          .mac = "02:00:00:00:00:05",
          .addresses = {"203.0.113.5/24"},
          .veth = notFound}});
}

// The vector after the report is the list of entries tried, in order and over all searches of the
// run. An entry counts once an open is attempted, even if the open or the switch then fails, and a
// symlink counts under its own name. An entry that vanished before it could be examined is not in
// it.
INSTANTIATE_TEST_SUITE_P(Whole, VethSearch,
                         testing::
                             Values(RunCase{"PeerInSecondOfThreeThirdNeverOpened", secondOfThree,
                                            homeReport(foundSection("b", "p0",
                                                                    secondOfThreeListing)),
                                            std::vector<std::string>{"a", "b"}},
                                    RunCase{
                                        "LookAlikeInEarlierNamespaceIsReported",
                                        [](FakeKernel& kernel) {
                                            // v0 gives 5 as its peer's index and x1 has index 7,
                                            // yet x1 is reported: the match rests on x1 pointing
                                            // at 2 and nothing cross-checks the other direction.
                                            home(kernel);
                                            // x1 claims v0's index although its own peer lives
                                            // elsewhere.
                                            kernel.namespaces["a"] = {
                                                .links = {vethLink(7, "x1", 2)}};
                                            // Holds the p0 that fits v0 in both directions. It
                                            // stays unopened, because the first claimant ends the
                                            // search.
                                            kernel.namespaces["b"] = peerNamespace();
                                        },
                                        homeReport(foundSection("a", "x1", {{"x1", false, {}}})),
                                        std::vector<std::string>{"a"}},
                                    RunCase{
                                        "FirstOfTwoClaimantsInDumpOrder",
                                        [](FakeKernel& kernel) {
                                            // p1 has the higher index, 8 against 5, but comes
                                            // first in the dump. Choosing the lowest index, or the
                                            // last match, would report p0.
                                            home(kernel);
                                            kernel.namespaces["b"] = {
                                                .links = {vethLink(8, "p1", 2),
                                                          vethLink(5, "p0", 2, true)},
                                                .addresses = {inet(5, ipv4(192, 0, 2, 2), 24)}};
                                        },
                                        homeReport(foundSection("b", "p1",
                                                                {{"p1", false, {}},
                                                                 {"p0", true, {"192.0.2.2/24"}}}))},
                                    RunCase{"BothEndsAtHomeIsNotFound",
                                            [](FakeKernel& kernel) {
                                                // v2 claims v1's index and is in plain view at home,
                                                // but the starting namespace is searched only if an
                                                // entry leads to it. Here the one entry holds just
                                                // lo, so both searches come back empty.
                                                localPair(kernel);
                                                kernel.namespaces["a"] = {
                                                    .links = {loopback(false)}};
                                            },
                                            localPairReport(notFound, notFound),
                                            std::vector<std::string>{"a", "a"}},
                                    RunCase{"StartingNamespaceBoundAsEntryIsSearched",
                                            [](FakeKernel& kernel) {
                                                localPair(kernel);
                                                // The same links as in the case before, now
                                                // reachable by name, and so both ends are found. No
                                                // entry is skipped for being the namespace the run
                                                // began in.
                                                kernel.entries["self"] = {
                                                    .kind = FakeEntry::Kind::startingNamespace};
                                            },
                                            localPairReport(
                                                foundSection("self", "v2", localPairListing),
                                                foundSection("self", "v1", localPairListing)),
                                            std::vector<std::string>{"self", "self"}},
                                    RunCase{"NoDirectory",
                                            [](FakeKernel& kernel) {
                                                home(kernel);
                                                // A directory that cannot be listed gets a section
                                                // different from the one for a directory listed and
                                                // found without a peer. The empty directory case
                                                // below is the counterpart that prints notFound.
                                                kernel.directory = FakeKernel::Directory::missing;
                                            },
                                            homeReport(unscannable), std::vector<std::string>{}},
                                    RunCase{"RegularFileInPlaceOfTheDirectory",
                                            [](FakeKernel& kernel) {
                                                home(kernel);
                                                // Gives the same section as a missing directory, and
                                                // no entry is tried.
                                                kernel.directory =
                                                    FakeKernel::Directory::regularFile;
                                            },
                                            homeReport(unscannable), std::vector<std::string>{}},
                                    RunCase{"EmptyDirectory", home, homeReport(notFound),
                                            std::vector<std::string>{}},
                                    RunCase{"DirectoryReadFails",
                                            [](FakeKernel& kernel) {
                                                home(kernel);
                                                // The peer is really there, so a run that ignored
                                                // the read error and searched anyway would show up
                                                // as a found section or as a visit to z.
                                                kernel.namespaces["z"] = peerNamespace();
                                                kernel.failDirectoryRead(EIO);
                                            },
                                            homeReport(unscannable), std::vector<std::string>{}},
                                    // The directory removed while open: the records read so
                                    // far are not listed, and the read is not made again.
                                    RunCase{.name = "DirectoryReadFailsAfterTheFirstRecords",
                                            .world =
                                                [](FakeKernel& kernel) {
                                                    home(kernel);
                                                    kernel.namespaces["z"] = peerNamespace();
                                                    // One record per read spreads the listing over three
                                                    // good reads, for the two dot entries and z. Each
                                                    // record takes 24 bytes: 19 of header, the name with
                                                    // its terminating null, and padding to a multiple of
                                                    // 8.
                                                    kernel.entriesPerRead = 1;
                                                    // The error strikes at the read that would have
                                                    // reported the end, when z is already known. ENOENT
                                                    // there still makes the listing fail, unlike ENOENT
                                                    // from lstat, which only leaves out one entry.
                                                    kernel.failDirectoryRead(
                                                        ENOENT,
                                                        std::string(FakeKernel::endOfDirectory));
                                                },
                                            .expected = homeReport(unscannable),
                                            .visits = std::vector<std::string>{},
                                            .callsOf = {"getdents64"},
                                            .calls = {"getdents64 4 = 24", "getdents64 4 = 24",
                                                      "getdents64 4 = 24",
                                                      "getdents64 4 = -1 ENOENT"}},
                                    RunCase{"DirectoryReadInterruptedIsMadeAgain",
                                            [](FakeKernel& kernel) {
                                                home(kernel);
                                                kernel.namespaces["z"] = peerNamespace();
                                                // EINTR is the one read error here that does not
                                                // fail the listing: the repeated read delivers z,
                                                // and the report is the same as if nothing had
                                                // happened.
                                                kernel.failDirectoryRead(EINTR);
                                            },
                                            homeReport(foundSection("z", "p0", peerListing)),
                                            std::vector<std::string>{"z"}},
                                    RunCase{
                                        "DirectoryReadOneRecordAtATime",
                                        [](FakeKernel& kernel) {
                                            secondOfThree(kernel);
                                            // How the records are split over reads must not
                                            // matter, so the report and the visits are those of
                                            // the first case, which uses the same world.
                                            kernel.entriesPerRead = 1;
                                        },
                                        homeReport(foundSection("b", "p0", secondOfThreeListing)),
                                        std::vector<std::string>{"a", "b"}},
                                    // Any lstat failure but ENOENT fails the whole listing, entries
                                    // already examined included.
                                    RunCase{"LstatFailureFailsTheListing",
                                            besideEntry({.kind = FakeEntry::Kind::lstatFails,
                                                         .error = EACCES}),
                                            homeReport(unscannable), std::vector<std::string>{}},
                                    // The names are read in descending order: z first.
                                    RunCase{.name = "LstatFailureEndsTheListingAtOnce",
                                            .world =
                                                [](FakeKernel& kernel) {
                                                    home(kernel);
                                                    // a holds the peer and would be examined next. The
                                                    // expected calls contain only the lstat of z, so
                                                    // going on to a after the failure would break the
                                                    // case even if the section came out the same.
                                                    kernel.namespaces["a"] = peerNamespace();
                                                    kernel.entries["z"] = {
                                                        .kind = FakeEntry::Kind::lstatFails,
                                                        .error = EIO};
                                                },
                                            .expected = homeReport(unscannable),
                                            .visits = std::vector<std::string>{},
                                            .callsOf = {"lstat"},
                                            .calls = {"lstat z = -1 EIO"}},
                                    RunCase{"VanishedEntryIsLeftOut",
                                            besideEntry({.kind = FakeEntry::Kind::vanishing}),
                                            homeReport(foundSection("z", "p0", peerListing)),
                                            std::vector<std::string>{"z"}},
                                    // Opened, refused by the switch, closed and passed over; or not
                                    // opened at all.
                                    RunCase{
                                        "RegularFilePassedOver",
                                        besideEntry({.kind = FakeEntry::Kind::regularFile}),
                                        homeReport(foundSection("z", "p0", peerListing)),
                                        std::vector<std::string>{"a", "z"}},
                                    RunCase{
                                        "DirectoryEntryPassedOver", besideEntry({.kind = FakeEntry::Kind::directory}),
                                        homeReport(foundSection("z", "p0", peerListing)),
                                        std::
                                            vector<std::string>{"a", "z"}},
                                    RunCase{
                                        "NamespaceOfAnotherTypePassedOver",
                                        besideEntry({.kind = FakeEntry::Kind::otherNamespaceType}),
                                        homeReport(foundSection("z", "p0", peerListing)),
                                        std::
                                            vector<std::string>{"a", "z"}},
                                    // Opened at once without a writer and never made the
                                    // controlling terminal: the fake notes an open that would
                                    // block or take the terminal.
                                    RunCase{"FifoPassedOver",
                                            besideEntry({.kind = FakeEntry::Kind::fifo}),
                                            homeReport(foundSection("z", "p0", peerListing)),
                                            std::vector<std::string>{"a", "z"}},
                                    RunCase{"TerminalDevicePassedOver",
                                            besideEntry({.kind = FakeEntry::Kind::characterDevice}),
                                            homeReport(foundSection("z", "p0", peerListing)),
                                            std::vector<std::string>{"a", "z"}},
                                    RunCase{"SymlinkToFifoPassedOver",
                                            [](FakeKernel& kernel) {
                                                // besideEntry returns a function, which is called on
                                                // the spot to build the world before the target is
                                                // added. Both a and b are then opened, since the
                                                // link is an entry in its own right and following it
                                                // does not remove its target from the list.
                                                besideEntry({.kind = FakeEntry::Kind::symlink,
                                                             .target = "b"})(kernel);
                                                kernel.entries["b"] = {.kind =
                                                                           FakeEntry::Kind::fifo};
                                            },
                                            homeReport(foundSection("z", "p0", peerListing)),
                                            std::vector<std::string>{"a", "b", "z"}},
                                    RunCase{"DanglingSymlinkPassedOver",
                                            besideEntry({.kind = FakeEntry::Kind::symlink,
                                                         .target = "gone"}),
                                            homeReport(foundSection("z", "p0", peerListing)),
                                            std::vector<std::string>{"a", "z"}},
                                    RunCase{"SymlinkToItselfPassedOver",
                                            besideEntry({.kind = FakeEntry::Kind::symlink,
                                                         .target = "a"}),
                                            homeReport(foundSection("z", "p0", peerListing)),
                                            std::vector<std::string>{"a", "z"}},
                                    RunCase{
                                        "UnreadableEntryPassedOver",
                                        besideEntry({.kind = FakeEntry::Kind::openFails,
                                                     .error = EACCES}),
                                        homeReport(foundSection("z", "p0", peerListing)),
                                        std::vector<std::string>{"a", "z"}},
                                    RunCase{
                                        "SymlinkToNamespaceVisitedUnderItsOwnName",
                                        besideEntry({.kind = FakeEntry::Kind::symlink,
                                                     .target = "z"}),
                                        homeReport(foundSection("a", "p0", peerListing)),
                                        std::vector<std::string>{"a"}},
                                    RunCase{"LeadingDotIsANameLikeAnyOther",
                                            [](FakeKernel& kernel) {
                                                home(kernel);
                                                // The fake directory also gives the two dot entries,
                                                // and neither is visited. Leaving out each name that
                                                // begins with a dot would lose this one too.
                                                kernel.namespaces[".hidden"] = peerNamespace();
                                            },
                                            homeReport(foundSection(".hidden", "p0", peerListing)),
                                            std::vector<std::string>{".hidden"}},
                                    RunCase{"NamesThatSortBelowTheDot",
                                            [](FakeKernel& kernel) {
                                                home(kernel);
                                                // The characters !, + and - have the codes 0x21,
                                                // 0x2B and 0x2D, all below 0x2E for the dot. Once
                                                // sorted, these names come ahead of the two dot
                                                // entries, so those must be recognised by name and
                                                // cannot be dropped as the first two of the list.
                                                kernel.namespaces["!a"] = {
                                                    .links = {loopback(false)}};
                                                kernel.namespaces["+ns"] = {
                                                    .links = {loopback(false)}};
                                                kernel.namespaces["-blue"] = peerNamespace();
                                            },
                                            homeReport(foundSection("-blue", "p0", peerListing)),
                                            std::vector<std::string>{"!a", "+ns", "-blue"}},
                                    // Records of every size the kernel makes, over several
                                    // reads; the peer is in the longest name.
                                    RunCase{"NamesOfEveryLength",
                                            [](FakeKernel& kernel) {
                                                home(kernel);
                                                // Stops short of 255 because that length is added
                                                // separately with the peer inside. The record
                                                // lengths run from 24 bytes for one letter to 280
                                                // for 255 letters.
                                                for (std::size_t length = 1; length < 255;
                                                     ++length) {
                                                    kernel.namespaces[std::string(length, 'n')] = {
                                                        .links = {loopback(false)}};
                                                }
                                                // All names repeat one letter, so each is a prefix
                                                // of the next and byte order is order of length. The
                                                // longest name, at the 255 bytes Linux allows, is
                                                // therefore tried last, and cutting it short would
                                                // lead to another namespace.
                                                kernel.namespaces[std::string(255, 'n')] =
                                                    peerNamespace();
                                            },
                                            homeReport(foundSection(std::string(255, 'n'), "p0",
                                                                    peerListing)),
                                            [] {
                                                // Rebuilds the names in ascending length, this time
                                                // including 255, so the expected visits cover each
                                                // entry exactly once.
                                                std::vector<std::string> names;
                                                for (std::size_t length = 1; length <= 255;
                                                     ++length) {
                                                    names.emplace_back(length, 'n');
                                                }
                                                return names;
                                            }()},
                                    // A refused entry was never entered: nothing is listed in
                                    // it, and there is no switch back.
                                    RunCase{.name = "RefusedEntryIsNotListed",
                                            .world =
                                                [](FakeKernel& kernel) {
                                                    localPair(kernel);
                                                    kernel.namespaces["a"] = {
                                                        .links = {loopback(false)}};
                                                    // Makes the switch fail with EPERM after the entry
                                                    // has been opened. The section is notFound and not
                                                    // unscannable, because the directory itself was
                                                    // listed without trouble. There is one refused
                                                    // switch for each of the two searches.
                                                    kernel.privileged = false;
                                                },
                                            .expected = localPairReport(notFound, notFound),
                                            .visits = std::vector<std::string>{"a", "a"},
                                            .callsOf = {"setns"},
                                            .calls = {"setns a = -1 EPERM", "setns a = -1 EPERM"}},
                                    RunCase{"WithoutPrivilegeEveryEntryPassedOver",
                                            [](FakeKernel& kernel) {
                                                secondOfThree(kernel);
                                                // With the peer out of reach in b, the search does
                                                // not stop there. It goes on to c, which the
                                                // privileged run of the same world leaves unopened.
                                                kernel.privileged = false;
                                            },
                                            homeReport(notFound),
                                            std::vector<std::string>{"a", "b", "c"}},
                                    RunCase{"PeerNamespaceWithoutIPv4Addresses",
                                            [](FakeKernel& kernel) {
                                                home(kernel);
                                                // A namespace without addresses must still give a
                                                // full section: both links are listed with their
                                                // states, and p0 is named as the peer.
                                                kernel.namespaces["bare"] = {
                                                    .links = {loopback(false),
                                                              vethLink(5, "p0", 2, true)}};
                                            },
                                            homeReport(foundSection("bare", "p0",
                                                                    {{"lo", false, {}},
                                                                     {"p0", true, {}}}))},
                                    RunCase{
                                        "TwoVethsWithPeersInOneNamespaceEachGetTheFullSection",
                                        [](FakeKernel& kernel) {
                                            // Each link has the same index as its peer, 2 with 2
                                            // and 3 with 3, which is possible because indexes are
                                            // counted per namespace. A peer index equal to the
                                            // link's own is therefore no sign that the peer is at
                                            // home.
                                            kernel.start.links = {
                                                loopback(false),
                                                vethLink(2, "v0", 2, false, mac(1)),
                                                vethLink(3, "v1", 3, false, mac(3))};
                                            // Sorts ahead of shared and holds no veth, so it shows
                                            // in the visits that the second search starts again at
                                            // the first entry: aa and shared are visited once for
                                            // v0 and once more for v1.
                                            kernel.namespaces["aa"] = {.links = {loopback(false)}};
                                            kernel.namespaces["shared"] = {
                                                .links = {loopback(true), vethLink(2, "p0", 2),
                                                          vethLink(3, "p1", 3, true)},
                                                .addresses = {inet(1, ipv4(127, 0, 0, 1), 8),
                                                              inet(2, ipv4(192, 0, 2, 10), 24),
                                                              inet(3, ipv4(192, 0, 2, 11), 24)}};
                                        },
                                        [] {
                                            // One list serves both sections, since they differ
                                            // only in the peer they name. Neither is shortened
                                            // because the other has already shown the namespace.
                                            const std::vector<Listed> shared = {
                                                {"lo", true, {"127.0.0.1/8"}},
                                                {"p0", false, {"192.0.2.10/24"}},
                                                {"p1", true, {"192.0.2.11/24"}}};
                                            return report(
                                                {{.name = "lo", .mtu = "65536"},
                                                 {.name = "v0",
                                                  .mac = "02:00:00:00:00:01",
                                                  .veth = foundSection("shared", "p0", shared)},
                                                 {.name = "v1",
                                                  .mac = "02:00:00:00:00:03",
                                                  .veth = foundSection("shared", "p1", shared)}});
                                        }(),
                                        std::vector<std::string>{"aa", "shared", "aa", "shared"}},
                                    RunCase{"ThreadReturnsHomeAfterEverySearch", lastEntry,
                                            lastEntryReport(),
                                            std::vector<std::string>{"a", "b", "z", "a", "b", "z",
                                                                     "a", "b", "z"}}),
                         caseName);

// ---- Directory reads the kernel never gives: the fake hands out these bytes as they are.

class DirectoryBytes : public testing::TestWithParam<RunCase> {};

TEST_P(DirectoryBytes, PrintsExactReport) {
    expectCase(GetParam());
}

// v0's peer in z, and one getdents64 read of these bytes.
std::function<void(FakeKernel&)> readGiving(ByteVector bytes) {
    // Like besideEntry, the closure keeps its own bytes and copies them at each call, so the world
    // can be built again from the same case.
    return [bytes = std::move(bytes)](FakeKernel& kernel) {
        home(kernel);
        // The namespace exists whatever the bytes say, so a section other than the found one comes
        // from how the bytes are read and not from a missing peer.
        kernel.namespaces["z"] = peerNamespace();
        kernel.directoryReads = {bytes};
    };
}

// The first case is the control: well-formed records made by the same helper must lead to the
// peer. The failures in the other cases can then be put down to the one thing each of them
// changes.
std::vector<RunCase> directoryByteCases() {
    const ByteVector z = directoryRecord("z");
    std::vector<RunCase> cases = {
        {"RecordsAsTheKernelLaysThemOut",
         readGiving(concat({directoryRecord(".", DT_DIR), directoryRecord("..", DT_DIR), z})),
         homeReport(foundSection("z", "p0", peerListing)), std::vector<std::string>{"z"}},
    };
    // Fewer bytes than a record's header after the last record.
    for (std::size_t stray = 1; stray < offsetof(dirent64, d_name); ++stray) {
        // The name starts at byte 19, so this makes 18 cases, from 1 to 18 stray bytes. The good
        // record of z comes first and is still not used: leftover bytes fail the listing as a
        // whole.
        cases.push_back({"EndsIn" + std::to_string(stray) + "StrayBytes",
                         readGiving(concat({z, ByteVector(stray)})), homeReport(unscannable),
                         std::vector<std::string>{}});
    }
    // A record no longer than its header, before a good one.
    for (const int length : {0, 1, 18, 19}) {
        // A length of 0 would leave a reader on the same record for ever, and 1 and 18 would land
        // it inside the header. 19 is the boundary: the header fits but there is no room for any
        // byte of a name. Reading on to the good record of z is not accepted as a recovery.
        cases.push_back(
            {"RecordLength" + std::to_string(length),
             readGiving(
                 concat({directoryRecord("a", DT_REG, static_cast<std::uint16_t>(length)), z})),
             homeReport(unscannable), std::vector<std::string>{}});
    }
    return cases;
}

// GoogleTest needs distinct test names made of letters, digits and underscores, so the generated
// cases carry their number inside the name, as in RecordLength18.
INSTANTIATE_TEST_SUITE_P(Whole, DirectoryBytes, testing::ValuesIn(directoryByteCases()), caseName);

// Every entry holds the same pair, d1 claiming v0's index: the first entry in byte order is
// the one reported. The directory gives the names in both orders, so that its own order
// cannot give the right answer by chance.
TEST(WholeSearchOrder, EntriesVisitedInByteOrder) {
    // The names must be listed in ascending byte order, because the test takes the first one as
    // the expected answer and does not sort them itself.
    struct Case {
        const char* what;
        std::vector<std::string> names;  // ascending
    };
    // Each pair separates byte order from another plausible one. B (0x42) precedes a (0x61), which
    // a case-blind sort would reverse, and ns10 precedes ns2 because 1 is below 2 at the third
    // byte, which a numeric sort would reverse. The byte 0xC3 is above z (0x7A) only when
    // unsigned; as a signed value it would be negative and sort first.
    const std::vector<Case> cases = {
        {"upper case before lower case", {"B", "a"}},
        {"a name ending in 10 before the one ending in 2", {"ns10", "ns2"}},
        {"a leading dot before letters", {".dot", "A"}},
        {"a prefix before the longer name", {"ns", "ns0"}},
        {"bytes compared unsigned: UTF-8 after ASCII", {"z", "\xc3\xa9t\xc3\xa9"}},
    };
    // d0 has index 2 but points at 4, while d1 has index 4 and points at 2, so d1 is the peer
    // although d0 comes first.
    const std::vector<Listed> decoy = {{"lo", false, {}}, {"d0", false, {}}, {"d1", false, {}}};
    for (const Case& c : cases) {
        for (const bool ascending : {false, true}) {
            // Names the pair and the reading direction in a failure message, as all the
            // combinations run inside a single test.
            SCOPED_TRACE(std::string(c.what) + (ascending ? ", read ascending" : ""));
            // A new kernel for each combination keeps the log to one run, which the check of the
            // visited entries relies on.
            FakeKernel kernel;
            kernel.start.links = {loopback(false), vethLink(2, "v0", 3, false, mac(1))};
            for (const std::string& name : c.names) {
                kernel.namespaces[name] = {
                    .links = {loopback(false), vethLink(2, "d0", 4), vethLink(4, "d1", 2)}};
            }
            // Sets the order in which the directory hands out the names. It begins ascending, as
            // in the table, and is turned round for the other pass.
            kernel.readOrder = c.names;
            if (!ascending) {
                std::reverse(kernel.readOrder.begin(), kernel.readOrder.end());
            }
            EXPECT_EQ(runWhole(kernel),
                      report({{.name = "lo", .mtu = "65536"},
                              {.name = "v0",
                               .mac = "02:00:00:00:00:01",
                               .veth = foundSection(c.names.front(), "d1", decoy)}}));
            // A correct report could also come from visiting both entries and choosing afterwards.
            // Requiring a single visit shows that the names are sorted before the first is opened.
            EXPECT_EQ(visitedEntries(kernel), std::vector<std::string>{c.names.front()});
        }
    }
}

// The calls of one search: the directory listed and closed before any entry is opened, each
// entry's links listed after the switch into it, its handle closed before the switch back,
// and the entries after the peer's never opened.
TEST(WholeSearchCalls, OneEntryAtATimeInOrder) {
    FakeKernel kernel;
    secondOfThree(kernel);
    // The overrides must come after secondOfThree, which would otherwise put its own values back.
    // With v0 as the only link and no addresses at home, the log before the search shrinks to one
    // link request and one address request.
    kernel.start.links = {vethLink(2, "v0", 5, true, mac(1))};
    kernel.start.addresses = {};
    // Replaces the larger b with just lo and p0, while a and c keep their links. The peer is still
    // in the second of the three entries.
    kernel.namespaces["b"] = peerNamespace();
    runWhole(kernel);
    std::vector<std::string> calls;
    for (const std::string& entry : kernel.log()) {
        // Output and the remaining socket traffic are left out so that the list shows the order of
        // opens, switches, requests and closes. Matching by prefix is needed because each log
        // entry also carries arguments or a result.
        if (!entry.starts_with("write") && !entry.starts_with("bind") &&
            !entry.starts_with("getsockname") && !entry.starts_with("recvfrom")) {
            calls.push_back(entry);
        }
    }
    // Descriptor 3 holds the starting namespace from the first call to the last, as the way back
    // after each visit, and 4 and 5 are reused because they are closed each time. The read of 120
    // bytes is five records of 24, for the two dot entries and a, b and c. lstat follows the
    // directory's order, c, b, a, whereas the opens follow the sorted order, a then b. The numbers
    // after link and address run on across sockets and namespaces, from 1 to 7.
    const std::vector<std::string> expected = {
        "openat /proc/thread-self/ns/net = 3",
        "socket = 4",
        "sendto 4 link 1 = 40",
        "close 4 = 0",
        "tcgets 1 = -1 ENOTTY",
        "socket = 4",
        "sendto 4 address 2 = 24",
        "close 4 = 0",
        "openat /var/run/netns/ = 4",
        "getdents64 4 = 120",
        "getdents64 4 = 0",
        "lstat c = 0",
        "lstat b = 0",
        "lstat a = 0",
        "close 4 = 0",
        "openat /var/run/netns/a = 4",
        "setns a = 0",
        "socket = 5",
        "sendto 5 link 3 = 40",
        "close 5 = 0",
        "close 4 = 0",
        "setns (start) = 0",
        "openat /var/run/netns/b = 4",
        "setns b = 0",
        "socket = 5",
        "sendto 5 link 4 = 40",
        "close 5 = 0",
        "socket = 5",
        "sendto 5 address 5 = 24",
        "close 5 = 0",
        "socket = 5",
        "sendto 5 address 6 = 24",
        "close 5 = 0",
        "socket = 5",
        "sendto 5 address 7 = 24",
        "close 5 = 0",
        "close 4 = 0",
        "setns (start) = 0",
        "close 3 = 0",
    };
    // Comparing the complete list makes an extra call, a missing close or a swapped pair fail the
    // test, not just a wrong set of calls.
    EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace ifpeer::test
