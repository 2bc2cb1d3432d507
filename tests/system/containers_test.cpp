// The recipes of the README for a container's network namespace, on the real kernel: a namespace
// that has no name, held only by a process (as a container's is), is made visible to the search
// with ip netns attach, or with a symbolic link in /run/netns/ to the process's namespace file.
//
// The process is started by a shell that then runs ifpeer, once while the process lives and once
// after it has been killed, and kills it on every way out; sleep's own time bounds it besides.
// The shell's own lines between the runs ("-- ...") mark each step in the expected output.

#include <gtest/gtest.h>

#include <string>

#include "sandbox.hpp"

namespace ifpeer::test {
namespace {

// Starts the holder (shellHelpers()), killed on every way out; the report's program is $1.
const std::string startHolder = R"sh(
trap stopHolders EXIT
startHolder
)sh";

// The veth veth-box (index 2, 192.0.2.1/24) in the starting namespace, its peer eth0
// (192.0.2.2/24, up) in the holder's namespace.
const std::string boxPair = R"sh(
ip link add veth-box index 2 address 02:00:00:00:00:02 type veth peer name eth0 netns "$holder"
ip addr add 192.0.2.1/24 dev veth-box
nsenter --net="/proc/$holder/ns/net" ip addr add 192.0.2.2/24 dev eth0
nsenter --net="/proc/$holder/ns/net" ip link set eth0 up
)sh";

const std::string boxBlock =
    "veth-box  02:00:00:00:00:02 1500 DOWN\n"
    "   192.0.2.1/24\n"
    "   Veth interface\n"
    "   Peer in namespace: box as eth0\n"
    "      192.0.2.2/24\n"
    "   Interfaces in namespace: box\n"
    "     lo DOWN\n"
    "     eth0 UP\n"
    "        192.0.2.2/24\n"
    "\n";

const std::string loBlock = "lo   65536 DOWN\n\n";

RunResult runScript(const std::string& script) {
    return runInSandbox(
        {.environment = runEnvironment(),
         .wrapper = {"/bin/sh", "-ec", shellHelpers() + startHolder + script, "sh"}});
}

// ip netns attach binds the holder's namespace as /run/netns/box: the peer is reported under
// that name, and still after the holder has gone, since the entry keeps the namespace alive;
// ip netns delete lets it go, and the veth with it.
TEST(Containers, AttachedNamespaceIsSearchedUnderItsName) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(boxPair + R"sh(
ip netns attach box "$holder"
"$1"
stopHolders
echo "-- holder gone"
"$1"
ip netns delete box
settle "veth-box deleted" linkGone veth-box
echo "-- box deleted"
"$1"
)sh");
    EXPECT_EQ(run.out, loBlock + boxBlock + "-- holder gone\n" + loBlock + boxBlock +
                           "-- box deleted\n" + loBlock)
        << run.setupLog;
    expectCleanRun(run);
}

// A symbolic link /run/netns/box to /proc/PID/ns/net: the peer is reported under the link's
// name while the holder lives. Once it has gone the link dangles, the search passes over it
// without a word, and a veth whose peer lives in the named namespace other, which comes after
// box, is still found.
TEST(Containers, SymbolicLinkToTheProcessNamespaceIsSearchedUnderItsName) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(boxPair + R"sh(
ip netns add other
ip link add veth-other index 3 address 02:00:00:00:00:03 type veth peer name eth0 netns other
ln -s "/proc/$holder/ns/net" /run/netns/box
"$1"
stopHolders
settle "veth-box deleted" linkGone veth-box
[ -L /run/netns/box ] && ! [ -e /run/netns/box ]
echo "-- holder gone, box dangles"
"$1"
)sh");
    const std::string otherBlock =
        "veth-other  02:00:00:00:00:03 1500 DOWN\n"
        "   Veth interface\n"
        "   Peer in namespace: other as eth0\n"
        "   Interfaces in namespace: other\n"
        "     lo DOWN\n"
        "     eth0 DOWN\n"
        "\n";
    EXPECT_EQ(run.out, loBlock + boxBlock + otherBlock + "-- holder gone, box dangles\n" + loBlock +
                           otherBlock)
        << run.setupLog;
    expectCleanRun(run);
}

}  // namespace
}  // namespace ifpeer::test
