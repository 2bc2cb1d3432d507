// The OCI image: what it holds, and the reports of its ifpeer and ifpeer-all under rootful Podman
// run with the options of the DaemonSet in docs/kubernetes/, each compared byte for byte with the
// host's own run of the same program, namespaces made after the container started included.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "release/shell.hpp"
#include "system/sandbox.hpp"

namespace ifpeer::test {
namespace {

const std::string image = IFPEER_IMAGE;
const std::string reference = "ifpeer:" IFPEER_VERSION;

// Each option of the Podman runs below, with the manifest's lines that ask for the same, and
// whether only ifpeer-all needs it (ifpeer's one-off run goes without).
struct Option {
    std::string podman;
    std::vector<std::string> manifest;
    bool allOnly = false;
};
const std::vector<Option> daemonSetOptions = {
    {"--network host", {"hostNetwork: true"}},
    // Podman refuses a source that does not exist, as the hostPath type Directory does; neither
    // makes a plain directory that later binds on the host would not reach.
    {"-v /run/netns:/run/netns:rslave",
     {"mountPath: /run/netns", "mountPropagation: HostToContainer", "path: /run/netns",
      "type: Directory"}},
    {"--cap-add SYS_ADMIN", {"add: [SYS_ADMIN, SYS_PTRACE]"}},
    // The host's processes, whose namespace files ifpeer-all reads: those of a process with
    // capabilities the reader lacks need CAP_SYS_PTRACE.
    {"--pid host", {"hostPID: true"}, true},
    {"--cap-add SYS_PTRACE", {"add: [SYS_ADMIN, SYS_PTRACE]"}, true},
};
// The DaemonSet's container runs the idle process; ifpeer is run beside it (kubectl exec).
const Option idleEntrypoint = {"--entrypoint /usr/sbin/ifpeer-idle",
                               {"command: [/usr/sbin/ifpeer-idle]"}};

std::string podmanOptions(const std::vector<Option>& options, bool forIfpeerAlone = false) {
    std::string out;
    for (const Option& option : options) {
        if (!(forIfpeerAlone && option.allOnly)) {
            out += " " + option.podman;
        }
    }
    return out;
}

TEST(Image, ManifestAsksForWhatThePodmanRunsUse) {
    std::ifstream in(IFPEER_SOURCE_DIR "/docs/kubernetes/ifpeer-daemonset.yaml");
    ASSERT_TRUE(in) << "no docs/kubernetes/ifpeer-daemonset.yaml";
    std::set<std::string> lines;
    std::string imageLine;
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(" -"));
        lines.insert(line);
        if (line.starts_with("image: ")) {
            imageLine = line;
        }
    }
    std::vector<Option> options = daemonSetOptions;
    options.push_back(idleEntrypoint);
    for (const Option& option : options) {
        for (const std::string& line : option.manifest) {
            EXPECT_TRUE(lines.contains(line))
                << "the manifest lacks \"" << line << "\" for " << option.podman;
        }
    }
    EXPECT_TRUE(imageLine.ends_with("/" + reference)) << imageLine;
}

// The files of the image's one layer, with their modes and owners.
TEST(Image, HoldsTheProgramsAndNothingElse) {
    IFPEER_REQUIRE_SANDBOX();
    const ScratchDir scratch;
    ASSERT_TRUE(capture("tar -xf " + quoted(image) + " -C " + quoted(scratch.path())).succeeded);
    const std::string index = readFile(scratch.path() + "/index.json");
    const std::string layers =
        capture("cd " + quoted(scratch.path()) +
                " && for blob in blobs/sha256/*; do tar -tvf \"$blob\" 2>/dev/null || :; done")
            .out;
    std::set<std::string> files;
    std::istringstream lines(layers);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, day, time, name;
        fields >> mode >> owner >> size >> day >> time >> name;
        std::string rest;
        std::getline(fields, rest);
        files.insert(mode + " " + owner + " " + name + rest);
    }
    EXPECT_EQ(files, (std::set<std::string>{
                         "drwxr-xr-x 0/0 run/", "drwxr-xr-x 0/0 usr/", "drwxr-xr-x 0/0 usr/sbin/",
                         "-rwxr-xr-x 0/0 usr/sbin/ifpeer", "-rwxr-xr-x 0/0 usr/sbin/ifpeer-all",
                         "-rwxr-xr-x 0/0 usr/sbin/ifpeer-idle", "drwxr-xr-x 0/0 var/",
                         "lrwxrwxrwx 0/0 var/run -> ../run"}));
    EXPECT_NE(index.find("\"org.opencontainers.image.ref.name\":\"" + reference + "\""),
              std::string::npos)
        << index;
}

// Rootful Podman in a sandbox of its own network, mount and pid namespace, with a tmpfs over
// every place it writes (its state, storage, caches and configuration) and the rest of the host's
// files read-only. crun refuses this machine's hybrid cgroup layout
// unless the unified hierarchy is out of sight, which the sandbox's mount namespace sees to; the
// containers' cgroups go under the test's cgroup ($CG, TestCgroup), removed afterwards. (Without
// cgroups of their own, Podman's containers must have a pid namespace of their own, which
// ifpeer-all's cannot.) The named namespace "early" exists
// before the container starts (it makes /run/netns the shared mount that ip netns and the CNI
// plugins keep on a node); "late" is made after, and so is a namespace that no name holds, held
// by a process in it, which ifpeer-all names and ifpeer does not find.
const std::string podmanScript = R"sh(
image=$1 reference=$2 host=$3 daemonSet=$4 oneOff=$5 oneOffAll=$6 hostAll=$7
run="run --cgroup-parent $CG"
if mountpoint -q /sys/fs/cgroup/unified; then umount /sys/fs/cgroup/unified; fi
mkdir "$HOME"
p() { podman --cgroup-manager=cgroupfs --storage-driver vfs --events-backend file "$@"; }
ip link set lo up
ip netns add early
ip link add vh0 address 02:00:00:00:01:01 type veth peer name eth0 netns early
ip addr add 192.0.2.1/24 dev vh0
ip -n early addr add 192.0.2.2/24 dev eth0
p load -q -i "$image" >/dev/null
p $run -d --name ifpeer $daemonSet "$reference" >/dev/null
ip netns add late
ip link add vh1 address 02:00:00:00:02:01 type veth peer name eth0 netns late
ip -n late addr add 198.51.100.2/24 dev eth0
ip -n late link set eth0 up
trap stopHolders EXIT
startHolder
ip link add vh2 address 02:00:00:00:03:01 type veth peer name eth0 netns "$holder"
echo '--- exec'
p exec ifpeer ifpeer
echo '--- exec all'
p exec ifpeer ifpeer-all
echo '--- host'
"$host"
echo '--- host all'
"$hostAll"
echo '--- run'
p $run --rm $oneOff "$reference"
echo '--- run all'
p $run --rm $oneOffAll "$reference"
echo '--- config'
p image inspect --format '{{json .Config}}' "$reference"
echo
p stop -t "$settleSeconds" ifpeer >/dev/null
echo '--- stopped'
p inspect --format '{{.State.ExitCode}}' ifpeer
)sh";

// The block of a link in a report; empty where there is none.
std::string blockOf(const std::string& report, const std::string& link) {
    const std::size_t at = ("\n" + report).find("\n" + link + "  ");
    if (at == std::string::npos) {
        return "";
    }
    return report.substr(at, report.find("\n\n", at) - at);
}

TEST(Image, ContainerReportIsTheHostsUnderTheDaemonSetsOptions) {
    IFPEER_REQUIRE_SANDBOX();
    if (!capture("command -v podman >/dev/null").succeeded) {
        if (::getenv("IFPEER_REQUIRE_KERNEL_TESTS") != nullptr) {
            FAIL() << "the image test needs podman (Debian package podman)";
        }
        GTEST_SKIP() << "image test skipped: needs podman (Debian package podman)";
    }
    const TestCgroup cgroup;
    std::vector<Option> daemonSet = daemonSetOptions;
    daemonSet.push_back(idleEntrypoint);
    // The script's last argument is the sandbox's program, ifpeer-all. Podman's runs take longer
    // than a report: a third more than a sandbox's time limit.
    const RunResult run = runInSandbox(
        {.environment =
             runEnvironment({cgroup.environmentEntry(), "HOME=/run/home", "TMPDIR=/tmp"}),
         .wrapper = {"/bin/sh", "-ec", shellHelpers() + podmanScript, "sh", image, reference,
                     IFPEER_DYNAMIC_BINARY, podmanOptions(daemonSet),
                     podmanOptions(daemonSetOptions, true),
                     podmanOptions(daemonSetOptions) + " --entrypoint /usr/sbin/ifpeer-all"},
         .program = IFPEER_ALL_BINARY,
         .timeLimit = runTimeLimit() * 4 / 3,
         .hostReadOnly = true});
    ASSERT_TRUE(run.exitedWithZero()) << run.waitStatus << "\n"
                                      << run.out << run.err << run.setupLog;
    const auto out = namedParts(run.out);

    const std::string& host = out.at("host");
    EXPECT_NE(host.find("Peer in namespace: early as eth0"), std::string::npos) << host;
    EXPECT_NE(host.find("Peer in namespace: late as eth0"), std::string::npos) << host;
    EXPECT_EQ(out.at("exec"), host);
    EXPECT_EQ(out.at("run"), host);

    // vh2's peer is in no named namespace: ifpeer-all finds it, under the name it gives.
    const std::string& hostAll = out.at("host all");
    EXPECT_NE(blockOf(host, "vh2").find("   Peer not found"), std::string::npos) << host;
    EXPECT_NE(blockOf(hostAll, "vh2").find("   Peer in namespace: "), std::string::npos) << hostAll;
    EXPECT_EQ(out.at("exec all"), hostAll);
    EXPECT_EQ(out.at("run all"), hostAll);

    const std::string& config = out.at("config");
    for (const std::string& entry :
         {std::string(R"("Entrypoint":["/usr/sbin/ifpeer"])"),
          std::string(R"("org.opencontainers.image.title":"ifpeer")"),
          std::string(R"("org.opencontainers.image.version":")" IFPEER_VERSION "\""),
          std::string(R"("org.opencontainers.image.licenses":"MIT")"),
          std::string(R"("org.opencontainers.image.source":"http)")}) {
        EXPECT_NE(config.find(entry), std::string::npos) << entry << " not in " << config;
    }
    // The idle process ends on SIGTERM, within podman stop's grace time.
    EXPECT_EQ(out.at("stopped"), "0\n");
}

// Podman's containers in a cgroup namespace of their own, as a Kubernetes pod on cgroup v2 is,
// where each cgroup path starts at the container's own cgroup. Holders in cgroups of Docker's
// form, under the test's cgroup in the unified hierarchy and in v1's name=systemd: root's own,
// and uid 65534's in a subtree delegated to it (chowned), each user's holder started first so
// that its pid is lower. ifpeer-all runs on the host first, while the unified hierarchy is in
// sight; then, with it unmounted for crun, as the one-off run and in the DaemonSet's container.
// Each run's report, standard error and exit status are parts of their own.
const std::string cgroupNamespaceScript = R"sh(
image=$1 reference=$2 unified=$3 systemd=$4 daemonSet=$5 oneOff=$6 all=$7
V2=/sys/fs/cgroup/unified$CG
V1=/sys/fs/cgroup/systemd$CG
run="run --cgroup-parent $CG --cgroupns private"
mkdir "$HOME"
p() { podman --cgroup-manager=cgroupfs --storage-driver vfs --events-backend file "$@"; }
# report NAME COMMAND...: the parts NAME, NAME stderr and NAME status of the command.
report() {
    name=$1
    shift
    echo "--- $name"
    status=0
    "$@" 2>/tmp/err || status=$?
    echo "--- $name stderr"
    cat /tmp/err
    echo "--- $name status"
    echo "$status"
}
# hold VETH CGROUP [OWNER]: a holder in CGROUP, chowned to OWNER, with VETH to its eth0.
hold() {
    startHolder "$2"
    [ -z "${3:-}" ] || chown "$3" "$2"
    ip link add "$1" type veth peer name eth0 netns "$holder"
}
ip link set lo up
trap stopHolders EXIT
mkdir -p "$V2/user-delegated" "$V1/user-delegated"
chown 65534 "$V2/user-delegated" "$V1/user-delegated"
hold user2 "$V2/user-delegated/docker-$unified.scope" 65534
hold root2 "$V2/docker-$unified.scope"
hold user1 "$V1/user-delegated/docker-$systemd.scope" 65534
hold root1 "$V1/docker-$systemd.scope"
report host "$all"
umount /sys/fs/cgroup/unified
p load -q -i "$image" >/dev/null
report run p $run --rm $oneOff "$reference"
p $run -d --name ifpeer $daemonSet "$reference" >/dev/null
echo '--- own cgroup namespace'
inside=$(p inspect --format '{{.State.Pid}}' ifpeer)
[ "$(readlink "/proc/$inside/ns/cgroup")" != "$(readlink /proc/self/ns/cgroup)" ] && echo yes
report exec p exec ifpeer ifpeer-all
p stop -t "$settleSeconds" ifpeer >/dev/null
)sh";

// What the host's run names, the container's names too: root's scopes docker-ID, the user's
// user-65534-docker-ID, in the unified hierarchy and in name=systemd, with nothing on standard
// error and exit status 0. (An exit status of 0 also says that every hierarchy, the v1
// controllers' among them, was mounted in the container's view.)
TEST(Image, ContainerInACgroupNamespaceOfItsOwnNamesAsTheHostDoes) {
    IFPEER_REQUIRE_SANDBOX();
    if (!capture("command -v podman >/dev/null").succeeded) {
        if (::getenv("IFPEER_REQUIRE_KERNEL_TESTS") != nullptr) {
            FAIL() << "the image test needs podman (Debian package podman)";
        }
        GTEST_SKIP() << "image test skipped: needs podman (Debian package podman)";
    }
    if (!capture("mountpoint -q /sys/fs/cgroup/unified && mountpoint -q /sys/fs/cgroup/systemd")
             .succeeded) {
        GTEST_SKIP() << "needs the hybrid cgroup layout: /sys/fs/cgroup/unified beside v1's "
                        "/sys/fs/cgroup/systemd";
    }
    const std::string unifiedId =
        "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";
    const std::string systemdId =
        "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
    const TestCgroup cgroup;
    std::vector<Option> daemonSet = daemonSetOptions;
    daemonSet.push_back(idleEntrypoint);
    const RunResult run = runInSandbox(
        {.environment =
             runEnvironment({cgroup.environmentEntry(), "HOME=/run/home", "TMPDIR=/tmp"}),
         .wrapper = {"/bin/sh", "-ec", shellHelpers() + cgroupNamespaceScript, "sh", image,
                     reference, unifiedId, systemdId, podmanOptions(daemonSet),
                     podmanOptions(daemonSetOptions) + " --entrypoint /usr/sbin/ifpeer-all"},
         .program = IFPEER_ALL_BINARY,
         .timeLimit = runTimeLimit() * 4 / 3,
         .hostReadOnly = true});
    ASSERT_TRUE(run.exitedWithZero()) << run.waitStatus << "\n"
                                      << run.out << run.err << run.setupLog;
    const auto out = namedParts(run.out);

    // The premise: the container's cgroup namespace is not the host's.
    EXPECT_EQ(out.at("own cgroup namespace"), "yes\n");
    const std::string& host = out.at("host");
    for (const auto& [link, name] : std::vector<std::pair<std::string, std::string>>{
             {"user2", "user-65534-docker-" + unifiedId.substr(0, 12)},
             {"root2", "docker-" + unifiedId.substr(0, 12)},
             {"user1", "user-65534-docker-" + systemdId.substr(0, 12)},
             {"root1", "docker-" + systemdId.substr(0, 12)}}) {
        EXPECT_NE(blockOf(host, link).find("   Peer in namespace: " + name + " as eth0\n"),
                  std::string::npos)
            << link << " as " << name << "\n"
            << host;
    }
    EXPECT_EQ(out.at("host stderr"), "");
    EXPECT_EQ(out.at("host status"), "0\n");
    for (const std::string& container : {std::string("run"), std::string("exec")}) {
        EXPECT_EQ(out.at(container), host) << container;
        EXPECT_EQ(out.at(container + " stderr"), out.at("host stderr")) << container;
        EXPECT_EQ(out.at(container + " status"), out.at("host status")) << container;
    }
}

}  // namespace
}  // namespace ifpeer::test
