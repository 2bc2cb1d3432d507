// ifpeer-all's peer search on the real kernel, against what an unprivileged user can make: a
// user namespace whose veth takes the index of a host veth's peer and names the host veth's
// index as its own peer, and one user namespace holding thousands of such pairs. ifpeer-all
// must name the true peer of every host veth, as ifpeer does with only the true namespaces
// bound, and stay quick. The user's namespace is named by ifpeer-all after its process; that
// name is not asserted, only that it never shows as a peer's.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace ifpeer::test {
namespace {

// Shell functions of every script: $1 is ifpeer, $2 ifpeer-all. user NAME SCRIPT runs SCRIPT
// as uid 65534 in a user and network namespace of its own, held open by a sleep, and waits until
// it has made link NAME there; its pid is in $user.
const std::string prelude = R"sh(
holders=
cleanup() {
    for h in $holders; do kill "$h" 2>/dev/null || :; done
    for h in $holders; do wait "$h" 2>/dev/null || :; done
    :
}
trap cleanup EXIT
user() {
    mkdir -p /run/user-made
    chmod 1777 /run/user-made
    rm -f /run/user-made/ready
    setpriv --reuid=65534 --regid=65534 --clear-groups unshare -rn \
        sh -ec "$2"'
        touch /run/user-made/ready
        exec sleep 60' </dev/null >"$T/user.log" 2>&1 &
    user=$!
    holders="$holders $user"
    # No limit of its own: the sandbox's, which scales with the machine's load, ends a run
    # that never gets there.
    until [ -e /run/user-made/ready ]; do
        kill -0 "$user" 2>/dev/null || { cat "$T/user.log" >&2; exit 1; }
        sleep 0.01
    done
    nsenter --net="/proc/$user/ns/net" ip link show "$1" >/dev/null
}
# pod NAME ADDRESS: a named namespace with a veth v-NAME to its eth0, up, holding ADDRESS.
pod() {
    ip netns add "$1"
    ip link add "v-$1" type veth peer name eth0 netns "$1"
    ip -n "$1" addr add "$2" dev eth0
    ip -n "$1" link set eth0 up
    ip link set "v-$1" up
}
)sh";

// Runs script in the sandbox under a pid namespace and /proc of its own, so that ifpeer-all
// sees the sandbox's processes alone; $T is a scratch folder of this run.
RunResult runScript(const std::string& script) {
    const ScratchDir scratch;
    return runInSandbox({.environment = runEnvironment({"T=" + scratch.path()}),
                         .wrapper = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                     "/bin/sh", "-ec", prelude + script, "sh", ifpeerPath()},
                         .program = IFPEER_ALL_BINARY});
}

// As uid 65534: fake1 at v-pod's index, so that fake0, its peer, names v-pod's index as its
// peer, with an address of its own. ifpeer, with the user's namespace bound by hand under a
// name that sorts first, takes fake0; ifpeer-all takes pod's eth0, as ifpeer does with pod alone.
TEST(AllSearch, UnprivilegedIndexDecoyDoesNotTakeThePeer) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(R"sh(
pod pod 192.0.2.2/24
host=$(ip -o link show v-pod | cut -d: -f1)
# fake0's index given too: the kernel registers the peer first, which would take a small free one.
user fake0 "ip link add fake1 index $host type veth peer name fake0 index $((host + 100))
ip addr add 203.0.113.9/24 dev fake0
ip link set fake0 up
ip link set fake1 up"
"$2"
echo "-- ifpeer, the true namespace alone"
"$1"
echo "-- ifpeer, the decoy bound first"
touch /run/netns/a-decoy
mount --bind "/proc/$user/ns/net" /run/netns/a-decoy
"$1"
)sh");
    const std::vector<std::string> out = markerParts(run.out);
    ASSERT_EQ(out.size(), 3U) << run.out << run.err << run.setupLog;
    EXPECT_EQ(out[0], out[1]);
    EXPECT_NE(out[0].find("   Peer in namespace: pod as eth0\n      192.0.2.2/24\n"),
              std::string::npos)
        << out[0];
    EXPECT_EQ(out[0].find("203.0.113.9"), std::string::npos) << out[0];
    // The decoy works on an index search: the row shows something.
    EXPECT_NE(out[2].find("   Peer in namespace: a-decoy as fake0\n      203.0.113.9/24\n"),
              std::string::npos)
        << out[2];
    expectCleanRun(run);
}

// One user namespace with 2,000 veth pairs, whose indices cover every host index, against ten
// pods: each host veth gets its pod's eth0, and the run takes no visit of the user's namespace,
// so it is quick (a generous limit, scaled with the sandbox's own).
TEST(AllSearch, ThousandsOfUserPairsTakeNoPeerAndNoTime) {
    IFPEER_REQUIRE_SANDBOX();
    const auto limit = runTimeLimit() / 6;
    const RunResult run = runScript(R"sh(
for i in 0 1 2 3 4 5 6 7 8 9; do pod "pod$i" "198.51.100.$((i + 10))/24"; done
user b2000 'i=1
while [ "$i" -le 2000 ]; do echo "link add a$i type veth peer name b$i"; i=$((i + 1)); done > /run/user-made/pairs
ip -batch /run/user-made/pairs'
[ "$(nsenter --net="/proc/$user/ns/net" ip -o link show type veth | wc -l)" -eq 4000 ]
started=$(date +%s%N)
"$2"
ended=$(date +%s%N)
echo "-- ifpeer, the pods alone"
"$1"
echo "-- $(( (ended - started) / 1000000 ))"
)sh");
    const std::vector<std::string> out = markerParts(run.out);
    ASSERT_EQ(out.size(), 3U) << run.out << run.err << run.setupLog;
    EXPECT_EQ(out[0], out[1]);
    for (int i = 0; i < 10; ++i) {
        const std::string section = "   Peer in namespace: pod" + std::to_string(i) +
                                    " as eth0\n      198.51.100." + std::to_string(i + 10) +
                                    "/24\n";
        EXPECT_NE(out[0].find(section), std::string::npos) << section << out[0];
    }
    EXPECT_EQ(out[0].find("Peer not found"), std::string::npos) << out[0];
    const std::string marker = "-- ";
    const std::chrono::milliseconds took{
        std::stoll(run.out.substr(run.out.rfind(marker) + marker.size()))};
    RecordProperty("ifpeer_all_ms", std::to_string(took.count()));
    EXPECT_LT(took, limit) << "ifpeer-all took " << took.count() << " ms";
    expectCleanRun(run);
}

}  // namespace
}  // namespace ifpeer::test
