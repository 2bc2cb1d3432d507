// The names ifpeer-all gives unnamed network namespaces, from the cgroup file of the lowest pid
// in each, and how a name that is taken is made unique.

#include "all/container_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ifpeer::test {
namespace {

const std::string id = "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";
const std::string otherId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct NameCase {
    const char* what;
    std::optional<std::string> file;  // nullopt: the file could not be read
    std::string expected;
};

// v2 lines alone, v1 lines alone and both (as this machine's hybrid layout has them); pid 77.
const std::vector<NameCase> nameCases = {
    // The forms of the table, as cgroup v2 shows them.
    {"DockerScope", "0::/system.slice/docker-" + id + ".scope\n", "docker-3f4e5a6b7c8d"},
    {"DockerCgroupfs", "0::/docker/" + id + "\n", "docker-3f4e5a6b7c8d"},
    {"PodmanScope", "0::/machine.slice/libpod-" + id + ".scope/container\n", "podman-3f4e5a6b7c8d"},
    {"PodmanCgroupfs", "0::/libpod_parent/libpod-" + id + "\n", "podman-3f4e5a6b7c8d"},
    {"Containerd", "0::/kubepods.slice/kubepods-pod1.slice/cri-containerd-" + id + ".scope\n",
     "containerd-3f4e5a6b7c8d"},
    {"Crio", "0::/kubepods.slice/crio-" + id + ".scope\n", "crio-3f4e5a6b7c8d"},
    {"LxcPayload", "0::/lxc.payload.web1/init.scope\n", "lxc-web1"},
    {"LxcUnder", "0::/lxc/web1\n", "lxc-web1"},
    {"MachineEscaped", "0::/machine.slice/machine-my\\x2dbox.scope/payload\n", "machine-my-box"},
    {"OtherId", "0::/kubepods/besteffort/pod1/" + id + "\n", "ctr-3f4e5a6b7c8d"},
    {"NothingMatches", "0::/user.slice/user-0.slice/session-1.scope\n", "pid-77"},
    // The last component that matches wins, and a component's form goes by the table's order.
    {"LastMatchWins", "0::/docker/" + otherId + "/docker-" + id + ".scope\n",
     "docker-3f4e5a6b7c8d"},
    {"DockerBeforeCtr", "0::/docker/" + id + "/sub\n", "docker-3f4e5a6b7c8d"},
    // Near misses: an id of 63 or 65 digits, or not hex; docker's form outside docker.
    {"ShortId", "0::/docker-" + id.substr(1) + ".scope\n", "pid-77"},
    {"LongId", "0::/docker/" + id + "0\n", "pid-77"},
    {"NotHex", "0::/docker/" + std::string(64, 'g') + "\n", "pid-77"},
    {"LxcMonitorIsNoPayload", "0::/lxc.monitor.web1\n", "pid-77"},
    // Which line: v2 unless it is "/", then name=systemd, then the first other v1 line.
    {"V2BeforeV1", "2:memory:/docker/" + otherId + "\n0::/lxc.payload.a\n", "lxc-a"},
    {"HybridRootV2", "9:name=systemd:/lxc/b\n4:memory:/docker/" + id + "\n0::/\n", "lxc-b"},
    {"SystemdBeforeFirstV1",
     "4:memory:/docker/" + id + "\n1:name=systemd:/system.slice/crio-" + otherId + ".scope\n",
     "crio-001122334455"},
    {"FirstV1InFileOrder", "5:pids:/lxc/c\n4:memory:/lxc/d\n1:name=systemd:/\n0::/\n", "lxc-c"},
    {"OnlyRoots", "1:name=systemd:/\n0::/\n", "pid-77"},
    {"EmptyFile", "", "pid-77"},
    {"Unreadable", std::nullopt, "pid-77"},
    {"NoFinalNewline", "0::/lxc.payload.e", "lxc-e"},
    // An escape of anything but a printable byte other than a slash, or a name that is not
    // UTF-8, falls back.
    {"EscapedSlash", "0::/machine-a\\x2fb.scope\n", "pid-77"},
    {"EscapedNul", "0::/machine-a\\x00b.scope\n", "pid-77"},
    {"EscapedNewline", "0::/machine-a\\x0ab.scope\n", "pid-77"},
    {"InvalidUtf8",
     "0::/machine-a\xff"
     "b.scope\n",
     "pid-77"},
};

std::string caseName(const testing::TestParamInfo<NameCase>& info) {
    return info.param.what;
}

class ContainerName : public testing::TestWithParam<NameCase> {};

TEST_P(ContainerName, NamesTheNamespace) {
    const NameCase& c = GetParam();
    EXPECT_EQ(containerName(c.file, 77).name, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ContainerName, testing::ValuesIn(nameCases), caseName);

// A taken name gets -2, -3 and on, skipping suffixed names that are taken too; a name too long
// for a directory entry falls back to the pid.
TEST(ContainerName, TakenNamesGetTheNextFreeSuffix) {
    NameClaims claims;
    claims.reserve("lxc-a");
    claims.reserve("lxc-a-3");
    std::vector<std::string> claimed;
    claimed.reserve(5);
    for (int i = 0; i < 3; ++i) {
        claimed.push_back(claims.claim("lxc-a", "pid-" + std::to_string(10 + i)));
    }
    claimed.push_back(claims.claim("lxc-b", "pid-20"));
    claimed.push_back(claims.claim("lxc-" + std::string(250, 'x'), "pid-21"));
    EXPECT_EQ(claimed,
              (std::vector<std::string>{"lxc-a-2", "lxc-a-4", "lxc-a-5", "lxc-b", "pid-21"}));
}

// The owner a name says: the user namespace's when known and not root, else the naming
// directory's when known and not root.
TEST(ContainerName, OwnedNameSaysWhose) {
    EXPECT_EQ(ownedName("lxc-a", 1000, 65534), "user-1000-lxc-a");
    EXPECT_EQ(ownedName("lxc-a", 0, 65534), "user-65534-lxc-a");
    EXPECT_EQ(ownedName("lxc-a", std::nullopt, 65534), "user-65534-lxc-a");
    EXPECT_EQ(ownedName("lxc-a", 1000, std::nullopt), "user-1000-lxc-a");
    EXPECT_EQ(ownedName("lxc-a", 0, 0), "lxc-a");
    EXPECT_EQ(ownedName("pid-7", std::nullopt, std::nullopt), "pid-7");
}

}  // namespace
}  // namespace ifpeer::test
