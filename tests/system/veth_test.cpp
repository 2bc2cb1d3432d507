// The veth section on the real kernel: namespaces, pairs and odd directory entries built in a
// sandbox, the whole report compared byte for byte.
//
// Link indexes are fixed with "index N" wherever a case depends on which index a veth claims as
// its peer, and the starting namespace's links get fixed hardware addresses for their link lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "support/report_blocks.hpp"
#include "support/report_text.hpp"
#include "support/strace.hpp"

namespace ifpeer::test {
namespace {

// ---- Expected output -------------------------------------------------------------------------

const std::string notFound = "   Veth interface\n" + peerNotFoundLine;
const std::string unscannable =
    "   Veth interface\n   Could not scan netns dir\n" + peerNotFoundLine;

// The starting namespace's loopback as a fresh sandbox has it: down, without an address.
Block loopback() {
    return loopbackBlock(false);
}

void expectReport(const RunOptions& options, const std::string& expected) {
    const RunResult result = runInSandbox(options);
    EXPECT_FALSE(result.timedOut) << "the run was killed after " << result.elapsed.count() << " ms";
    EXPECT_EQ(result.out, expected) << "setup log:\n" << result.setupLog;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.exitedWithZero()) << "wait status " << result.waitStatus;
}

// ---- Topologies --------------------------------------------------------------------------------

// Peer p0 in b, the second of a, b and c. a holds a veth pair and a macvlan whose lower link has
// index 2, v0's index: only a veth's peer-link index counts. b holds a second veth claiming
// index 2 later in dump order than p0. c holds a veth claiming index 2 as well, so reaching c
// would show.
const std::string secondOfThreeSetup = R"(
ip netns add c
ip netns add b
ip netns add a
ip link add v0 index 2 address 02:00:00:00:00:01 type veth peer name p0 index 5 netns b
ip addr add 198.51.100.1/24 dev v0
ip link set v0 up
ip -n a link add a0 index 3 type veth peer name a1 index 4
ip -n a link add l0 index 2 type bridge
ip -n a link add m0 index 5 link l0 type macvlan
ip -n a addr add 203.0.113.30/24 dev a0
ip -n b link set lo up
ip -n b link add q1 index 2 type veth peer name q0 index 6
ip -n b addr add 192.0.2.2/24 dev p0
ip -n b addr add 192.0.2.3/24 dev p0
ip -n b link set p0 up
ip -n b link set q0 up
ip -n c link add c0 index 2 type veth peer name c1 index 3
)";

const std::vector<Listed> secondOfThreeB = {
    {"lo", true, {"127.0.0.1/8"}},
    {"q1", false, {}},
    {"p0", true, {"192.0.2.2/24", "192.0.2.3/24"}},
    {"q0", true, {}},
};

// Entries a, b and z; v0's peer is in z, the last. Every entry holds links with index 3 and 5,
// those of br0 and v2 at home, with addresses of their own; v1 and v2 are a local pair, so v1's
// search visits every entry and finds nothing. If the thread stayed in a visited namespace, the
// later blocks would list that namespace's addresses.
const std::string lastEntrySetup = R"(
ip netns add z
ip netns add a
ip netns add b
ip link add v0 index 2 address 02:00:00:00:00:01 type veth peer name p0 index 6 netns z
ip link add br0 index 3 address 02:00:00:00:00:03 type bridge
ip link add v1 index 4 address 02:00:00:00:00:04 type veth peer name v2 index 5 address 02:00:00:00:00:05
ip addr add 203.0.113.3/24 dev br0
ip addr add 203.0.113.4/24 dev v1
ip addr add 203.0.113.5/24 dev v2
ip link set br0 up
for ns in a b z; do
    ip -n $ns link add x3 index 3 type bridge
    ip -n $ns link add x5 index 5 type bridge
    ip -n $ns addr add 192.0.2.3/24 dev x3
    ip -n $ns addr add 192.0.2.5/24 dev x5
done
ip -n z addr add 192.0.2.6/24 dev p0
)";

const std::vector<Listed> lastEntryZ = {
    {"lo", false, {}},
    {"x3", false, {"192.0.2.3/24"}},
    {"x5", false, {"192.0.2.5/24"}},
    {"p0", false, {"192.0.2.6/24"}},
};

// The starting namespace's blocks for lastEntrySetup, given the sections of v0 and v1.
std::vector<Block> lastEntryHome(const std::string& v0Section, const std::string& v1Section) {
    return {
        loopback(),
        {.name = "v0", .mac = "02:00:00:00:00:01", .veth = v0Section},
        {.name = "br0", .mac = "02:00:00:00:00:03", .up = true, .addresses = {"203.0.113.3/24"}},
        {.name = "v1",
         .mac = "02:00:00:00:00:04",
         .addresses = {"203.0.113.4/24"},
         .veth = v1Section},
        {.name = "v2",
         .mac = "02:00:00:00:00:05",
         .addresses = {"203.0.113.5/24"},
         .veth = notFound},
    };
}

// ---- Cases -------------------------------------------------------------------------------------

TEST(VethPeer, PeerInSecondOfThreeNamespaces) {
    IFPEER_REQUIRE_SANDBOX();
    expectReport({.setup = secondOfThreeSetup},
                 report({loopback(),
                         {.name = "v0",
                          .mac = "02:00:00:00:00:01",
                          .up = true,
                          .addresses = {"198.51.100.1/24"},
                          .veth = foundSection("b", "p0", secondOfThreeB)}}));
}

TEST(VethPeer, ThreadReturnsHomeAfterEverySearch) {
    IFPEER_REQUIRE_SANDBOX();
    // Also: v1 and v2 have both ends at home, which is not searched as such: not found. With
    // standard input closed, as by the shell's <&-, the starting namespace's handle is
    // descriptor 0, and the switches back use it the same way.
    for (const bool inputClosed : {false, true}) {
        SCOPED_TRACE(inputClosed ? "standard input closed" : "standard input /dev/null");
        expectReport({.setup = lastEntrySetup, .standardInputClosed = inputClosed},
                     report(lastEntryHome(foundSection("z", "p0", lastEntryZ), notFound)));
    }
}

TEST(VethPeer, EntriesAreVisitedInByteOrder) {
    IFPEER_REQUIRE_SANDBOX();
    // Every entry holds the same pair, d1 claiming index 2 (v0's): the first entry in byte order
    // is the one reported. Each case is made in both creation orders, so that the directory's own
    // order cannot give the right answer by chance.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string first;
    };
    const std::vector<Case> cases = {
        {"upper case before lower case", {"a", "B"}, "B"},
        {"a name ending in 10 before the one ending in 2", {"ns2", "ns10"}, "ns10"},
        {"a leading dot is a name like any other", {"A", ".dot"}, ".dot"},
        {"a prefix before the longer name", {"ns0", "ns"}, "ns"},
        {"bytes compared unsigned: UTF-8 after ASCII", {"\xc3\xa9t\xc3\xa9", "z"}, "z"},
    };
    const std::vector<Listed> decoy = {{"lo", false, {}}, {"d0", false, {}}, {"d1", false, {}}};
    for (const Case& c : cases) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (reversed ? ", made in reverse" : ""));
            std::vector<std::string> names = c.names;
            if (reversed) {
                std::reverse(names.begin(), names.end());
            }
            std::string setup =
                "ip link add v0 index 2 address 02:00:00:00:00:01 type veth peer name v1 index 3 "
                "address 02:00:00:00:00:02\n";
            for (const std::string& name : names) {
                setup += "ip netns add '" + name + "'\nip -n '" + name +
                         "' link add d0 index 2 type veth peer name d1 index 4\n";
            }
            expectReport({.setup = setup},
                         report({loopback(),
                                 {.name = "v0",
                                  .mac = "02:00:00:00:00:01",
                                  .veth = foundSection(c.first, "d1", decoy)},
                                 {.name = "v1", .mac = "02:00:00:00:00:02", .veth = notFound}}));
        }
    }
}

// The starting namespace bound as self, holding both ends of v0 and v1: each end is reported
// as the other's peer, under the entry's name.
const std::string selfBoundSetup = R"(
ip link add v0 index 2 address 02:00:00:00:00:01 type veth peer name v1 index 3 address 02:00:00:00:00:02
ip addr add 198.51.100.1/24 dev v0
ip addr add 198.51.100.2/24 dev v1
ip link set v1 up
touch /run/netns/self
mount --bind /proc/self/ns/net /run/netns/self
)";

TEST(VethPeer, EntriesThatAreNoNetworkNamespaceArePassedOver) {
    IFPEER_REQUIRE_SANDBOX();
    // Entry a sorts before self and is tried first.
    struct Case {
        const char* what;
        std::string entrySetup;
        std::string reportedAs;
    };
    const std::vector<Case> cases = {
        {"only the starting namespace, bound as an entry", "", "self"},
        {"a regular file", "echo text > /run/netns/a", "self"},
        {"a directory", "mkdir /run/netns/a", "self"},
        // A switch that did not insist on a network namespace would enter this one, stay in the
        // starting network namespace and find the local peer under a.
        {"a namespace of another type",
         "touch /run/netns/a && mount --bind /proc/self/ns/uts /run/netns/a", "self"},
        {"a dangling symbolic link", "ln -s /run/netns/gone /run/netns/a", "self"},
        // The listing examines the link itself; following it would fail the whole listing.
        {"a symbolic link to itself", "ln -s a /run/netns/a", "self"},
        {"a symbolic link to a network namespace", "ln -s /run/netns/self /run/netns/a", "a"},
        // Opened without blocking and passed over: a FIFO would otherwise wait for a writer.
        {"a FIFO", "mkfifo /run/netns/a", "self"},
        {"a symbolic link to a FIFO", "mkfifo /run/fifo && ln -s /run/fifo /run/netns/a", "self"},
        {"a character device bound as an entry",
         "touch /run/netns/a && mount --bind /dev/null /run/netns/a", "self"},
    };
    const std::vector<Listed> home = {
        {"lo", false, {}},
        {"v0", false, {"198.51.100.1/24"}},
        {"v1", true, {"198.51.100.2/24"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A run takes well under a second; one that blocks on an entry ends at the time limit.
        expectReport({.setup = selfBoundSetup + c.entrySetup},
                     report({loopback(),
                             {.name = "v0",
                              .mac = "02:00:00:00:00:01",
                              .addresses = {"198.51.100.1/24"},
                              .veth = foundSection(c.reportedAs, "v1", home)},
                             {.name = "v1",
                              .mac = "02:00:00:00:00:02",
                              .up = true,
                              .addresses = {"198.51.100.2/24"},
                              .veth = foundSection(c.reportedAs, "v0", home)}}));
    }
}

TEST(VethPeer, MissingOrEmptyNamespaceDirectory) {
    IFPEER_REQUIRE_SANDBOX();
    // v0's peer lives in a namespace kept alive by a bind mount outside the directory, as a
    // container's would be: it exists but has no name there.
    const std::string hiddenPeer = R"(
ip netns add hidden
ip link add v0 index 2 address 02:00:00:00:00:01 type veth peer name p0 netns hidden
touch /run/hidden-ns
mount --bind /run/netns/hidden /run/hidden-ns
ip netns delete hidden
umount /run/netns
)";
    struct Case {
        const char* what;
        std::string setup;
        std::string section;
    };
    const std::vector<Case> cases = {
        {"no directory", "rmdir /run/netns", unscannable},
        {"a regular file in its place", "rmdir /run/netns && touch /run/netns", unscannable},
        {"an empty directory", "", notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectReport(
            {.setup = hiddenPeer + c.setup},
            report({loopback(), {.name = "v0", .mac = "02:00:00:00:00:01", .veth = c.section}}));
    }
}

TEST(VethPeer, TwoVethsWithPeersInOneNamespaceEachGetTheFullSection) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string setup = R"(
ip netns add shared
ip netns add aa
ip link add v0 index 2 address 02:00:00:00:00:01 type veth peer name p0 index 2 netns shared
ip link add v1 index 3 address 02:00:00:00:00:03 type veth peer name p1 index 3 netns shared
ip addr add 198.51.100.1/24 dev v0
ip -n shared link set lo up
ip -n shared addr add 192.0.2.10/24 dev p0
ip -n shared addr add 192.0.2.11/24 dev p1
ip -n shared link set p1 up
)";
    const std::vector<Listed> shared = {
        {"lo", true, {"127.0.0.1/8"}},
        {"p0", false, {"192.0.2.10/24"}},
        {"p1", true, {"192.0.2.11/24"}},
    };
    expectReport({.setup = setup}, report({loopback(),
                                           {.name = "v0",
                                            .mac = "02:00:00:00:00:01",
                                            .addresses = {"198.51.100.1/24"},
                                            .veth = foundSection("shared", "p0", shared)},
                                           {.name = "v1",
                                            .mac = "02:00:00:00:00:03",
                                            .veth = foundSection("shared", "p1", shared)}}));
}

TEST(VethPeer, VisitedNamespaceWithoutIPv4Addresses) {
    IFPEER_REQUIRE_SANDBOX();
    // The peer is up and its namespace's loopback down: neither has an IPv4 address.
    const std::string setup = R"(
ip netns add bare
ip link add v0 index 2 address 02:00:00:00:00:01 type veth peer name p0 netns bare
ip -n bare link set p0 up
)";
    expectReport(
        {.setup = setup},
        report({loopback(),
                {.name = "v0",
                 .mac = "02:00:00:00:00:01",
                 .veth = foundSection("bare", "p0", {{"lo", false, {}}, {"p0", true, {}}})}}));
}

TEST(VethPeer, WithoutSysAdminEveryVethEndsNotFound) {
    IFPEER_REQUIRE_SANDBOX();
    // The namespaces of the first two cases; only the capability to enter them is missing.
    expectReport({.setup = secondOfThreeSetup, .withoutSysAdmin = true},
                 report({loopback(),
                         {.name = "v0",
                          .mac = "02:00:00:00:00:01",
                          .up = true,
                          .addresses = {"198.51.100.1/24"},
                          .veth = notFound}}));
    expectReport({.setup = lastEntrySetup, .withoutSysAdmin = true},
                 report(lastEntryHome(notFound, notFound)));
}

// ifpeer in a pid namespace of its own, in the network namespace green: with a /proc of that pid
// namespace, and with the sandbox's /proc, where its own pid and thread id name the sandbox's
// first process, which is in another network namespace. The starting namespace is the thread's
// own either way: the switch back after the search returns to green, and br0's address comes
// from there, not the address of trap, the link of the same index in the sandbox's namespace.
TEST(VethPeer, StartingNamespaceIsTheThreadsOwnWhateverProcBelongsTo) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string setup = R"(
ip netns add green
ip netns add blue
ip -n green link add v0 index 2 address 02:00:00:00:00:01 type veth peer name p0 index 3 netns blue
ip -n green link add br0 index 4 address 02:00:00:00:00:04 type bridge
ip -n green addr add 192.0.2.9/24 dev br0
ip link add trap index 4 type bridge
ip addr add 192.0.2.2/24 dev trap
)";
    const std::string expected =
        report({loopback(),
                {.name = "v0",
                 .mac = "02:00:00:00:00:01",
                 .veth = foundSection("blue", "p0", {{"lo", false, {}}, {"p0", false, {}}})},
                {.name = "br0", .mac = "02:00:00:00:00:04", .addresses = {"192.0.2.9/24"}}});
    struct Case {
        const char* what;
        std::vector<std::string> wrapper;
    };
    const std::vector<Case> cases = {
        {"a /proc of its own pid namespace",
         {"ip", "netns", "exec", "green", "unshare", "--pid", "--fork", "--mount-proc"}},
        {"the parent pid namespace's /proc",
         {"ip", "netns", "exec", "green", "unshare", "--pid", "--fork"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectReport({.setup = setup, .environment = runEnvironment(), .wrapper = c.wrapper},
                     expected);
    }
}

// A /proc in which the running thread is not visible: that of a pid namespace below the one
// ifpeer runs in, held by a process whose mount namespace ifpeer enters. The own namespace file
// cannot be opened, and the report is the line that says so.
TEST(VethPeer, ThreadNotVisibleInProcGivesTheNamespaceErrorLine) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string script = R"sh(
unshare --mount --pid --fork --mount-proc sleep "$holdFor" </dev/null >/dev/null 2>&1 &
holder=$!
innerProc() { ! nsenter -t "$holder" -m test -e /proc/self; }
settle "the /proc of the inner pid namespace" innerProc
exec nsenter -t "$holder" -m "$1"
)sh";
    expectReport({.setup = "ip link set lo up",
                  .environment = runEnvironment(),
                  .wrapper = {"/bin/sh", "-ec", shellHelpers() + script, "sh"}},
                 "Error getting current namespace: no such file or directory\n");
}

// A namespace that the run may enter but not leave: ifpeer runs as root of a user namespace of
// its own, still in the starting network namespace, which belongs to the outer user namespace;
// the entry "inner" is a network namespace made inside the user namespace. setns into it
// succeeds, the switch back fails with EPERM, and the report ends with the line that says so:
// the link after v0, and br0 with its address, would be listed from inside "inner".
TEST(VethPeer, RefusedSwitchBackEndsTheReport) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string setup = R"(
ip link set lo up
ip link add v0 index 2 address 02:00:00:00:00:01 type veth peer name v1 index 3 address 02:00:00:00:00:02
ip link add br0 index 4 address 02:00:00:00:00:04 type bridge
ip addr add 192.0.2.1/24 dev br0
ip link set br0 up
)";
    // Made from inside the user namespace; the shell then runs what follows it (ifpeer, or
    // strace and ifpeer).
    const std::string makeInner =
        "touch /run/netns/inner && unshare --net sh -c 'mount --bind /proc/self/ns/net "
        "/run/netns/inner && ip link set lo up && ip addr add 203.0.113.7/24 dev lo' && "
        "exec \"$@\"";
    const std::vector<std::string> insideUserNamespace = {"unshare", "-U", "-r",      "-m",
                                                          "sh",      "-c", makeInner, "sh"};
    const std::string errorLine =
        "Error returning to the starting namespace: operation not permitted\n";
    const std::string expected =
        "lo   65536 UP\n"
        "   127.0.0.1/8\n"
        "\n"
        "v0  02:00:00:00:00:01 1500 DOWN\n"
        "   Veth interface\n" +
        errorLine;
    expectReport({.setup = setup, .wrapper = insideUserNamespace}, expected);

    // Traced: after the refused setns, nothing but the error line and the close of origNS.
    const ScratchDir scratch;
    const std::string file = scratch.path() + "/trace";
    std::vector<std::string> traced = insideUserNamespace;
    for (const std::string& word : straceCommand(file, {"-e", "trace=setns,socket,write,close"})) {
        traced.push_back(word);
    }
    const RunResult run =
        runInSandbox({.setup = setup, .environment = runEnvironment(), .wrapper = traced});
    EXPECT_EQ(run.out, expected) << run.setupLog;
    std::vector<std::string> calls;
    for (const TracedCall& call : readTrace(file)) {
        calls.push_back(call.name + " " + call.resultWithoutDescription());
    }
    const auto refused = std::find(calls.begin(), calls.end(), "setns -1 EPERM");
    ASSERT_NE(refused, calls.end()) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::vector<std::string>(refused, calls.end()),
              (std::vector<std::string>{"setns -1 EPERM",
                                        "write " + std::to_string(errorLine.size()), "close 0"}));
}

}  // namespace
}  // namespace ifpeer::test
