// ifpeer-all on the real kernel, in a sandbox that has its own pid namespace and /proc (so that
// it sees the sandbox's processes alone): namespaces held by unshare --net sleep, in cgroups of
// the naming table's shapes made for the test; its report is compared byte for byte with
// ifpeer's where the same names are bound by hand; and the sandbox's mount table and /run are the
// same after it, with /run/netns present or absent, after signals midway and a reader that goes.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.hpp"

namespace ifpeer::test {
namespace {

const std::string dockerId = "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";

// Shell functions of every script. $CG is the test's cgroup (TestCgroup), here in the v2
// hierarchy and in v1's name=systemd, removed once the sandbox has ended.
const std::string prelude = shellHelpers() + R"sh(
V2=/sys/fs/cgroup/unified$CG
V1=/sys/fs/cgroup/systemd$CG
trap stopHolders EXIT
# hold VAR CGROUP-DIR: a holder (startHolder) in CGROUP-DIR ("" leaves it where it is), with a
# veth v-VAR to its eth0; its pid in $VAR.
hold() {
    startHolder "$2"
    ip link add "v-$1" type veth peer name eth0 netns "$holder"
    eval "$1=$holder"
}
# bind NAME PID: NAME in /run/netns/ for the namespace of PID, as by hand.
bind() {
    touch "/run/netns/$1"
    mount --bind "/proc/$2/ns/net" "/run/netns/$1"
}
# What must not change: the mount table and every file under /run, with its type and mode.
state() {
    cat /proc/self/mountinfo
    find /run -xdev -printf '%p %y %m %l\n' 2>/dev/null | sort
    ls -la --time-style=+ /run/netns 2>&1 || :
}
)sh";

// Runs script in the sandbox under a pid namespace and /proc of its own; $1 is ifpeer and $2
// ifpeer-all, $T a scratch folder of this run.
RunResult runScript(const std::string& script) {
    const ScratchDir scratch;  // $T, for the files of the script
    const TestCgroup cgroup;
    return runInSandbox(
        {.environment = runEnvironment({cgroup.environmentEntry(), "T=" + scratch.path()}),
         .wrapper = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-ec",
                     prelude + script, "sh", ifpeerPath()},
         .program = IFPEER_ALL_BINARY});
}

// Splits the output at the shell's marker lines ("-- ...").
std::vector<std::string> parts(const std::string& out) {
    std::vector<std::string> pieces(1);
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start + 1);
        if (line.starts_with("-- ")) {
            pieces.emplace_back();
        } else {
            pieces.back() += line;
        }
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return pieces;
}

std::string peerLine(const std::string& name) {
    return "   Peer in namespace: " + name + " as eth0\n";
}

// Holders in the table's shapes, two in one cgroup, one with a name of its own, one behind a
// symbolic link, blue named twice and with a process in it: ifpeer-all reports them as ifpeer
// does once the same names are bound by hand.
TEST(All, NamesEveryNamespaceAsIfBoundByHand) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(R"sh(
ip netns add blue
ip link add v-blue type veth peer name eth0 netns blue
touch /run/netns/blue-again
mount --bind /run/netns/blue /run/netns/blue-again
ip netns exec blue sleep "$holdFor" </dev/null >/dev/null 2>&1 &
holders="$holders $!"
hold dock "$V2/system.slice/docker-)sh" +
                                    dockerId + R"sh(.scope"
hold web "$V2/lxc.payload.web"
hold web2 "$V2/lxc.payload.web"
hold box "$V1/machine.slice/machine-my\x2dbox.scope"
hold plain ""
hold named ""
ip netns attach named "$named"
hold linked ""
ln -s "/proc/$linked/ns/net" /run/netns/linked
state > "$T/before"
"$2"
state > "$T/after"
cmp -s "$T/before" "$T/after" || { diff "$T/before" "$T/after" >&2; exit 1; }
echo "-- by hand"
bind docker-3f4e5a6b7c8d "$dock"
bind lxc-web "$web"
bind lxc-web-2 "$web2"
bind machine-my-box "$box"
bind "pid-$plain" "$plain"
"$1"
echo "-- pid $plain"
)sh");
    const std::vector<std::string> out = parts(run.out);
    ASSERT_EQ(out.size(), 3U) << run.out << run.err << run.setupLog;
    EXPECT_EQ(out[0], out[1]);
    const std::string plain = run.out.substr(run.out.rfind("-- pid ") + 7);
    for (const std::string& name :
         {std::string("blue"), std::string("docker-3f4e5a6b7c8d"), std::string("lxc-web"),
          std::string("lxc-web-2"), std::string("machine-my-box"), std::string("named"),
          std::string("linked"), "pid-" + plain.substr(0, plain.size() - 1)}) {
        EXPECT_NE(out[0].find(peerLine(name)), std::string::npos) << name << "\n" << out[0];
    }
    EXPECT_EQ(out[0].find("Peer not found"), std::string::npos) << out[0];
    expectCleanRun(run);
}

// No /run/netns at all: the view makes one on a tmpfs of its own, and none appears outside it.
TEST(All, HostWithoutNetnsDirectoryKeepsHavingNone) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(R"sh(
rmdir /run/netns
hold web "$V2/lxc.payload.web"
state > "$T/before"
"$2"
state > "$T/after"
cmp -s "$T/before" "$T/after" || { diff "$T/before" "$T/after" >&2; exit 1; }
! [ -e /run/netns ]
echo "-- by hand"
mkdir /run/netns
bind lxc-web "$web"
"$1"
)sh");
    const std::vector<std::string> out = parts(run.out);
    ASSERT_EQ(out.size(), 2U) << run.out << run.err << run.setupLog;
    EXPECT_EQ(out[0], out[1]);
    EXPECT_NE(out[0].find(peerLine("lxc-web")), std::string::npos) << out[0];
    expectCleanRun(run);
}

// SIGTERM and SIGINT while the view is being built (each bind held up by strace), and a reader
// that goes at the first byte: the mount table and /run are as before, and the namespaces live
// no longer than their holders (a veth goes with its namespace once the holder is killed).
TEST(All, LeavesNothingBehindOnEveryWayOut) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(R"sh(
ip netns add blue
hold web "$V2/lxc.payload.web"
hold box ""
state > "$T/before"
thirdMountMade() {
    mounts=$(grep -c '^mount(' "$T/trace" 2>/dev/null || :)
    [ "${mounts:-0}" -ge 3 ]
}
for signal in TERM INT; do
    # A background job of the shell starts with SIGINT ignored; env gives it back its default.
    rm -f "$T/trace"
    env --default-signal=INT strace -o "$T/trace" -e trace=mount \
        -e inject=mount:delay_exit=300000:when=3+ "$2" >/dev/null &
    tracer=$!
    # Until the third mount, the first bind, is made and held up: a loaded machine (or a
    # sanitized build) may take far longer than a moment to get there.
    settle "a bind under way" thirdMountMade
    tracee=$(cat "/proc/$tracer/task/$tracer/children")
    [ -n "$tracee" ]
    kill -"$signal" $tracee
    { wait "$tracer"; } 2>/dev/null || :
    # Killed halfway: the tmpfs mounted, a bind under way.
    tail -n 1 "$T/trace"
    [ "$(grep -c '^mount(' "$T/trace")" -ge 3 ]
    state > "$T/after"
    diff "$T/before" "$T/after" >&2
done
"$2" | head -c 1 >/dev/null
state > "$T/after"
diff "$T/before" "$T/after" >&2
echo "-- reader gone"
kill "$web" "$box"
wait "$web" "$box" 2>/dev/null || :
settle "v-web gone with its namespace" linkGone v-web
settle "v-box gone with its namespace" linkGone v-box
echo "-- namespaces gone"
)sh");
    EXPECT_EQ(run.out,
              "+++ killed by SIGTERM +++\n+++ killed by SIGINT +++\n-- reader gone\n"
              "-- namespaces gone\n")
        << run.err << run.setupLog;
    EXPECT_EQ(run.err, "") << run.setupLog;
    EXPECT_TRUE(run.exitedWithZero()) << run.waitStatus;
}

}  // namespace
}  // namespace ifpeer::test
