// The report on the real kernel, compared byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.hpp"
#include "support/report_text.hpp"

namespace ifpeer::test {
namespace {

TEST(Report, LoopbackAloneDownThenUp) {
    IFPEER_REQUIRE_SANDBOX();
    RunResult down = runInSandbox({});
    EXPECT_EQ(down.out, "lo   65536 DOWN\n\n");
    EXPECT_EQ(down.err, "");
    EXPECT_TRUE(down.exitedWithZero());

    RunResult up = runInSandbox({.setup = "ip link set lo up"});
    EXPECT_EQ(up.out, "lo   65536 UP\n   127.0.0.1/8\n\n");
    EXPECT_EQ(up.err, "");
    EXPECT_TRUE(up.exitedWithZero());
}

// One link of every kind this kernel offers, with fixed hardware addresses, unusual MTUs, both
// states and the address shapes that matter. The veth's peer stays in this namespace, which is
// not searched, so both ends say that the peer was not found.
TEST(Report, MixedTopologyOnAPipe) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runInSandbox({.setup = R"(
        ip link set lo up
        ip link add va0 address 02:00:00:00:0a:00 mtu 1280 type veth \
            peer name vb0 address 02:00:00:00:0b:00 mtu 9000
        ip link add br0 address 02:00:00:00:0c:00 type bridge
        ip tuntap add dev tun0 mode tun
        ip link add mv0 link br0 address 02:00:00:00:0d:00 type macvlan mode bridge
        ip link add ifb0 address 02:00:00:00:0e:00 type ifb
        ip link set tun0 mtu 68
        # va0 is up while its peer is down (no carrier); tun0 is up with no reader attached.
        ip link set va0 up
        ip link set tun0 up
        ip link set br0 up
        # 192.0.2.9/24 becomes a secondary address, which the kernel keeps behind the primary
        # 198.51.100.7/25 added after it: the report follows the kernel's order.
        ip addr add 192.0.2.1/24 dev va0
        ip addr add 192.0.2.9/24 dev va0
        ip addr add 198.51.100.7/25 dev va0
        ip addr add 198.51.100.1/24 dev br0
        ip addr add 203.0.113.1 peer 203.0.113.2/24 dev tun0
        ip addr add 203.0.113.77/8 dev ifb0
    )"});
    const std::string notFound = "   Veth interface\n" + peerNotFoundLine;
    EXPECT_EQ(run.out,
              "lo   65536 UP\n"
              "   127.0.0.1/8\n"
              "\n"
              "vb0  02:00:00:00:0b:00 9000 DOWN\n" +
                  notFound +
                  "\n"
                  "va0  02:00:00:00:0a:00 1280 UP\n"
                  "   192.0.2.1/24\n"
                  "   198.51.100.7/25\n"
                  "   192.0.2.9/24\n" +
                  notFound +
                  "\n"
                  "br0  02:00:00:00:0c:00 1500 UP\n"
                  "   198.51.100.1/24\n"
                  "\n"
                  "tun0   68 UP\n"
                  "   203.0.113.1/32\n"
                  "\n"
                  "mv0  02:00:00:00:0d:00 1500 DOWN\n"
                  "\n"
                  "ifb0  02:00:00:00:0e:00 1500 DOWN\n"
                  "   203.0.113.77/8\n"
                  "\n");
    expectCleanRun(run);
}

// The report of the colour topology below, built piece by piece for one palette.
std::string colorReport(const Palette& p) {
    const auto linkLine = [&](const std::string& name, const std::string& hw,
                              const std::string& mtu, bool up) {
        return paint(p.header, name) + " " + paint(p.addr, " " + hw) + paint(p.addr, " " + mtu) +
               " " + (up ? paint(p.up, "UP") : paint(p.down, "DOWN")) + "\n";
    };
    const auto addressLine = [&](const std::string& text) {
        return "   " + paint(p.ip, text) + "\n";
    };
    const std::string vethSection = "   " + paint(p.info, "Veth interface") + "\n" + "   " +
                                    paint(p.info, peerNotFoundText) + "\n";
    return linkLine("lo", "", "65536", true) + addressLine("127.0.0.1/8") + "\n" +
           linkLine("ve0", "02:00:00:00:0e:00", "1500", true) + addressLine("192.0.2.1/24") +
           vethSection + "\n" + linkLine("ve1", "02:00:00:00:0e:01", "1500", false) + vethSection +
           "\n";
}

// Every style of the report at every colour level, decided from the environment and from what
// standard output is.
TEST(Report, ColourFollowsEnvironmentAndOutput) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string setup = R"(
        ip link set lo up
        ip link add ve1 address 02:00:00:00:0e:01 type veth peer name ve0 address 02:00:00:00:0e:00
        ip link set ve0 up
        ip addr add 192.0.2.1/24 dev ve0
    )";
    struct Case {
        bool onTerminal;
        std::vector<std::string> variables;
        const Palette& expected;
    };
    const std::vector<Case> cases = {
        // A pipe is no terminal: bare, unless colour is forced, which gives 16 colours.
        {false, {}, noColor},
        {false, {"TERM=xterm-256color", "COLORTERM=truecolor"}, noColor},
        {false, {"CLICOLOR_FORCE=0"}, noColor},
        {false, {"CLICOLOR_FORCE=1"}, basic16},
        {false, {"CLICOLOR_FORCE=1", "TERM=xterm-256color", "COLORTERM=truecolor"}, basic16},
        // The terminal's name.
        {true, {}, noColor},
        {true, {"TERM="}, noColor},
        {true, {"TERM=dumb"}, noColor},
        {true, {"TERM=vt100"}, noColor},
        {true, {"TERM=XTERM"}, noColor},
        {true, {"TERM=xterm"}, basic16},
        {true, {"TERM=linux"}, basic16},
        {true, {"TERM=ansi"}, basic16},
        {true, {"TERM=xterm-color"}, basic16},
        {true, {"TERM=xterm-256color"}, palette256},
        {true, {"TERM=xterm-kitty"}, palette256},
        // COLORTERM comes before TERM; 24-bit terminals get the 256-colour bytes.
        {true, {"TERM=xterm", "COLORTERM=TrueColor"}, palette256},
        {true, {"TERM=dumb", "COLORTERM=24bit"}, palette256},
        {true, {"TERM=screen", "COLORTERM=truecolor"}, palette256},
        {true, {"TERM=screen", "COLORTERM=truecolor", "TERM_PROGRAM=tmux"}, palette256},
        {true, {"TERM=dumb", "COLORTERM=yes"}, palette256},
        {true, {"TERM=dumb", "COLORTERM=true"}, palette256},
        {true, {"TERM=dumb", "COLORTERM=no"}, noColor},
        {true, {"TERM=dumb", "GOOGLE_CLOUD_SHELL=true"}, palette256},
        {true, {"TERM=dumb", "GOOGLE_CLOUD_SHELL=TRUE"}, noColor},
        // Switches and forcing.
        {true, {"TERM=xterm-256color", "NO_COLOR=1"}, noColor},
        {true, {"TERM=xterm-256color", "NO_COLOR=1", "CLICOLOR_FORCE=1"}, noColor},
        {true, {"TERM=xterm-256color", "NO_COLOR="}, palette256},
        {true, {"TERM=xterm-256color", "CLICOLOR=0"}, noColor},
        {true, {"TERM=xterm-256color", "CLICOLOR=1"}, palette256},
        {true, {"TERM=xterm-256color", "CLICOLOR=0", "CLICOLOR_FORCE=0"}, noColor},
        {true, {"TERM=xterm-256color", "CLICOLOR=0", "CLICOLOR_FORCE=1"}, palette256},
        {true, {"TERM=dumb", "CLICOLOR=0", "CLICOLOR_FORCE=1"}, basic16},
        {true, {"TERM=dumb", "CLICOLOR_FORCE=1"}, basic16},
        {true, {"TERM=xterm", "CLICOLOR_FORCE=1"}, basic16},
        // CI means no terminal, whatever descriptor 1 is.
        {true, {"TERM=xterm-256color", "CI=true"}, noColor},
        {true, {"TERM=xterm-256color", "CI=1", "CLICOLOR_FORCE=1"}, basic16},
        {true, {"TERM=xterm-256color", "CI="}, palette256},
    };
    for (const Case& c : cases) {
        std::vector<std::string> environment = {sandboxPath};
        std::string label = c.onTerminal ? "terminal" : "pipe";
        for (const std::string& variable : c.variables) {
            environment.push_back(variable);
            label += " " + variable;
        }
        SCOPED_TRACE(label);
        const RunResult run =
            runInSandbox({.setup = setup, .environment = environment, .onTerminal = c.onTerminal});
        EXPECT_EQ(run.out, colorReport(c.expected));
        expectCleanRun(run);
    }
}

TEST(Report, HiddenProcGivesTheNamespaceErrorLineAlone) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runInSandbox({.setup = R"(
        ip link set lo up
        mount -t tmpfs tmpfs /proc
    )"});
    EXPECT_EQ(run.out, "Error getting current namespace: no such file or directory\n");
    expectCleanRun(run);
}

// A descriptor limit that the kernel enforces. With 0, 1 and 2 open (the dynamic loader needs a
// fourth, so the namespace file cannot be the one refused), a limit of 4 leaves no room for the
// link dump's socket, and 5 none for a socket inside a visited namespace, whose handle takes the
// last descriptor: that listing fails, and the search ends with the not-found line. With 6 the
// peer is found.
TEST(Report, DescriptorLimitEndsTheRunOrTheSearchWithItsErrorText) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string setup = R"(
        ip netns add blue
        ip link add v0 address 02:00:00:00:0f:00 type veth peer name p0 netns blue
    )";
    struct Case {
        const char* limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"--nofile=4", "Error listing links: too many open files\n"},
        {"--nofile=5",
         "lo   65536 DOWN\n\n"
         "v0  02:00:00:00:0f:00 1500 DOWN\n"
         "   Veth interface\n" +
             peerNotFoundLine + "\n"},
        {"--nofile=6",
         "lo   65536 DOWN\n\n"
         "v0  02:00:00:00:0f:00 1500 DOWN\n"
         "   Veth interface\n"
         "   Peer in namespace: blue as p0\n"
         "   Interfaces in namespace: blue\n"
         "     lo DOWN\n"
         "     p0 DOWN\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const RunResult run = runInSandbox({.setup = setup,
                                            .environment = runEnvironment(),
                                            .wrapper = {"prlimit", c.limit, "--"}});
        EXPECT_EQ(run.out, c.expected) << run.setupLog;
        expectCleanRun(run);
    }
}

}  // namespace
}  // namespace ifpeer::test
