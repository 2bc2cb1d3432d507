// The OCI image on three simulated nodes: each a sandbox of its own network, mount, pid and UTS
// namespace with its own host name, Podman and namespaces held by processes, where Podman runs
// ifpeer-all as README's one-off recipe says; each node's report names its holders' namespaces.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "release/shell.hpp"
#include "system/sandbox.hpp"

namespace ifpeer::test {
namespace {

const std::string image = IFPEER_IMAGE;

// The command of README's one-off run of ifpeer-all under Podman: the text between backticks
// that starts with "podman run" and runs ifpeer-all; empty when README has none.
std::string readmeRecipe() {
    const std::string readme = readFile(IFPEER_SOURCE_DIR "/README.md");
    for (std::size_t at = readme.find("`podman run "); at != std::string::npos;
         at = readme.find("`podman run ", at + 1)) {
        const std::size_t end = readme.find('`', at + 1);
        const std::string command = readme.substr(at + 1, end - at - 1);
        if (command.find("--entrypoint /usr/sbin/ifpeer-all") != std::string::npos) {
            return command;
        }
    }
    return "";
}

// One node: a sandbox with an empty tmpfs over each place Podman writes (/etc/containers and
// /etc/cni keep copies of the host's files) and the rest of the root read-only, its own host
// name, and the namespaces of its setup.
// Podman loads the image and runs the recipe, with the
// containers' cgroups under the test's own ($CG). crun refuses this machine's hybrid cgroup
// layout unless the unified hierarchy is out of sight, so it is unmounted once the holders have
// joined their cgroups. The sandbox's first process ends whatever is left when the script does.
const std::string nodeScript = R"sh(
node=$1 image=$2 recipe=$3 setup=$4
for dir in /var/lib /var/cache /var/tmp /opt; do
    mount -t tmpfs -o mode=0755 ifpeer-test "$dir"
done
mkdir /run/saved
for dir in /etc/containers /etc/cni; do
    if [ -d "$dir" ]; then
        cp -a "$dir" /run/saved/
        mount -t tmpfs -o mode=0755 ifpeer-test "$dir"
        cp -a "/run/saved/${dir#/etc/}/." "$dir"
    fi
done
mkdir "$HOME" "$TMPDIR"
# The rest of the host's root read-only for the node, so that a write anywhere else fails.
mount -o remount,bind,ro /
hostname "$node"
ip link set lo up
# /run/netns a shared mount, as README says to make it, so that the container's rslave bind holds.
mount --bind /run/netns /run/netns
mount --make-shared /run/netns
# The cgroup hierarchies whose paths name a process: the unified one and systemd's.
cgroups="$(findmnt -rn -t cgroup2 -o TARGET) $(findmnt -rn -t cgroup -O name=systemd -o TARGET)"
# hold KEY CGROUP: a process in a network namespace of its own, in the cgroup CG/CGROUP; its pid
# is $holder, and "KEY PID" a line of the holders' part (none for an empty KEY).
hold() {
    unshare --net sleep infinity </dev/null >/dev/null 2>&1 &
    holder=$!
    tries=0
    while [ "$(readlink "/proc/$holder/ns/net")" = "$(readlink /proc/self/ns/net)" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 1000 ] || { echo "holder $1 did not enter its namespace" >&2; exit 1; }
        sleep 0.01
    done
    for hierarchy in $cgroups; do
        mkdir -p "$hierarchy/$CG/$2"
        echo "$holder" >"$hierarchy/$CG/$2/cgroup.procs"
    done
    [ -z "$1" ] || echo "$1 $holder" >>/run/holders
}
# veth TARGET HOST PEER HOST-ADDRESS PEER-ADDRESS: a veth pair from the node into the namespace
# TARGET (a pid or a name of /run/netns), both ends up.
veth() {
    into=/proc/$1/ns/net
    [ ! -e "/run/netns/$1" ] || into=/run/netns/$1
    ip link add "$2" type veth peer name "$3" netns "$1"
    ip addr add "$4" dev "$2"
    ip link set "$2" up
    nsenter --net="$into" ip addr add "$5" dev "$3"
    nsenter --net="$into" ip link set "$3" up
}
touch /run/holders
eval "$setup"
if mountpoint -q /sys/fs/cgroup/unified; then umount /sys/fs/cgroup/unified; fi
p() { podman --cgroup-manager=cgroupfs --storage-driver vfs --events-backend file "$@"; }
p load -q -i "$image" >/dev/null
run="p run --cgroup-parent $CG ${recipe#podman run }"
echo '--- holders'
cat /run/holders
echo '--- report'
status=0
eval "$run" || status=$?
echo "--- report status $status"
)sh";

// A container's id, given to one holder's cgroup as Docker names its scope.
const std::string dockerId = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff";

// A veth from a node into one of its namespaces: the holder's key ("blue" for a named
// namespace), and the two ends with their addresses.
struct NodeVeth {
    std::string host;
    std::string hostAddress;
    std::string holder;
    std::string peer;
    std::string peerAddress;
};

struct Node {
    std::string name;
    std::string setup;
    std::vector<NodeVeth> veths;
    std::vector<std::string> withoutPeer;  // host veths whose peer no process nor name holds
};

// node-a: a holder in a Docker scope and a plain one; node-b: a plain holder, and a veth whose
// peer's namespace outlived its holder, held by a bind mount outside /run/netns alone; node-c:
// a named namespace and a holder with two veths. The same addresses recur from node to node, as
// they do across a fleet; so may the holders' pids, each node having its own pid namespace.
const std::vector<Node> nodes = {
    {"node-a",
     "hold docker docker-" + dockerId +
         ".scope\n"
         "veth \"$holder\" va0 eth0 192.0.2.1/24 192.0.2.2/24\n"
         "hold h1 holder-1\n"
         "veth \"$holder\" va1 eth0 198.51.100.1/24 198.51.100.2/24\n",
     {{"va0", "192.0.2.1/24", "docker", "eth0", "192.0.2.2/24"},
      {"va1", "198.51.100.1/24", "h1", "eth0", "198.51.100.2/24"}},
     {}},
    {"node-b",
     "hold h1 holder-1\n"
     "veth \"$holder\" vb0 eth0 203.0.113.1/24 203.0.113.2/24\n"
     "hold '' gone\n"
     "veth \"$holder\" vb9 eth0 192.0.2.9/24 192.0.2.10/24\n"
     "touch /run/gone\n"
     "mount --bind \"/proc/$holder/ns/net\" /run/gone\n"
     "kill \"$holder\"\n"
     "wait \"$holder\" || :\n",
     {{"vb0", "203.0.113.1/24", "h1", "eth0", "203.0.113.2/24"}},
     {"vb9"}},
    {"node-c",
     "ip netns add blue\n"
     "veth blue vc0 eth0 192.0.2.1/24 192.0.2.2/24\n"
     "hold h1 holder-1\n"
     "veth \"$holder\" vc1 eth0 198.51.100.1/24 198.51.100.2/24\n"
     "veth \"$holder\" vc2 eth1 203.0.113.1/24 203.0.113.2/24\n",
     {{"vc0", "192.0.2.1/24", "blue", "eth0", "192.0.2.2/24"},
      {"vc1", "198.51.100.1/24", "h1", "eth0", "198.51.100.2/24"},
      {"vc2", "203.0.113.1/24", "h1", "eth1", "203.0.113.2/24"}},
     {}},
};

// The parts of a node's output, by the names of its "--- " lines.
std::map<std::string, std::string> parts(const std::string& out) {
    std::map<std::string, std::string> result;
    std::string* part = nullptr;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("--- ")) {
            part = &result[line.substr(4)];
        } else if (part != nullptr) {
            *part += line + "\n";
        }
    }
    return result;
}

// The block of a link in a report; empty where there is none.
std::string blockOf(const std::string& report, const std::string& link) {
    const std::size_t at = ("\n" + report).find("\n" + link + "  ");
    if (at == std::string::npos) {
        return "";
    }
    return report.substr(at, report.find("\n\n", at) - at);
}

// The name of the namespace that a block's "Peer in namespace:" line gives; empty for none.
std::string peerNamespace(const std::string& block, const std::string& peer) {
    const std::string start = "   Peer in namespace: ";
    const std::size_t at = block.find(start);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t end = block.find(" as " + peer + "\n", at);
    return end == std::string::npos ? "" : block.substr(at + start.size(), end - at - start.size());
}

// The lines of text, sorted.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A cgroup name of the test's own, under which the holders' cgroups and Podman's containers'
// go, in every hierarchy.
std::string cgroupName() {
    return "ifpeer-fleet-" + std::to_string(::getpid());
}

// What is left of it in any hierarchy.
std::string cgroupsLeft() {
    return capture("find /sys/fs/cgroup -maxdepth 4 -type d -name " + cgroupName() + " -prune").out;
}

// Removes the test's cgroups, once the nodes and everything in them have ended.
struct Cgroups {
    Cgroups() = default;
    Cgroups(const Cgroups&) = delete;
    Cgroups& operator=(const Cgroups&) = delete;
    Cgroups(Cgroups&&) = delete;
    Cgroups& operator=(Cgroups&&) = delete;
    ~Cgroups() {
        capture("find /sys/fs/cgroup -maxdepth 4 -type d -name " + cgroupName() +
                " -prune | while read -r top; do find \"$top\" -depth -type d -exec rmdir {} +;"
                " done");
    }
};

// What Podman would have left on the host had a node's tmpfs missed: the entries below its
// storage, its cache and /opt that find -newer gives for the marker made before the nodes
// started. (The read-only root makes any other write fail where it is made; the folders that
// other tests' runtimes touch meanwhile, /var/tmp and /etc/cni's lock, are left out here.)
std::string writtenOnHost(const std::string& marker) {
    return capture("find /var/lib/containers /var/cache/containers /opt -xdev -mindepth 1 -newer " +
                   quoted(marker) + " 2>/dev/null")
        .out;
}

TEST(Fleet, ThreeNodesUnderReadmesRecipe) {
    IFPEER_REQUIRE_SANDBOX();
    for (const std::string tool : {"podman", "findmnt", "nsenter"}) {
        if (!capture("command -v " + tool + " >/dev/null").succeeded) {
            if (::getenv("IFPEER_REQUIRE_KERNEL_TESTS") != nullptr) {
                FAIL() << "the fleet test needs " << tool;
            }
            GTEST_SKIP() << "fleet test skipped: needs " << tool;
        }
    }
    const std::string recipe = readmeRecipe();
    ASSERT_TRUE(recipe.ends_with(" localhost/ifpeer:" IFPEER_VERSION))
        << "README's one-off run of ifpeer-all: \"" << recipe << "\"";
    const ScratchDir scratch;
    const std::string marker = scratch.path() + "/marker";
    std::ofstream(marker) << "";
    std::map<std::string, std::map<std::string, std::string>> out;
    {
        const Cgroups cgroups;
        std::vector<std::unique_ptr<Sandbox>> running;
        for (const Node& node : nodes) {
            running.push_back(std::make_unique<Sandbox>(RunOptions{
                .environment =
                    runEnvironment({"CG=/" + cgroupName(), "HOME=/run/home", "TMPDIR=/run/tmp"}),
                .wrapper = {"unshare", "--uts", "/bin/sh", "-ec", nodeScript, "sh", node.name,
                            image, recipe, node.setup},
                .program = IFPEER_ALL_BINARY}));
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const RunResult run = running[i]->finish();
            EXPECT_TRUE(run.exitedWithZero())
                << nodes[i].name << ": wait status " << run.waitStatus << "\n"
                << run.out << run.err << run.setupLog;
            out[nodes[i].name] = parts(run.out);
        }
    }
    EXPECT_EQ(cgroupsLeft(), "");
    EXPECT_EQ(writtenOnHost(marker), "");

    // Each holder's namespace by the name its node's text report gives it.
    std::map<std::string, std::map<std::string, std::string>> names;
    for (const Node& node : nodes) {
        auto& parts = out[node.name];
        ASSERT_TRUE(parts.contains("report status 0")) << node.name << "'s text report:\n"
                                                       << parts["report"];
        std::map<std::string, std::string> pids;
        for (const std::string& line : sortedLines(parts["holders"])) {
            pids[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
        }
        const std::string& report = parts["report"];
        for (const NodeVeth& veth : node.veths) {
            const std::string block = blockOf(report, veth.host);
            EXPECT_NE(block.find("\n   " + veth.hostAddress + "\n"), std::string::npos)
                << node.name << ":\n"
                << block;
            const std::string name = peerNamespace(block, veth.peer);
            const std::string expected = veth.holder == "blue" ? "blue"
                                         : veth.holder == "docker"
                                             ? "docker-" + dockerId.substr(0, 12)
                                             : "pid-" + pids[veth.holder];
            EXPECT_EQ(name, expected) << node.name << ":\n" << block;
            EXPECT_NE(block.find("\n      " + veth.peerAddress + "\n"), std::string::npos)
                << node.name << ":\n"
                << block;
            names[node.name][veth.holder] = name;
        }
        for (const std::string& veth : node.withoutPeer) {
            EXPECT_NE(blockOf(report, veth).find("   Peer not found"), std::string::npos)
                << node.name << ":\n"
                << report;
        }
    }
}

}  // namespace
}  // namespace ifpeer::test
