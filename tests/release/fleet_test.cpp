// The OCI image on three simulated nodes: each a sandbox of its own network, mount, pid and UTS
// namespace with its own host name, Podman and namespaces held by processes, where Podman runs
// ifpeer-all as README's one-off recipe says. The nodes' JSON documents are merged with the jq
// line README shows, and each node's facts are read back with README's jq queries and held
// against that node's text report.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "release/shell.hpp"
#include "support/fleet_queries.hpp"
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
        std::string command = readme.substr(at + 1, end - at - 1);
        if (command.find("--entrypoint /usr/sbin/ifpeer-all") != std::string::npos) {
            return command;
        }
    }
    return "";
}

// One node: a sandbox with the host read-only (hostReadOnly), its own host name, and the
// namespaces of its setup. Podman loads the image and runs the recipe twice, for the text report
// and for --json, with the containers' cgroups under the test's own ($CG), and in a cgroup
// namespace of their own, as the recipe asks and a DaemonSet's pod is. (With the host's cgroup
// namespace on a v1 layout, Podman shows a container only its own part of each hierarchy: the
// owners of the holders' cgroups are then out of sight, and ifpeer-all says so with exit
// status 3.) crun
// refuses this machine's hybrid cgroup layout unless the unified hierarchy is out of sight, so it
// is unmounted once the holders have joined their cgroups. The sandbox's first process ends
// whatever is left when the script does.
const std::string nodeScript = R"sh(
node=$1 image=$2 recipe=$3 setup=$4
mkdir "$HOME" "$TMPDIR"
# The host name is the UTS namespace's of this script, never that of the sandbox's first process.
[ "$(readlink /proc/self/ns/uts)" != "$(readlink /proc/1/ns/uts)" ] || exit 1
hostname "$node"
ip link set lo up
# /run/netns a shared mount, as README says to make it, so that the container's rslave bind holds.
mount --bind /run/netns /run/netns
mount --make-shared /run/netns
# The cgroup hierarchies whose paths name a process: the unified one and systemd's.
cgroups="$(findmnt -rn -t cgroup2 -o TARGET) $(findmnt -rn -t cgroup -O name=systemd -o TARGET)"
# hold KEY CGROUP: a holder (startHolder) in the cgroup CG/NODE/CGROUP of each of those; its pid
# is $holder, and "KEY PID" a line of the holders' part (none for an empty KEY).
hold() {
    startHolder
    for hierarchy in $cgroups; do
        mkdir -p "$hierarchy/$CG/$node/$2"
        echo "$holder" >"$hierarchy/$CG/$node/$2/cgroup.procs"
    done
    [ -z "$1" ] || echo "$1 $holder" >>/run/holders
}
# veth TARGET HOST PEER HOST-ADDRESS PEER-ADDRESS: a veth pair from the node into the namespace
# TARGET (a pid or a name of /run/netns), both ends up; "HOST INODE NSID" a line of the veths'
# part, with the inode of that namespace and the id the node gives it.
veth() {
    into=/proc/$1/ns/net
    [ ! -e "/run/netns/$1" ] || into=/run/netns/$1
    ip link add "$2" type veth peer name "$3" netns "$1"
    ip addr add "$4" dev "$2"
    ip link set "$2" up
    nsenter --net="$into" ip addr add "$5" dev "$3"
    nsenter --net="$into" ip link set "$3" up
    nsid=$(ip -j link show "$2" | sed -n 's/.*"link_netnsid":\([0-9]*\).*/\1/p')
    echo "$2 $(stat -L -c %i "$into") $nsid" >>/run/veths
}
touch /run/holders /run/veths
eval "$setup"
if mountpoint -q /sys/fs/cgroup/unified; then umount /sys/fs/cgroup/unified; fi
p() { podman --cgroup-manager=cgroupfs --storage-driver vfs --events-backend file "$@"; }
p load -q -i "$image" >/dev/null
run="p run --cgroup-parent $CG ${recipe#podman run }"
echo '--- holders'
cat /run/holders
echo '--- veths'
cat /run/veths
echo '--- namespace'
stat -L -c %i /proc/self/ns/net
echo '--- report'
status=0
eval "$run" || status=$?
echo "--- report status $status"
echo '--- json'
status=0
eval "$run --json" || status=$?
echo "--- json status $status"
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
     "{ kill \"$holder\" && wait \"$holder\"; } 2>/dev/null || :\n",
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

// The names of the parts, for a message.
std::string partNames(const std::map<std::string, std::string>& parts) {
    std::string names;
    for (const auto& [name, text] : parts) {
        names += " \"" + name + "\"";
    }
    return names;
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

// A query of README's with its placeholders given, run in folder (where fleet.json is).
std::string query(const std::string& folder, std::string command,
                  const std::map<std::string, std::string>& values = {}) {
    for (const auto& [placeholder, value] : values) {
        const std::size_t at = command.find(" " + placeholder + " ");
        if (at != std::string::npos) {
            command.replace(at + 1, placeholder.size(), quoted(value));
        }
    }
    const Captured run = capture("cd " + quoted(folder) + " && " + command);
    EXPECT_TRUE(run.succeeded) << command;
    return run.out;
}

TEST(Fleet, ThreeNodesMergedAndQueriedWithReadmesJq) {
    IFPEER_REQUIRE_SANDBOX();
    for (const std::string tool : {"podman", "jq", "findmnt", "nsenter"}) {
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
    const std::string hostname = capture("uname -n").out;
    const std::string started = std::to_string(std::time(nullptr));
    std::map<std::string, std::map<std::string, std::string>> out;
    std::map<std::string, std::string> errors;  // each node's standard error
    {
        // The holders' and the containers' cgroups, removed once the nodes have ended.
        const TestCgroup cgroup;
        std::vector<std::unique_ptr<Sandbox>> running;
        running.reserve(nodes.size());
        for (const Node& node : nodes) {
            running.push_back(std::make_unique<Sandbox>(RunOptions{
                .environment = runEnvironment(
                    {cgroup.environmentEntry(), "HOME=/run/home", "TMPDIR=/run/tmp"}),
                .wrapper = {"unshare", "--uts", "/bin/sh", "-ec", shellHelpers() + nodeScript, "sh",
                            node.name, image, recipe, node.setup},
                .program = IFPEER_ALL_BINARY,
                .hostReadOnly = true}));
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const RunResult run = running[i]->finish();
            EXPECT_TRUE(run.exitedWithZero())
                << nodes[i].name << ": wait status " << run.waitStatus << "\n"
                << run.out << run.err << run.setupLog;
            out[nodes[i].name] = namedParts(run.out);
            errors[nodes[i].name] = run.err;
        }
    }
    const std::string ended = std::to_string(std::time(nullptr));
    EXPECT_EQ(capture("uname -n").out, hostname);

    // Each holder's namespace by the name its node's text report gives it.
    std::map<std::string, std::map<std::string, std::string>> names;
    for (const Node& node : nodes) {
        auto& parts = out[node.name];
        EXPECT_TRUE(parts.contains("report status 0"))
            << node.name << ": ifpeer-all did not exit with status 0 (parts:" << partNames(parts)
            << "):\n"
            << parts["report"] << errors[node.name];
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

    // The JSON documents: one line each, merged by README's line into one object by node.
    std::string documents;
    bool written = true;
    for (const Node& node : nodes) {
        const std::string& json = out[node.name]["json"];
        const bool exitedWithZero = out[node.name].contains("json status 0");
        const bool oneLine =
            std::count(json.begin(), json.end(), '\n') == 1 && json.ends_with('\n');
        EXPECT_TRUE(exitedWithZero && oneLine)
            << node.name << ": ifpeer-all --json gave no one-line document with status 0 (parts:"
            << partNames(out[node.name]) << "):\n"
            << json << errors[node.name];
        written = written && exitedWithZero && oneLine;
        documents += json;
    }
    ASSERT_TRUE(written) << "no documents to merge";
    std::ofstream(scratch.path() + "/documents") << documents;
    const Captured merged = capture("cd " + quoted(scratch.path()) + " && " + mergeDocuments +
                                    " <documents >fleet.json");
    ASSERT_TRUE(merged.succeeded) << "jq could not merge the documents:\n" << documents;
    const std::string& folder = scratch.path();
    EXPECT_EQ(query(folder, "jq -r 'keys[]' fleet.json"), "node-a\nnode-b\nnode-c\n");

    std::string expectedWithoutPeer;
    for (const Node& node : nodes) {
        for (const std::string& veth : node.withoutPeer) {
            expectedWithoutPeer += node.name + " " + veth + "\n";
        }
        // Every host veth into a holder's namespace, by that namespace's name.
        std::map<std::string, std::string> vethsByHolder;
        std::map<std::string, std::string> interfacesByHolder;
        for (const NodeVeth& veth : node.veths) {
            vethsByHolder[veth.holder] += veth.host + "\n";
            interfacesByHolder[veth.holder] += "," + veth.peer;
        }
        for (const auto& [holder, veths] : vethsByHolder) {
            EXPECT_EQ(query(folder, vethsOfNamespace,
                            {{"NODE", node.name}, {"NAME", names[node.name][holder]}}),
                      veths)
                << node.name << " " << holder;
        }
        // Each holder's namespace as named after its process, with that process's pid.
        std::string expectedProcesses;
        for (const std::string& line : sortedLines(out[node.name]["holders"])) {
            const std::string holder = line.substr(0, line.find(' '));
            expectedProcesses += names[node.name][holder] + line.substr(line.find(' ')) + "\n";
        }
        EXPECT_EQ(sortedLines(query(folder, processNamespaces, {{"NODE", node.name}})),
                  sortedLines(expectedProcesses))
            << node.name;
        // The rest of the node's facts as its text report gives them.
        for (const NodeVeth& veth : node.veths) {
            EXPECT_EQ(
                query(folder,
                      "jq -r --arg node NODE --arg veth VETH '.[$node].links[] | "
                      "select(.name == $veth) | [.kind, (.addresses | join(\",\")), "
                      ".peer.name, (.peer.addresses | join(\",\")), ([.peer.interfaces[].name] "
                      "| join(\",\"))] | join(\" \")' "
                      "fleet.json",
                      {{"NODE", node.name}, {"VETH", veth.host}}),
                "veth " + veth.hostAddress + " " + veth.peer + " " + veth.peerAddress + " lo" +
                    interfacesByHolder[veth.holder] + "\n")
                << node.name << " " << veth.host;
        }
        // Each veth's namespace by its identity: the inode, and the id the node gives it.
        for (const std::string& line : sortedLines(out[node.name]["veths"])) {
            const std::string veth = line.substr(0, line.find(' '));
            EXPECT_EQ(query(folder,
                            "jq -r --arg node NODE --arg veth VETH '.[$node] as $n | "
                            "$n.links[] | select(.name == $veth) | .peer.namespace as $ns "
                            "| $n.namespaces[] | select(.name == $ns) | \"\\(.inode) "
                            "\\(.nsid)\"' fleet.json",
                            {{"NODE", node.name}, {"VETH", veth}}),
                      node.withoutPeer.empty() || veth != node.withoutPeer.front()
                          ? line.substr(line.find(' ') + 1) + "\n"
                          : "")
                << node.name << " " << veth;
        }
        EXPECT_EQ(
            query(folder,
                  "jq -c --arg node NODE --argjson from START --argjson until END '.[$node] | "
                  "[.format, .hostname, (.time | fromdateiso8601 | . >= $from and . <= $until), "
                  ".namespace, .errors, .passed_over]' fleet.json",
                  {{"NODE", node.name}, {"START", started}, {"END", ended}}),
            "[1,\"" + node.name + "\",true," +
                out[node.name]["namespace"].substr(0, out[node.name]["namespace"].find('\n')) +
                ",[],{\"processes\":0,\"binds\":0}]\n");
    }
    EXPECT_EQ(query(folder, vethsWithoutPeer), expectedWithoutPeer);

    // The container's scope names its holder's namespace (the path as the container's cgroup
    // namespace shows it, which on a unified layout is relative to its own cgroup), and the
    // named namespace holds no process.
    EXPECT_EQ(
        query(folder,
              "jq -c --arg node node-a --arg name NAME --arg scope SCOPE "
              "'.[$node].namespaces[] | select(.name == $name) | [.source, .container, "
              ".pod_uid, (.cgroup | endswith($scope))]' fleet.json",
              {{"NAME", names["node-a"]["docker"]}, {"SCOPE", "/docker-" + dockerId + ".scope"}}),
        R"(["process",{"runtime":"docker","id":")" + dockerId +
            R"("},null,true])"
            "\n");
    EXPECT_EQ(query(folder,
                    "jq -c '.[\"node-c\"].namespaces[] | select(.name == \"blue\") | [.source, "
                    ".pid, .container]' fleet.json"),
              "[\"named\",null,null]\n");
}

}  // namespace
}  // namespace ifpeer::test
