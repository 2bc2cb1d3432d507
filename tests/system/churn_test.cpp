// The report while links and named namespaces come and go: in one sandbox background loops
// create and delete veth pairs, bridges and named namespaces (moving veth ends into them) while
// ifpeer runs again and again. Every run must exit with 0, write nothing on standard error, and
// print either the interrupted-listing line alone or a report whose blocks are all well formed.
//
// Fixed links show that the thread always comes home after a peer search: anchor0 (index 100000,
// so it comes after every other link) carries 203.0.113.1/24, and every other namespace holds a
// "trap" bridge with the same index and 192.0.2.77/24. A report made from the wrong namespace
// would show the trap's address in anchor0's block. The search just before it, lone0's, finds
// nothing and ends in zbusy, where link listings are often interrupted by churn of their own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "support/report_text.hpp"

namespace ifpeer::test {
namespace {

constexpr int maxRuns = 300;
constexpr int maxSeconds = 45;

const std::string interruptedLine = linkListingError("results may be incomplete or inconsistent");

// stay0's peer sits in "fixed", which nothing changes, so its block never varies.
const std::string stayBlock =
    "stay0  02:00:00:00:00:01 1500 DOWN\n"
    "   Veth interface\n"
    "   Peer in namespace: fixed as stay1\n"
    "      192.0.2.9/24\n"
    "   Interfaces in namespace: fixed\n"
    "     lo DOWN\n"
    "     stay1 DOWN\n"
    "        192.0.2.9/24\n"
    "     trap DOWN\n"
    "        192.0.2.77/24\n";
// lone0's peer is in the starting namespace: its search goes through every entry, zbusy last,
// and with index 99999 it is the last search before anchor0's block.
const std::string loneBlock =
    "lone0  02:00:00:00:00:03 1500 DOWN\n"
    "   Veth interface\n" +
    peerNotFoundLine;
const std::string anchorLine = "anchor0  02:00:00:00:00:02 1500 DOWN\n";
const std::string anchorAddress = "   203.0.113.1/24\n";

const std::string fixedTopology = R"(
ip netns add fixed
ip link add stay0 address 02:00:00:00:00:01 type veth peer name stay1 netns fixed
ip -n fixed addr add 192.0.2.9/24 dev stay1
ip -n fixed link add trap index 100000 type bridge
ip -n fixed addr add 192.0.2.77/24 dev trap
ip link add anchor0 index 100000 address 02:00:00:00:00:02 type bridge
ip addr add 203.0.113.1/24 dev anchor0
ip link add lone0 index 99999 address 02:00:00:00:00:03 type veth peer name lone1
ip netns add zbusy
ip -n zbusy link add trap index 100000 type bridge
ip -n zbusy addr add 192.0.2.77/24 dev trap
for k in $(seq 1 24); do echo "link add f$k type bridge"; done | ip -n zbusy -batch -
)";

// The driver, run as the sandbox's program after its head sets dir, ifpeer, maxRuns and
// maxSeconds: starts the churn loops, runs ifpeer until maxRuns or maxSeconds, saving each run's
// status and output under dir, then stops the loops. The churn namespaces sort before "fixed", so
// stay0's search passes through them.
const std::string driverBody = R"sh(
# One churn loop; several run side by side, since each link deletion waits for the kernel.
churn() {
    j=$1
    i=0
    while [ ! -e "$dir/stop" ]; do
        i=$((i + 1))
        ns=churn$j$((i % 2))
        if ip netns add "$ns"; then
            ip -n "$ns" link add trap index 100000 type bridge
            ip -n "$ns" addr add 192.0.2.77/24 dev trap
        fi
        ip link add "v$j-$i" type veth peer name "p$j-$i"
        ip link set "p$j-$i" netns "$ns"
        ip link add "b$j-$i" type bridge
        ip link del "v$j-$((i - 1))"
        ip link del "b$j-$((i - 1))"
        ip netns del "churn$j$(((i + 1) % 2))"
    done
    echo "$i" >"$dir/rounds.$j"
}
# Bridges come and go in zbusy, whose link dump spans several datagrams, so that listings made
# there are often interrupted. It sorts last: every search that finds nothing ends there.
busy() {
    j=$1
    i=0
    while [ ! -e "$dir/stop" ]; do
        i=$((i + 1))
        ip -n zbusy link add "x$j-$i" type bridge
        ip -n zbusy link del "x$j-$((i - 1))"
    done
}
loops=
for j in 1 2 3 4; do
    churn "$j" >/dev/null 2>&1 &
    loops="$loops $!"
done
for j in 1 2 3; do
    busy "$j" >/dev/null 2>&1 &
    loops="$loops $!"
done
start=$(date +%s)
n=0
while [ "$n" -lt "$maxRuns" ] && [ $(($(date +%s) - start)) -lt "$maxSeconds" ]; do
    n=$((n + 1))
    "$ifpeer" >"$dir/out.$n" 2>"$dir/err.$n"
    echo "$?" >"$dir/status.$n"
done
echo "$n" >"$dir/runs"
touch "$dir/stop"
wait $loops
exit 0
)sh";

std::string driverScript(const std::string& dir) {
    std::string head = "#!/bin/sh\n";
    head += "dir='" + dir + "'\n";
    head += "ifpeer='" + ifpeerPath() + "'\n";
    head += "maxRuns=" + std::to_string(maxRuns) + "\n";
    head += "maxSeconds=" + std::to_string(maxSeconds) + "\n";
    return head + driverBody;
}

// A report split into blocks, each block's text without its closing empty line.
struct Block {
    std::string name;
    std::string text;
};

// Checks the shape of every line of a report and splits it into blocks. Gives an empty text when
// the report is well formed, else what is wrong.
std::string parseReport(const std::string& out, std::vector<Block>& blocks) {
    static const std::regex linkLine(
        R"(([^ ]+)  (([0-9a-f]{2})(:[0-9a-f]{2})*)? [0-9]+ (UP|DOWN))");
    static const std::regex addressLine(R"( +[0-9]{1,3}(\.[0-9]{1,3}){3}/[0-9]{1,2})");
    static const std::regex peerLine(R"(   Peer in namespace: [^ ]+ as [^ ]+)");
    static const std::regex listLine(R"(   Interfaces in namespace: [^ ]+)");
    static const std::regex listedLink(R"(     [^ ]+ (UP|DOWN))");

    if (out.empty() || !out.ends_with("\n\n")) {
        return "the report does not end with a block's empty line";
    }
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    // Where a block stands: its link line, then address lines (indent 3), then optionally the veth
    // section: a found peer with addresses (indent 6) and the interface list with addresses
    // (indent 8), or the not-found line; then the empty line.
    enum class At { start, addresses, peer, peerAddresses, listed, notFound } at = At::start;
    auto indentOf = [](const std::string& line) { return line.find_first_not_of(' '); };
    Block block;
    bool listedLinks = false;  // the interface list has shown a link, so addresses may follow
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string where = "line " + std::to_string(i + 1) + " \"" + line + "\"";
        std::smatch match;
        if (at == At::start) {
            if (!std::regex_match(line, match, linkLine)) {
                return where + ": not a link line";
            }
            block = {match[1].str(), line + "\n"};
            at = At::addresses;
            listedLinks = false;
            continue;
        }
        if (line.empty()) {
            if (at == At::peer || at == At::peerAddresses) {
                return where + ": veth section without its end";
            }
            blocks.push_back(block);
            at = At::start;
            continue;
        }
        block.text += line + "\n";
        const bool isAddress = std::regex_match(line, addressLine);
        if (at == At::addresses && isAddress && indentOf(line) == 3) {
            continue;
        }
        if (at == At::addresses && line == "   Veth interface") {
            at = At::peer;
            continue;
        }
        if (at == At::peer && std::regex_match(line, peerLine)) {
            at = At::peerAddresses;
            continue;
        }
        if (at == At::peer && line + "\n" == peerNotFoundLine) {
            at = At::notFound;
            continue;
        }
        if (at == At::peerAddresses && isAddress && indentOf(line) == 6) {
            continue;
        }
        if (at == At::peerAddresses && std::regex_match(line, listLine)) {
            at = At::listed;
            continue;
        }
        if (at == At::listed && std::regex_match(line, listedLink)) {
            listedLinks = true;
            continue;
        }
        if (at == At::listed && listedLinks && isAddress && indentOf(line) == 8) {
            continue;
        }
        return where + ": out of place";
    }
    return {};
}

TEST(Churn, ReportsStayWholeWhileLinksAndNamespacesComeAndGo) {
    IFPEER_REQUIRE_SANDBOX();
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string driver = scratch.path() + "/driver.sh";
    std::ofstream(driver) << driverScript(scratch.path());
    ASSERT_EQ(chmod(driver.c_str(), 0755), 0);

    const RunResult run = runInSandbox({.setup = fixedTopology, .program = driver});
    ASSERT_TRUE(run.exitedWithZero()) << run.err << run.setupLog;

    const int runs = std::atoi(readFile(scratch.path() + "/runs").c_str());
    ASSERT_GT(runs, 0);
    int complete = 0;
    int interrupted = 0;
    int anchorWithoutAddress = 0;
    int churnBlocks = 0;
    for (int n = 1; n <= runs; ++n) {
        const std::string base = scratch.path() + "/";
        const std::string out = readFile(base + "out." + std::to_string(n));
        SCOPED_TRACE("run " + std::to_string(n) + ", output:\n" + out);
        EXPECT_EQ(readFile(base + "status." + std::to_string(n)), "0\n");
        EXPECT_EQ(readFile(base + "err." + std::to_string(n)), "");
        if (out == interruptedLine) {
            ++interrupted;
            continue;
        }
        std::vector<Block> blocks;
        const std::string problem = parseReport(out, blocks);
        if (!problem.empty()) {
            ADD_FAILURE() << problem;
            continue;
        }
        ++complete;
        int stay = 0;
        int lone = 0;
        int anchor = 0;
        for (const Block& block : blocks) {
            if (block.name == "stay0") {
                ++stay;
                EXPECT_EQ(block.text, stayBlock);
            } else if (block.name == "lone0") {
                ++lone;
                EXPECT_EQ(block.text, loneBlock);
            } else if (block.name == "anchor0") {
                ++anchor;
                // An address dump interrupted by the churn gives no address line; the trap's
                // address would mean the thread stayed in another namespace.
                if (block.text == anchorLine) {
                    ++anchorWithoutAddress;
                } else {
                    EXPECT_EQ(block.text, anchorLine + anchorAddress);
                }
            } else if (block.name != "lo" && block.name != "lone1") {
                ++churnBlocks;
            }
        }
        EXPECT_EQ(blocks.front().name, "lo");
        EXPECT_EQ(stay, 1);
        EXPECT_EQ(lone, 1);
        EXPECT_EQ(anchor, 1);
    }
    int rounds = 0;
    for (int j = 1; j <= 4; ++j) {
        rounds += std::atoi(readFile(scratch.path() + "/rounds." + std::to_string(j)).c_str());
    }
    std::cout << "churn: " << runs << " runs while 4 loops made " << rounds
              << " rounds: " << complete << " complete reports (" << churnBlocks
              << " blocks of churned links, " << anchorWithoutAddress
              << " with anchor0's address dump interrupted), " << interrupted
              << " interrupted link listings\n";
    RecordProperty("rounds", rounds);
    RecordProperty("runs", runs);
    RecordProperty("complete", complete);
    RecordProperty("interrupted", interrupted);
    RecordProperty("anchorWithoutAddress", anchorWithoutAddress);
}

}  // namespace
}  // namespace ifpeer::test
