// ifpeer-all with real container runtimes, LXC, Docker and Podman, each in a sandbox of its own
// (network, mount and pid namespaces, /proc mounted afresh, a tmpfs over every place a runtime
// writes and the rest of the host's files read-only): the container's host veth is reported with
// its peer under the table's name, as ifpeer reports it with that name bound by hand from the
// runtime's pid of the container; Podman's, which Podman names itself, under that name, as ifpeer
// reports it. The containers' cgroups go under the test's cgroup (TestCgroup), removed afterwards
// with everything the runtime leaves there. On each node a user's decoy (uid 65534) holds a veth
// whose peer claims the index of the container's host veth; the container's own peer is the one
// reported. The images are made here, from busybox: no registry is reached.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sandbox.hpp"

namespace ifpeer::test {
namespace {

// Whether every program is installed; where one is not, the test is skipped (or, when
// IFPEER_REQUIRE_KERNEL_TESTS is set, fails).
bool installed(const std::string& programs) {
    const std::string check =
        "for p in " + programs + "; do command -v \"$p\" >/dev/null 2>&1 || exit 1; done";
    return std::system(check.c_str()) == 0;
}

#define IFPEER_REQUIRE_PROGRAMS(programs, packages)                                              \
    do {                                                                                         \
        if (!installed(programs)) {                                                              \
            if (std::getenv("IFPEER_REQUIRE_KERNEL_TESTS") != nullptr) {                         \
                FAIL() << "missing one of " programs " (Debian packages " packages               \
                          "), and IFPEER_REQUIRE_KERNEL_TESTS is set";                           \
            }                                                                                    \
            GTEST_SKIP() << "kernel test skipped: needs " programs " (Debian packages " packages \
                            ")";                                                                 \
        }                                                                                        \
    } while (false)

// Runs script in a sandbox with a pid namespace and /proc of its own; $1 is ifpeer, $2
// ifpeer-all. Its output: ifpeer-all's report, a line "-- by hand", then ifpeer's.
// A user's decoy on the node, made once the container's host veth is there: as uid 65534, a user
// and network namespace of its own (unshare -rn) whose veth fake1 takes the index of the
// starting namespace's one veth, so that its peer fake0 (203.0.113.66/24) names that index as
// its peer's (fake0 has an index of its own: the kernel makes it first, and would give it the
// next free one, which may be that index); held by a sleeping process, whose pid is in $decoy and
// joins $holders.
const std::string decoy = R"sh(
startDecoy() {
    index=$(ip -o link show type veth | cut -d: -f1)
    [ "$(echo "$index" | wc -w)" = 1 ] || { echo "not one veth for the decoy: $index" >&2; exit 1; }
    setpriv --reuid=65534 --regid=65534 --clear-groups unshare -rn sh -ec '
        ip link add fake1 index "$1" type veth peer name fake0 index "$(($1 + 1))"
        ip addr add 203.0.113.66/24 dev fake0
        ip link set fake0 up
        exec sleep "$2"' sh "$index" "$holdFor" </dev/null >/dev/null &
    decoy=$!
    holders="$holders $decoy"
    settle "the decoy's veth pair" decoyMade
}
decoyMade() {
    kill -0 "$decoy" 2>/dev/null || { echo "the decoy's process ended" >&2; exit 1; }
    nsenter --net="/proc/$decoy/ns/net" ip link show fake0 >/dev/null 2>&1
}
)sh";

// The containers' cgroups go under $CG, the test's cgroup, removed with everything below it once
// the sandbox has ended.
RunResult runScript(const std::string& script) {
    const TestCgroup cgroup;
    return runInSandbox(
        {.environment = runEnvironment({cgroup.environmentEntry()}),
         .wrapper = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-ec",
                     shellHelpers() + decoy + script, "sh", ifpeerPath()},
         .program = IFPEER_ALL_BINARY,
         .hostReadOnly = true});
}

// The two reports are the same, and the container's veth is found under name.
void expectFoundUnder(const std::string& out, const std::string& veth, const std::string& name) {
    const std::size_t marker = out.find("-- by hand\n");
    ASSERT_NE(marker, std::string::npos) << out;
    const std::string all = out.substr(0, marker);
    EXPECT_EQ(all, out.substr(marker + 11));
    EXPECT_NE(all.find("\n" + veth + "  "), std::string::npos) << all;
    EXPECT_NE(all.find("   Peer in namespace: " + name + " as eth0\n"), std::string::npos) << all;
}

// For a run whose last line is "-- NAME", NAME the entry the runtime's container is expected
// under (its prefix given): the container's veth, the one line that begins "veth", is found
// under NAME, the same in both reports. Gives NAME, empty when there is none.
std::string expectContainerFoundUnder(const RunResult& run, const std::string& prefix) {
    const std::size_t nameAt = run.out.rfind("-- " + prefix);
    if (nameAt == std::string::npos) {
        ADD_FAILURE() << run.out << run.err << run.setupLog;
        return {};
    }
    std::string name = run.out.substr(nameAt + 3, run.out.size() - nameAt - 4);
    const std::string reports = run.out.substr(0, nameAt);
    const std::size_t vethAt = reports.find("\nveth");
    if (vethAt == std::string::npos) {
        ADD_FAILURE() << reports;
        return name;
    }
    const std::string veth = reports.substr(vethAt + 1, reports.find(' ', vethAt) - vethAt - 1);
    expectFoundUnder(reports, veth, name);
    return name;
}

TEST(Runtimes, LxcContainerIsFoundUnderItsName) {
    IFPEER_REQUIRE_SANDBOX();
    IFPEER_REQUIRE_PROGRAMS("lxc-create busybox", "lxc and busybox-static");
    const RunResult run = runScript(R"sh(
trap 'lxc-stop -n c1 -k >/dev/null 2>&1 || :; stopHolders' EXIT
# LXC makes its cgroups below its own: the shell's, moved into $CG in every hierarchy (each new v1
# cpuset on the way takes its parent's processors and memory nodes, without which it holds no
# process).
for h in $(awk '{ for (i = 7; $i != "-"; i++) {}; if ($(i + 1) ~ /^cgroup2?$/) print $5 }' \
           /proc/self/mountinfo); do
    d=$h
    for part in $(echo "$CG" | tr / ' '); do
        d=$d/$part
        [ -d "$d" ] || mkdir "$d"
        for f in cpuset.cpus cpuset.mems; do
            if [ -e "$d/$f" ] && [ -z "$(cat "$d/$f")" ]; then cat "${d%/*}/$f" >"$d/$f"; fi
        done
    done
    echo $$ >"$d/cgroup.procs"
done
mkdir /var/lib/lxc
lxc-create -n c1 -t busybox >/dev/null 2>&1
sed -i '/^lxc.net.0/d' /var/lib/lxc/c1/config
cat >> /var/lib/lxc/c1/config <<CONFIG
lxc.net.0.type = veth
lxc.net.0.flags = up
lxc.net.0.veth.pair = v-c1
lxc.init.cmd = /bin/sleep $holdFor
lxc.cgroup.dir.container = lxc.payload.c1
lxc.cgroup.dir.monitor = lxc.monitor.c1
lxc.cgroup.dir.monitor.pivot = lxc.pivot
CONFIG
lxc-start -n c1
lxc-wait -n c1 -s RUNNING -t "$settleSeconds"
startDecoy
"$2"
echo "-- by hand"
pid=$(lxc-info -n c1 -p -H)
grep -q "^0::$CG/lxc.payload.c1\$" "/proc/$pid/cgroup"
touch /run/netns/lxc-c1
mount --bind "/proc/$pid/ns/net" /run/netns/lxc-c1
"$1"
)sh");
    expectFoundUnder(run.out, "v-c1", "lxc-c1");
    expectCleanRun(run);
}

// The daemon changes no firewall rule or forwarding, its bridge is on a test network, and the
// container's cgroup path ends in docker/ID. The entry's name is the id docker ps shows.
TEST(Runtimes, DockerContainerIsFoundUnderItsName) {
    IFPEER_REQUIRE_SANDBOX();
    IFPEER_REQUIRE_PROGRAMS("/usr/sbin/dockerd /usr/bin/docker busybox",
                            "docker.io and busybox-static");
    const RunResult run = runScript(R"sh(
D="/usr/bin/docker -H unix:///run/docker.sock"
daemon=
cleanup() {
    $D rm -f d1 >/dev/null 2>&1 || :
    [ -z "$daemon" ] || { kill "$daemon"; wait "$daemon" || :; }
    stopHolders
}
trap cleanup EXIT
/usr/sbin/dockerd --iptables=false --ip6tables=false --ip-forward=false --ip-masq=false \
    --bip 192.0.2.1/24 --cgroup-parent "$CG/docker" -H unix:///run/docker.sock \
    >/run/dockerd.log 2>&1 &
daemon=$!
answers() { $D info >/dev/null 2>&1; }
settle "dockerd answering" answers || { tail -n 20 /run/dockerd.log >&2; exit 1; }
image=$(mktemp -d /run/image.XXXXXX)
mkdir "$image/bin"
cp "$(command -v busybox)" "$image/bin/busybox"
ln -s busybox "$image/bin/sleep"
tar -C "$image" -c . | $D import - busybox-local >/dev/null
# Its one line on standard error warns that forwarding is off, as asked.
$D run -d --name d1 busybox-local /bin/sleep "$holdFor" >/dev/null 2>/run/run.log ||
    { cat /run/run.log >&2; exit 1; }
startDecoy
"$2"
echo "-- by hand"
pid=$($D inspect -f '{{.State.Pid}}' d1)
name="docker-$($D ps -q -f name=d1)"
grep -q "^0::$CG/docker/" "/proc/$pid/cgroup"
touch "/run/netns/$name"
mount --bind "/proc/$pid/ns/net" "/run/netns/$name"
"$1"
echo "-- $name"
)sh");
    const std::string name = expectContainerFoundUnder(run, "docker-");
    EXPECT_EQ(name.size(), std::string("docker-").size() + 12) << name;
    expectCleanRun(run);
}

// Rootful Podman on a bridge network of its own (a CNI configuration in /run: a test subnet, no
// masquerading, so no firewall rule), which binds the container's namespace as
// /run/netns/netns-UUID itself: ifpeer-all gives that namespace no second entry, and its report
// is ifpeer's. crun refuses this machine's hybrid cgroup layout unless the unified hierarchy is
// out of sight, which the sandbox's mount namespace sees to.
TEST(Runtimes, PodmanContainerIsFoundUnderPodmansName) {
    IFPEER_REQUIRE_SANDBOX();
    IFPEER_REQUIRE_PROGRAMS("podman busybox", "podman and busybox-static");
    const RunResult run = runScript(R"sh(
p() {
    podman --cgroup-manager=cgroupfs --storage-driver vfs --events-backend file \
        --network-config-dir /run/cni "$@"
}
trap 'p rm -f -t 0 p1 >/dev/null 2>&1 || :; stopHolders' EXIT
if mountpoint -q /sys/fs/cgroup/unified; then umount /sys/fs/cgroup/unified; fi
export TMPDIR=/run/tmp HOME=/run/home
mkdir /run/tmp /run/home /run/cni
cat > /run/cni/ifpeer-test.conflist <<'CONFIG'
{
  "cniVersion": "0.4.0",
  "name": "ifpeer-test",
  "plugins": [
    {
      "type": "bridge",
      "bridge": "ifpeer0",
      "isGateway": true,
      "ipMasq": false,
      "ipam": {
        "type": "host-local",
        "ranges": [[{ "subnet": "198.51.100.0/24", "gateway": "198.51.100.1" }]]
      }
    }
  ]
}
CONFIG
image=$(mktemp -d /run/image.XXXXXX)
mkdir "$image/bin"
cp "$(command -v busybox)" "$image/bin/busybox"
ln -s busybox "$image/bin/sleep"
tar -C "$image" -c . | p import -q - busybox-local >/dev/null
p run -d --name p1 --network ifpeer-test --cgroup-parent "$CG" busybox-local /bin/sleep "$holdFor" \
    >/dev/null
startDecoy
"$2"
echo "-- by hand"  # nothing to bind: Podman has named the namespace
"$1"
echo "-- $(basename "$(p inspect -f '{{.NetworkSettings.SandboxKey}}' p1)")"
)sh");
    expectContainerFoundUnder(run, "netns-");
    expectCleanRun(run);
}

}  // namespace
}  // namespace ifpeer::test
