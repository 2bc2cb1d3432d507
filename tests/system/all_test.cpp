// ifpeer-all on the real kernel, in a sandbox that has its own pid namespace and /proc (so that
// it sees the sandbox's processes alone): namespaces held by unshare --net sleep, in cgroups of
// the naming table's shapes made for the test; its report is compared byte for byte with
// ifpeer's where the same names are bound by hand; and the sandbox's mount table and /run are the
// same after it, with /run/netns present or absent, after signals midway and a reader that goes.

#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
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
# hold_user VAR: as hold, but the process is uid 65534's, in a user namespace of its own that
# uid 65534 owns, as any local user can make one.
hold_user() {
    setpriv --reuid=65534 --regid=65534 --clear-groups unshare -rn sleep 60 </dev/null >/dev/null 2>&1 &
    h=$!
    holders="$holders $h"
    tries=0
    while [ "$(readlink "/proc/$h/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ] ||
          [ "$(stat -c %u "/proc/$h")" != 65534 ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 1000 ] || { echo "holder $1 did not enter its namespace" >&2; exit 1; }
        sleep 0.01
    done
    ip link add "v-$1" type veth peer name eth0 netns "$h"
    eval "$1=$h"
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

// What follows the last marker line that starts so, up to its line feed.
std::string afterMarker(const std::string& out, const std::string& marker) {
    const std::size_t at = out.rfind(marker);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t from = at + marker.size();
    return out.substr(from, out.find('\n', from) - from);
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
    const std::vector<std::string> out = markerParts(run.out);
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
    const std::vector<std::string> out = markerParts(run.out);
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

// Names no user can take from root: a cgroup delegated to uid 65534, holding the docker and
// LXC forms, and a namespace whose user namespace uid 65534 owns, are each named user-65534-,
// also when ifpeer-all runs in a cgroup namespace of its own.
TEST(All, NamesOfAUserSayWhose) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(R"sh(
mkdir -p "$V2/user-delegated"
chown 65534 "$V2/user-delegated"
hold dock "$V2/user-delegated/docker-)sh" +
                                    dockerId + R"sh(.scope"
chown 65534 "$V2/user-delegated/docker-)sh" +
                                    dockerId + R"sh(.scope"
hold web "$V2/user-delegated/lxc.payload.web"
chown 65534 "$V2/user-delegated/lxc.payload.web"
hold root "$V2/system.slice/docker-)sh" +
                                    dockerId + R"sh(.scope"
hold_user own
"$2"
echo "-- in a cgroup namespace of its own"
# Rooted at a cgroup of its own, where every holder's path starts with /..
mkdir -p "$V2/runner"
sh -c 'echo $$ > "$1/cgroup.procs"; exec unshare --cgroup "$2"' sh "$V2/runner" "$2"
echo "-- pid $own"
)sh");
    const std::vector<std::string> out = markerParts(run.out);
    ASSERT_EQ(out.size(), 3U) << run.out << run.err << run.setupLog;
    // Where its paths start at its own cgroup, it takes the host's view all the same.
    EXPECT_EQ(out[1], out[0]);
    const std::string own = afterMarker(run.out, "-- pid ");
    for (const std::string& name :
         {std::string("user-65534-docker-3f4e5a6b7c8d"), std::string("user-65534-lxc-web"),
          std::string("docker-3f4e5a6b7c8d"), "user-65534-pid-" + own}) {
        EXPECT_NE(out[0].find(peerLine(name)), std::string::npos) << name << "\n" << out[0];
    }
    EXPECT_EQ(out[0].find("Peer not found"), std::string::npos) << out[0];
    expectCleanRun(run);
}

// Machine names whose escapes stand for control bytes keep those escapes as written, so each is
// one line of the report; a name that holds a control byte itself is named after its pid.
TEST(All, MachineNamesWithControlsStayOneLine) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(R"sh(
hold lf "$V1/machine.slice/machine-a\x0a   Peer in namespace: forged as eth9.scope"
hold esc "$V1/machine.slice/machine-b\x1b[31m.scope"
hold cr "$V1/machine.slice/machine-c\x0dd.scope"
hold rawesc "$V1/machine.slice/$(printf 'machine-d\033[31m.scope')"
hold rawcr "$V1/machine.slice/$(printf 'machine-e\rf.scope')"
"$2"
echo "-- pids $rawesc $rawcr"
)sh");
    const std::vector<std::string> out = markerParts(run.out);
    ASSERT_EQ(out.size(), 2U) << run.out << run.err << run.setupLog;
    for (const char* name : {"machine-a\\x0a   Peer in namespace: forged as eth9",
                             "machine-b\\x1b[31m", "machine-c\\x0dd"}) {
        EXPECT_NE(out[0].find(peerLine(name)), std::string::npos) << name << "\n" << out[0];
    }
    std::string pids = afterMarker(run.out, "-- pids ") + "\n";
    for (int i = 0; i < 2; ++i) {
        const std::size_t space = pids.find_first_of(" \n");
        const std::string pid = pids.substr(0, space);
        pids.erase(0, space + 1);
        EXPECT_NE(out[0].find(peerLine("pid-" + pid)), std::string::npos) << pid << out[0];
    }
    EXPECT_EQ(out[0].find("\n   Peer in namespace: forged"), std::string::npos) << out[0];
    EXPECT_EQ(out[0].find_first_of("\x1b\r"), std::string::npos) << out[0];
    expectCleanRun(run);
}

// Without CAP_SYS_PTRACE the namespace of another user's process (or of root's with more
// capabilities) cannot be opened: the report goes on without them, says how many were passed
// over, and exits 3.
TEST(All, ProcessesItMayNotExamineAreCounted) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(R"sh(
hold_user own
status=0
setpriv --bounding-set=-sys_ptrace "$2" || status=$?
echo "-- status $status"
"$2"
)sh");
    const std::vector<std::string> out = markerParts(run.out);
    ASSERT_EQ(out.size(), 2U) << run.out << run.err << run.setupLog;
    EXPECT_EQ(afterMarker(run.out, "-- status "), "3");
    EXPECT_NE(out[0].find("Peer not found"), std::string::npos) << out[0];
    EXPECT_EQ(out[1].find("Peer not found"), std::string::npos) << out[1];
    const std::string counted = " processes could not be examined: permission denied\n";
    EXPECT_TRUE(run.err.starts_with("ifpeer-all: ")) << run.err;
    EXPECT_NE(run.err.find(counted), std::string::npos) << run.err;
    // Nor can the cgroup namespace of process 1 be compared with its own.
    EXPECT_TRUE(run.err.ends_with(counted +
                                  "ifpeer-all: the owners of the names were not checked: the "
                                  "cgroup namespace of process 1: permission denied\n"))
        << run.err;
    EXPECT_TRUE(run.exitedWithZero()) << run.waitStatus;
}

// A process that moves to another namespace while the bind of its own is held up (stopped by
// strace between its placeholder and its mount): the name it gave holds the namespace it was in
// when examined, whose veth is found there, not the one it moved to.
TEST(All, AProcessThatMovesIsBoundWithItsTrueNamespace) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runScript(R"sh(
ip netns add other
ip link add v-other type veth peer name eth0 netns other
mkfifo "$T/go"
unshare --net sh -c 'read go < "$0"; exec nsenter --net=/run/netns/other sleep 60' "$T/go" \
    </dev/null >/dev/null 2>&1 &
mover=$!
holders="$holders $mover"
tries=0
while [ "$(readlink "/proc/$mover/ns/net")" = "$(readlink /proc/self/ns/net)" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 1000 ] || { echo "the mover did not enter its namespace" >&2; exit 1; }
    sleep 0.01
done
first=$(readlink "/proc/$mover/ns/net")
ip link add v-mover type veth peer name eth0 netns "$mover"
# Stopped once the mover's placeholder is made (other's is the first), before its bind.
strace -o "$T/trace" -e trace=mount,mknodat -e inject=mknodat:signal=SIGSTOP:when=2 \
    "$2" > "$T/out" &
tracer=$!
tries=0
until grep -q 'stopped by SIGSTOP' "$T/trace" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 3000 ] || { echo "no bind of the mover under way after 30 s" >&2; exit 1; }
    sleep 0.01
done
echo go > "$T/go"
tries=0
while [ "$(readlink "/proc/$mover/ns/net")" = "$first" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 3000 ] || { echo "the mover did not move" >&2; exit 1; }
    sleep 0.01
done
tracee=$(cat "/proc/$tracer/task/$tracer/children")
kill -CONT $tracee
wait "$tracer"
cat "$T/out"
echo "-- pid $mover"
)sh");
    const std::vector<std::string> out = markerParts(run.out);
    ASSERT_EQ(out.size(), 2U) << run.out << run.err << run.setupLog;
    const std::string mover = afterMarker(run.out, "-- pid ");
    const std::string& report = out[0];
    const std::size_t moverBlock = report.find("v-mover ");
    const std::size_t otherBlock = report.find("v-other ");
    ASSERT_NE(moverBlock, std::string::npos) << report;
    ASSERT_NE(otherBlock, std::string::npos) << report;
    const std::string moverPeer =
        report.substr(moverBlock, report.find("\n\n", moverBlock) - moverBlock);
    const std::string otherPeer =
        report.substr(otherBlock, report.find("\n\n", otherBlock) - otherBlock);
    EXPECT_NE(moverPeer.find(peerLine("pid-" + mover)), std::string::npos) << report;
    EXPECT_NE(otherPeer.find(peerLine("other")), std::string::npos) << report;
    expectCleanRun(run);
}

}  // namespace
}  // namespace ifpeer::test
