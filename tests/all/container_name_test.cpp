// The names ifpeer-all gives unnamed network namespaces, from the cgroup file of the lowest pid
// in each; the user- prefix of names that a user owns; how a name that is taken is made unique;
// and where a naming cgroup directory lies on the cgroup mounts.

#include "all/container_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ifpeer {

// Readable failure messages: every byte that is no printable character is escaped.
static void PrintTo(const CgroupName& name, std::ostream* out) {
    using testing::PrintToString;
    *out << "{name " << PrintToString(name.name) << ", runtime " << PrintToString(name.runtime)
         << ", id " << PrintToString(name.id) << ", hierarchy " << PrintToString(name.hierarchy)
         << ", controllers " << PrintToString(name.controllers) << ", path "
         << PrintToString(name.path) << ", directory " << PrintToString(name.directory)
         << ", podUid " << PrintToString(name.podUid) << "}";
}

namespace test {
namespace {

using namespace std::string_literals;

const std::string id = "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";
const std::string otherId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string upperId = "3F4E5A6B7C8D9E0F1A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F7081";

struct NameCase {
    const char* what;
    std::optional<std::string> file;  // nullopt: the file could not be read
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.what << ": " << testing::PrintToString(c.file) << " -> "
         << testing::PrintToString(c.expected);
}

// A v2 file of one line whose last component is an LXC payload named name.
std::string payload(const std::string& name) {
    return "0::/lxc.payload." + name + "\n";
}

std::string machine(const std::string& name) {
    return "0::/machine.slice/machine-" + name + ".scope\n";
}

// v2 lines alone, v1 lines alone and both (as a hybrid layout has them); pid 77.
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
    {"MachineEscaped", machine("my\\x2dbox") + "", "machine-my-box"},
    {"OtherId", "0::/kubepods/besteffort/pod1/" + id + "\n", "ctr-3f4e5a6b7c8d"},
    {"NothingMatches", "0::/user.slice/user-0.slice/session-1.scope\n", "pid-77"},
    // The last component that matches wins, and a component's form goes by the table's order.
    {"LastMatchWins", "0::/docker/" + otherId + "/docker-" + id + ".scope\n",
     "docker-3f4e5a6b7c8d"},
    {"DockerBeforeCtr", "0::/docker/" + id + "/sub\n", "docker-3f4e5a6b7c8d"},
    {"LibpodScopeBeforeBareLibpod", "0::/libpod-" + id + ".scope\n", "podman-3f4e5a6b7c8d"},
    // What an id is: 64 lower-case hex digits, nothing else.
    {"ShortId", "0::/docker-" + id.substr(1) + ".scope\n", "pid-77"},
    {"LongId", "0::/docker/" + id + "0\n", "pid-77"},
    {"NotHex", "0::/docker/" + std::string(64, 'g') + "\n", "pid-77"},
    {"PartlyHex", "0::/docker/" + id.substr(0, 63) + "g\n", "pid-77"},
    {"UpperCaseId", "0::/system.slice/docker-" + upperId + ".scope\n", "pid-77"},
    {"OneUpperCaseDigit", "0::/" + id.substr(0, 63) + "F\n", "pid-77"},
    {"IdUnderAnotherParent", "0::/dockerd/" + id + "\n", "ctr-3f4e5a6b7c8d"},
    {"IdBelowDockerNotUnderIt", "0::/docker/x/" + id + "\n", "ctr-3f4e5a6b7c8d"},
    {"DockerFormUnderAnyParent", "0::/a/docker-" + id + ".scope\n", "docker-3f4e5a6b7c8d"},
    {"ScopeWithoutItsSuffix", "0::/crio-" + id + "\n", "pid-77"},
    // What a name is: LXC's and machined's.
    {"LxcPayloadWithNothingAfter", "0::/lxc.payload.\n", "pid-77"},
    {"LxcMonitorIsNoPayload", "0::/lxc.monitor.web1\n", "pid-77"},
    {"LxcNameAsItIs", "0::/lxc/we\\x2db\n", "lxc-we\\x2db"},
    {"MachineWithNoName", machine(""), "pid-77"},
    // Which line: v2 unless it is "/", then name=systemd, then the first other v1 line.
    {"V2BeforeV1", "2:memory:/docker/" + otherId + "\n0::/lxc.payload.a\n", "lxc-a"},
    {"SystemdLineBeforeV2", "1:name=systemd:/lxc/s\n0::/lxc/v\n", "lxc-v"},
    {"HybridRootV2", "9:name=systemd:/lxc/b\n4:memory:/docker/" + id + "\n0::/\n", "lxc-b"},
    {"SystemdBeforeFirstV1",
     "4:memory:/docker/" + id + "\n1:name=systemd:/system.slice/crio-" + otherId + ".scope\n",
     "crio-001122334455"},
    {"SystemdFirstOfControllers", "2:memory:/lxc/g\n3:name=systemd,cpu:/lxc/f\n", "lxc-f"},
    {"SystemdAmongControllers", "2:memory:/lxc/g\n3:cpu,name=systemd,pids:/lxc/f\n", "lxc-f"},
    {"SystemdLastOfControllers", "2:memory:/lxc/g\n3:cpu,name=systemd:/lxc/f\n", "lxc-f"},
    {"SystemdNameMustBeWhole", "2:memory:/lxc/g\n3:name=systemdx:/lxc/f\n", "lxc-g"},
    {"FirstV1InFileOrder", "5:pids:/lxc/c\n4:memory:/lxc/d\n1:name=systemd:/\n0::/\n", "lxc-c"},
    {"ZeroWithControllersIsV1", "3:memory:/lxc/i\n0:cpu:/lxc/h\n", "lxc-i"},
    {"OnlyRoots", "1:name=systemd:/\n0::/\n", "pid-77"},
    {"EmptyPath", "0::\n5:pids:/lxc/c\n", "lxc-c"},
    {"LineOfAnotherShape", "garbage\n0:/lxc/x\n5:pids:/lxc/c\n", "lxc-c"},
    {"EmptyFile", "", "pid-77"},
    {"Unreadable", std::nullopt, "pid-77"},
    {"NoFinalNewline", "0::/lxc.payload.e", "lxc-e"},
    // systemd's escapes: undone only where they give a printable byte other than '/'.
    {"EscapeInUpperCase", machine("my\\x2Dbox"), "machine-my-box"},
    {"EscapeAtTheEnd", machine("a\\x2d"), "machine-a-"},
    {"EscapeCutShort", machine("a\\x2"), "machine-a\\x2"},
    {"BackslashAtTheEnd", machine("a\\"), "machine-a\\"},
    {"BackslashWithoutX", machine("a\\y2d"), "machine-a\\y2d"},
    {"EscapeOfNoHex", machine("a\\x2g"), "machine-a\\x2g"},
    {"EscapeOfSpace", machine("a\\x20b"), "machine-a b"},
    {"EscapeOfTilde", machine("a\\x7e"), "machine-a~"},
    {"EscapeOfBackslashNotReadAgain", machine("\\x5cx41"), "machine-\\x41"},
    {"EscapedSlashKept", machine("a\\x2fb"), "machine-a\\x2fb"},
    {"EscapedNulKept", machine("a\\x00b"), "machine-a\\x00b"},
    {"EscapedNewlineKept", machine("a\\x0a   Peer in namespace: forged"),
     "machine-a\\x0a   Peer in namespace: forged"},
    {"EscapedUnitSeparatorKept", machine("a\\x1f"), "machine-a\\x1f"},
    {"EscapedDelKept", machine("a\\x7f"), "machine-a\\x7f"},
    {"EscapedHighByteKept", machine("caf\\xc3\\xa9"), "machine-caf\\xc3\\xa9"},
    // Bytes the kernel lets a cgroup name hold, which no name may: the name falls back.
    {"RawEscape", payload("a\x1b[31m"), "pid-77"},
    {"RawTab", payload("a\tb"), "pid-77"},
    {"RawCarriageReturn", payload("a\rb"), "pid-77"},
    {"RawUnitSeparator", payload("a\x1f"), "pid-77"},
    {"RawDel", payload("a\x7f"), "pid-77"},
    {"RawSpace", payload("a b"), "lxc-a b"},
    {"Utf8TwoBytes", payload("caf\xc3\xa9"), "lxc-caf\xc3\xa9"},
    {"Utf8FourBytes", payload("\xf0\x9f\x90\xb3"), "lxc-\xf0\x9f\x90\xb3"},
    {"Utf8LastCodePoint", payload("\xf4\x8f\xbf\xbf"), "lxc-\xf4\x8f\xbf\xbf"},
    {"Utf8CutShort", payload("caf\xc3"), "pid-77"},
    {"Utf8LoneContinuation", payload("a\xa9"), "pid-77"},
    {"Utf8Overlong", payload("\xc0\xaf"), "pid-77"},
    {"Utf8OverlongThreeBytes", payload("\xe0\x80\xaf"), "pid-77"},
    {"Utf8Surrogate", payload("\xed\xa0\x80"), "pid-77"},
    {"Utf8PastLastCodePoint", payload("\xf4\x90\x80\x80"), "pid-77"},
    {"Utf8BadSecondContinuation", payload("\xe2\x82("), "pid-77"},
    {"Latin1", payload("caf\xe9"), "pid-77"},
    // The first match names the namespace even when its name falls back: an earlier component
    // does not stand in for it.
    {"UnusableNameIsNotPassedOver", "0::/docker/" + id + "/lxc.payload.a\x01\n", "pid-77"},
    // Room for a suffix in a directory entry: 243 bytes are a name, 244 are not.
    {"LongestName", payload(std::string(239, 'n')), "lxc-" + std::string(239, 'n')},
    {"NameTooLong", payload(std::string(240, 'n')), "pid-77"},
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

// Where a name came from: the runtime, the whole id, the line, the directory, a pod's UID.
struct OriginCase {
    const char* what;
    std::optional<std::string> file;
    CgroupName expected;
};

void PrintTo(const OriginCase& c, std::ostream* out) {
    *out << c.what << ": " << testing::PrintToString(c.file);
}

const std::string podSlice = "kubepods-besteffort-pod1a2b3c4d_5e6f_7a8b_9c0d_1e2f3a4b5c6d.slice";
const std::string podUid = "1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b5c6d";

const std::vector<OriginCase> originCases = {
    {"Docker",
     "0::/system.slice/docker-" + id + ".scope\n",
     {"docker-3f4e5a6b7c8d", "docker", id, "0", "", "/system.slice/docker-" + id + ".scope",
      "/system.slice/docker-" + id + ".scope", std::nullopt}},
    {"DirectoryCutAfterTheMatch",
     "0::/machine.slice/libpod-" + id + ".scope/container/inner\n",
     {"podman-3f4e5a6b7c8d", "podman", id, "0", "",
      "/machine.slice/libpod-" + id + ".scope/container/inner",
      "/machine.slice/libpod-" + id + ".scope", std::nullopt}},
    {"V1Line",
     "4:cpu,cpuacct:/docker/" + id + "\n",
     {"docker-3f4e5a6b7c8d", "docker", id, "4", "cpu,cpuacct", "/docker/" + id, "/docker/" + id,
      std::nullopt}},
    {"Lxc",
     "0::/lxc.payload.web1/init.scope\n",
     {"lxc-web1", "lxc", "web1", "0", "", "/lxc.payload.web1/init.scope", "/lxc.payload.web1",
      std::nullopt}},
    {"Machine",
     "1:name=systemd:/machine.slice/machine-my\\x2dbox.scope\n",
     {"machine-my-box", "machine", "my-box", "1", "name=systemd",
      "/machine.slice/machine-my\\x2dbox.scope", "/machine.slice/machine-my\\x2dbox.scope",
      std::nullopt}},
    {"Ctr",
     "0::/" + id + "\n",
     {"ctr-3f4e5a6b7c8d", "ctr", id, "0", "", "/" + id, "/" + id, std::nullopt}},
    {"NothingMatchesKeepsTheLine",
     "0::/user.slice/session-1.scope\n",
     {"pid-77", "", "", "0", "", "/user.slice/session-1.scope", "", std::nullopt}},
    {"FallbackKeepsTheLineOnly",
     "0::/lxc.payload.a\x1b\n",
     {"pid-77", "", "", "0", "", "/lxc.payload.a\x1b", "", std::nullopt}},
    {"Unreadable", std::nullopt, {"pid-77", "", "", "", "", "", "", std::nullopt}},
    {"OnlyRoot", "0::/\n", {"pid-77", "", "", "", "", "", "", std::nullopt}},
    // A pod's UID: systemd's driver writes its dashes as underscores; cgroupfs keeps them.
    {"PodOfSystemdDriver",
     "0::/kubepods.slice/kubepods-besteffort.slice/" + podSlice + "/cri-containerd-" + id +
         ".scope\n",
     {"containerd-3f4e5a6b7c8d", "containerd", id, "0", "",
      "/kubepods.slice/kubepods-besteffort.slice/" + podSlice + "/cri-containerd-" + id + ".scope",
      "/kubepods.slice/kubepods-besteffort.slice/" + podSlice + "/cri-containerd-" + id + ".scope",
      podUid}},
    {"GuaranteedPod",
     "0::/kubepods.slice/kubepods-pod0a0b.slice/crio-" + id + ".scope\n",
     {"crio-3f4e5a6b7c8d", "crio", id, "0", "",
      "/kubepods.slice/kubepods-pod0a0b.slice/crio-" + id + ".scope",
      "/kubepods.slice/kubepods-pod0a0b.slice/crio-" + id + ".scope", "0a0b"}},
    {"PodOfCgroupfsDriver",
     "0::/kubepods/besteffort/pod" + podUid + "/" + id + "\n",
     {"ctr-3f4e5a6b7c8d", "ctr", id, "0", "", "/kubepods/besteffort/pod" + podUid + "/" + id,
      "/kubepods/besteffort/pod" + podUid + "/" + id, podUid}},
    {"PodDirectlyUnderKubepods",
     "0::/kubepods/pod" + podUid + "/" + id + "\n",
     {"ctr-3f4e5a6b7c8d", "ctr", id, "0", "", "/kubepods/pod" + podUid + "/" + id,
      "/kubepods/pod" + podUid + "/" + id, podUid}},
    {"PodNotUnderKubepods",
     "0::/other/pod" + podUid + "/" + id + "\n",
     {"ctr-3f4e5a6b7c8d", "ctr", id, "0", "", "/other/pod" + podUid + "/" + id,
      "/other/pod" + podUid + "/" + id, std::nullopt}},
    {"QosSliceIsNoPod",
     "0::/kubepods.slice/kubepods-besteffort.slice/crio-" + id + ".scope\n",
     {"crio-3f4e5a6b7c8d", "crio", id, "0", "",
      "/kubepods.slice/kubepods-besteffort.slice/crio-" + id + ".scope",
      "/kubepods.slice/kubepods-besteffort.slice/crio-" + id + ".scope", std::nullopt}},
    {"PodWithoutUid",
     "0::/kubepods.slice/kubepods-besteffort-pod.slice/crio-" + id + ".scope\n",
     {"crio-3f4e5a6b7c8d", "crio", id, "0", "",
      "/kubepods.slice/kubepods-besteffort-pod.slice/crio-" + id + ".scope",
      "/kubepods.slice/kubepods-besteffort-pod.slice/crio-" + id + ".scope", std::nullopt}},
    {"PodUidOfOtherBytes",
     "0::/kubepods/pod1a\x1b"s + "b/" + id + "\n",
     {"ctr-3f4e5a6b7c8d", "ctr", id, "0", "", "/kubepods/pod1a\x1b"s + "b/" + id,
      "/kubepods/pod1a\x1b"s + "b/" + id, std::nullopt}},
};

std::string originCaseName(const testing::TestParamInfo<OriginCase>& info) {
    return info.param.what;
}

class NameOrigin : public testing::TestWithParam<OriginCase> {};

TEST_P(NameOrigin, SaysWhereTheNameCameFrom) {
    const OriginCase& c = GetParam();
    const CgroupName named = containerName(c.file, 77);
    const auto fields = [](const CgroupName& n) {
        return std::tie(n.name, n.runtime, n.id, n.hierarchy, n.controllers, n.path, n.directory,
                        n.podUid);
    };
    EXPECT_EQ(fields(named), fields(c.expected)) << "got " << testing::PrintToString(named)
                                                 << "\nnot " << testing::PrintToString(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, NameOrigin, testing::ValuesIn(originCases), originCaseName);

// README's naming table says what the code's table does, row for row and in the same order.
// Each rule is written in the words README uses for it, and README's rows are read back into
// those words.
std::string ruleInReadmeWords(const NamingRule& rule) {
    const std::string middle = rule.middle == Middle::id ? "ID" : "NAME";
    std::string form = std::string(rule.prefix) + middle + std::string(rule.suffix);
    if (rule.prefix.empty() && rule.suffix.empty() && rule.parent.empty()) {
        form = "any component that is " + middle;
    }
    std::string words =
        form + " | under " + std::string(rule.parent.empty() ? "any" : rule.parent) + " | gives " +
        std::string(rule.gives) + (rule.middle == Middle::id ? " + 12 hex digits" : "NAME");
    if (rule.middle == Middle::escapedName) {
        words += " | escapes undone";
    }
    return words;
}

std::vector<std::string> readmeRules(const std::string& readme, std::string& fallback) {
    const std::string header = "| cgroup component | entry name |";
    std::istringstream lines(readme.substr(readme.find(header) + header.size()));
    const std::regex row(R"(^\| (.*) \| (.*) \|$)");
    const std::regex alternative(R"(^`([^`]+)`( under a component `([^`]+)`)?( \(.*\))?$)");
    const std::regex idName(R"(^`([^`]+)` \+ (the first )?12 hex digits( of ID)?$)");
    const std::regex plainName(R"(^`([^`]+)NAME`$)");
    std::vector<std::string> rules;
    std::string line;
    while (std::getline(lines, line) && !line.starts_with("|---")) {
    }
    while (std::getline(lines, line) && line.starts_with("|")) {
        std::smatch cells;
        if (!std::regex_match(line, cells, row)) {
            rules.push_back("unread row: " + line);
            continue;
        }
        const std::string left = cells[1];
        const std::string right = cells[2];
        if (left == "nothing matches, or the file cannot be read") {
            fallback = right;
            continue;
        }
        std::smatch result;
        std::string gives;
        if (std::regex_match(right, result, idName)) {
            gives = "gives " + std::string(result[1]) + " + 12 hex digits";
        } else if (std::regex_match(right, result, plainName)) {
            gives = "gives " + std::string(result[1]) + "NAME";
        } else {
            gives = "unread name: " + right;
        }
        // "`A`, or `B` under a component `P`" and "`A` or `B`"
        const std::string split = std::regex_replace(left, std::regex("`,? or `"), "`\n`");
        std::istringstream forms(split);
        std::string each;
        while (std::getline(forms, each)) {
            std::smatch form;
            if (each == "any other component of 64 hex digits") {
                rules.push_back("any component that is ID | under any | " + gives);
            } else if (std::regex_match(each, form, alternative)) {
                std::string words = std::string(form[1]) + " | under " +
                                    (form[3].matched ? std::string(form[3]) : "any") + " | " +
                                    gives;
                if (form[4].matched &&
                    std::string(form[4]).find("`\\xHH` escapes") != std::string::npos) {
                    words += " | escapes undone";
                }
                rules.push_back(words);
            } else {
                rules.push_back("unread form: " + each);
            }
        }
    }
    return rules;
}

TEST(NamingTable, ReadmeSaysWhatTheCodeDoes) {
    std::ifstream file(IFPEER_README);
    ASSERT_TRUE(file) << IFPEER_README;
    const std::string readme{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};
    ASSERT_NE(readme.find("| cgroup component | entry name |"), std::string::npos);
    std::vector<std::string> code;
    for (const NamingRule& rule : namingRules()) {
        code.push_back(ruleInReadmeWords(rule));
    }
    std::string fallback;
    EXPECT_EQ(readmeRules(readme, fallback), code);
    EXPECT_EQ(fallback, "`pid-PID`");
    // The case rule of ids is stated beside the table.
    std::string prose = readme;
    std::replace(prose.begin(), prose.end(), '\n', ' ');
    EXPECT_NE(prose.find("(ID is 64 lower-case hex digits"), std::string::npos);
}

// Each rule of the table names a component of its own form, and gives its runtime.
TEST(NamingTable, EachRuleNamesItsForm) {
    for (const NamingRule& rule : namingRules()) {
        const std::string middle =
            rule.middle == Middle::id ? otherId : std::string("some\\x2dname");
        const std::string parent = rule.parent.empty() ? "top" : std::string(rule.parent);
        const std::string file = "0::/" + parent + "/" + std::string(rule.prefix) + middle +
                                 std::string(rule.suffix) + "\n";
        const CgroupName named = containerName(file, 77);
        SCOPED_TRACE(file);
        EXPECT_TRUE(named.name.starts_with(rule.gives)) << named.name;
        EXPECT_EQ(named.runtime, rule.runtime);
    }
}

// The user- prefix: the user namespace's owner first, else the directory's; uid 0 is no owner.
TEST(OwnedName, PrefixesTheOwnersUid) {
    struct Case {
        std::optional<uid_t> namespaceOwner;
        std::optional<uid_t> directoryOwner;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "podman-3f4e5a6b7c8d"},
        {0, std::nullopt, "podman-3f4e5a6b7c8d"},
        {std::nullopt, 0, "podman-3f4e5a6b7c8d"},
        {0, 0, "podman-3f4e5a6b7c8d"},
        {1000, std::nullopt, "user-1000-podman-3f4e5a6b7c8d"},
        {1000, 0, "user-1000-podman-3f4e5a6b7c8d"},
        {1000, 2000, "user-1000-podman-3f4e5a6b7c8d"},
        {0, 2000, "user-2000-podman-3f4e5a6b7c8d"},
        {std::nullopt, 65534, "user-65534-podman-3f4e5a6b7c8d"},
        {4294967294U, std::nullopt, "user-4294967294-podman-3f4e5a6b7c8d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ownedName("podman-3f4e5a6b7c8d", c.namespaceOwner, c.directoryOwner), c.expected)
            << testing::PrintToString(c.namespaceOwner) << " "
            << testing::PrintToString(c.directoryOwner);
    }
    EXPECT_EQ(ownedName("pid-4242", 65534, std::nullopt), "user-65534-pid-4242");
}

// A claim of each base in turn, after the host's names; the names given, in order.
struct ClaimCase {
    const char* what;
    std::vector<std::string> reserved;
    // base, fallback; a base of "-NAME" releases NAME instead
    std::vector<std::pair<std::string, std::string>> steps;
    std::vector<std::string> expected;
};

void PrintTo(const ClaimCase& c, std::ostream* out) {
    *out << c.what;
}

const std::string longest(243, 'n');
const std::string tooLong(244, 'n');

const std::vector<ClaimCase> claimCases = {
    {"TakenNamesGetTheNextFreeSuffix",
     {"lxc-a", "lxc-a-3"},
     {{"lxc-a", "pid-10"}, {"lxc-a", "pid-11"}, {"lxc-a", "pid-12"}, {"lxc-b", "pid-20"}},
     {"lxc-a-2", "lxc-a-4", "lxc-a-5", "lxc-b"}},
    {"SuffixedNameOfTheHost",
     {"lxc-a-2"},
     {{"lxc-a", "pid-1"}, {"lxc-a", "pid-2"}, {"lxc-a", "pid-3"}},
     {"lxc-a", "lxc-a-3", "lxc-a-4"}},
    {"ClaimThatLooksSuffixed",
     {},
     {{"a", "pid-1"}, {"a-2", "pid-2"}, {"a", "pid-3"}, {"a-2", "pid-4"}},
     {"a", "a-2", "a-3", "a-2-2"}},
    {"ReleasedSuffixIsTakenFirst",
     {},
     {{"a", "pid-1"}, {"a", "pid-2"}, {"a", "pid-3"}, {"-a-2", ""}, {"a", "pid-4"}, {"a", "pid-5"}},
     {"a", "a-2", "a-3", "a-2", "a-4"}},
    {"ReleasedBaseIsTakenAgain",
     {},
     {{"a", "pid-1"}, {"a", "pid-2"}, {"-a", ""}, {"a", "pid-3"}, {"a", "pid-4"}},
     {"a", "a-2", "a", "a-3"}},
    {"LowestReleasedFirst",
     {},
     {{"a", "1"},
      {"a", "2"},
      {"a", "3"},
      {"a", "4"},
      {"-a-4", ""},
      {"-a-2", ""},
      {"a", "5"},
      {"a", "6"},
      {"a", "7"}},
     {"a", "a-2", "a-3", "a-4", "a-2", "a-4", "a-5"}},
    {"ReleasedSuffixTakenMeanwhile",
     {},
     {{"a", "1"}, {"a", "2"}, {"-a-2", ""}, {"a-2", "3"}, {"a", "4"}},
     {"a", "a-2", "a-2", "a-3"}},
    {"ReleaseOfANameNeverClaimed",
     {},
     {{"a", "1"}, {"-a-9", ""}, {"-b", ""}, {"a", "2"}},
     {"a", "a-2"}},
    {"LongestNameIsKept", {}, {{longest, "pid-1"}, {longest, "pid-2"}}, {longest, longest + "-2"}},
    {"TooLongFallsBack", {}, {{tooLong, "pid-1"}}, {"pid-1"}},
    {"FallbackMadeUniqueToo",
     {"pid-1"},
     {{tooLong, "pid-1"}, {"user-1000-" + longest, "user-1000-pid-2"}},
     {"pid-1-2", "user-1000-pid-2"}},
};

std::string claimCaseName(const testing::TestParamInfo<ClaimCase>& info) {
    return info.param.what;
}

class Claims : public testing::TestWithParam<ClaimCase> {};

TEST_P(Claims, GiveEachNameOnce) {
    const ClaimCase& c = GetParam();
    NameClaims claims;
    for (const std::string& name : c.reserved) {
        claims.reserve(name);
    }
    std::vector<std::string> claimed;
    for (const auto& [base, fallback] : c.steps) {
        if (base.starts_with("-")) {
            claims.release(base.substr(1));
        } else {
            claimed.push_back(claims.claim(base, fallback));
        }
    }
    EXPECT_EQ(claimed, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Claims, testing::ValuesIn(claimCases), claimCaseName);

// 100,000 alike names, each with its own suffix: a search from -2 for each would take hours.
TEST(Claims, AlikeNamesCostTheirOwnSuffixOnly) {
    constexpr int count = 100000;
    NameClaims claims;
    claims.reserve("lxc-a-7");
    std::set<std::string> given;
    for (int i = 0; i < count; ++i) {
        given.insert(claims.claim("lxc-a", "pid-" + std::to_string(i)));
    }
    EXPECT_EQ(given.size(), static_cast<std::size_t>(count));
    EXPECT_FALSE(given.contains("lxc-a-7"));
    EXPECT_TRUE(given.contains("lxc-a-" + std::to_string(count + 1)));
    EXPECT_FALSE(given.contains("lxc-a-" + std::to_string(count + 2)));
}

// A host's cgroup mounts, hybrid: v1 hierarchies beside a v2 one, a v2 mount of a subtree, and a
// v1 mount of a subtree at a path holding a space.
const std::string mountinfo =
    "25 30 0:23 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
    "30 25 0:26 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "40 30 0:27 /machine.slice /run/machines rw,relatime - cgroup2 cgroup2 rw\n"
    "31 30 0:27 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:10 - cgroup2 "
    "cgroup2 rw,nsdelegate\n"
    "32 30 0:28 / /sys/fs/cgroup/systemd rw,nosuid shared:11 - cgroup cgroup "
    "rw,xattr,name=systemd\n"
    "35 30 0:31 / /sys/fs/cgroup/cpu,cpuacct rw shared:15 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 30 0:32 /docker /mnt/my\\040cgroups\\134 rw - cgroup cgroup rw,memory\n"
    "38 30 0:34 / /sys/fs/cgroup/cpuset rw shared:1 master:2 - cgroup cgroup rw,cpuset\n"
    "39 30 0:35 / /sys/fs/cgroup/pids rw shared:1 - cgroup cgroup\n"
    "41 30 0:36 / /short rw - cgroup\n"
    "not a mount line\n"
    "42 30 0:37 / / rw - cgroup2 cgroup2 rw";

TEST(CgroupMounts, ReadsTheCgroupMountsOfMountinfo) {
    const auto mounts = parseCgroupMounts(mountinfo);
    std::vector<std::string> read;
    read.reserve(mounts.size());
    for (const CgroupMount& mount : mounts) {
        read.push_back(mount.root + " | " + mount.mountPoint + " | " +
                       (mount.unified ? "v2" : "v1") + " | " + mount.superOptions);
    }
    EXPECT_EQ(read, (std::vector<std::string>{
                        "/machine.slice | /run/machines | v2 | rw",
                        "/ | /sys/fs/cgroup/unified | v2 | rw,nsdelegate",
                        "/ | /sys/fs/cgroup/systemd | v1 | rw,xattr,name=systemd",
                        "/ | /sys/fs/cgroup/cpu,cpuacct | v1 | rw,cpu,cpuacct",
                        "/docker | /mnt/my cgroups\\ | v1 | rw,memory",
                        "/ | /sys/fs/cgroup/cpuset | v1 | rw,cpuset",
                        "/ | / | v2 | rw",
                    }))
        << testing::PrintToString(read);
}

TEST(CgroupMounts, UndoesOctalEscapesOnly) {
    const auto mounts = parseCgroupMounts(
        "1 2 0:1 /a\\011b\\12\\x41\\ /c\\134\\040d\\400 rw - cgroup2 cgroup2 rw\n");
    ASSERT_EQ(mounts.size(), 1U);
    EXPECT_EQ(mounts[0].root, "/a\tb\\12\\x41\\");
    EXPECT_EQ(mounts[0].mountPoint, "/c\\ d\\400");
}

TEST(CgroupMounts, FindsTheDirectoryOfAName) {
    const auto mounts = parseCgroupMounts(mountinfo);
    struct Case {
        std::string hierarchy;
        std::string controllers;
        std::string directory;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"0", "", "/system.slice/docker-1.scope",
         "/sys/fs/cgroup/unified/system.slice/docker-1.scope"},
        // The first mount whose root holds the directory, cut by that root.
        {"0", "", "/machine.slice/libpod-1.scope", "/run/machines/libpod-1.scope"},
        {"0", "", "/machine.slice", "/run/machines"},
        {"0", "", "/machine.slicer/x", "/sys/fs/cgroup/unified/machine.slicer/x"},
        {"1", "name=systemd", "/lxc/c1", "/sys/fs/cgroup/systemd/lxc/c1"},
        {"4", "cpu,cpuacct", "/docker/1", "/sys/fs/cgroup/cpu,cpuacct/docker/1"},
        {"4", "cpuacct,cpu", "/docker/1", "/sys/fs/cgroup/cpu,cpuacct/docker/1"},
        {"4", "cpu", "/docker/1", "/sys/fs/cgroup/cpu,cpuacct/docker/1"},
        {"4", "cpu,memory", "/docker/1", std::nullopt},
        {"4", "memory,cpu", "/docker/1", std::nullopt},
        {"6", "memory", "/docker/1", "/mnt/my cgroups\\/1"},
        {"6", "memory", "/docker", "/mnt/my cgroups\\"},
        {"6", "memory", "/dockerd/1", std::nullopt},
        {"6", "memory", "/other/1", std::nullopt},
        {"7", "blkio", "/docker/1", std::nullopt},
        {"8", "pids", "/a", std::nullopt},  // a mount line without super options
        {"8", "", "/a", std::nullopt},      // v1 without controllers
        {"0", "", "", std::nullopt},
        {"0", "", "relative/x", std::nullopt},
        {"0", "", "/../../x", std::nullopt},
        {"0", "", "/a/./x", std::nullopt},
    };
    for (const Case& c : cases) {
        CgroupName name;
        name.hierarchy = c.hierarchy;
        name.controllers = c.controllers;
        name.directory = c.directory;
        EXPECT_EQ(cgroupDirectoryPath(mounts, name), c.expected)
            << c.hierarchy << ":" << c.controllers << ":" << c.directory;
    }
}

// Mounts at "/" (as in a container's own mount namespace), a v1 one before the v2 one: a name
// is found only on a mount of its own kind.
TEST(CgroupMounts, MountsAtTheRootOfTheTree) {
    const auto mounts = parseCgroupMounts(
        "2 0 0:2 /sub / rw - cgroup cgroup rw,memory\n"
        "1 0 0:1 / / rw - cgroup2 cgroup2 rw\n");
    struct Case {
        std::string hierarchy;
        std::string controllers;
        std::string directory;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"0", "", "/a/b", "/a/b"},
        {"0", "", "/sub/c", "/sub/c"},
        {"3", "memory", "/sub", "/"},
        {"3", "memory", "/sub/c", "/c"},
        {"3", "memory", "/a/b", std::nullopt},
    };
    for (const Case& c : cases) {
        CgroupName name;
        name.hierarchy = c.hierarchy;
        name.controllers = c.controllers;
        name.directory = c.directory;
        EXPECT_EQ(cgroupDirectoryPath(mounts, name), c.expected)
            << c.hierarchy << ":" << c.controllers << ":" << c.directory;
    }
}

}  // namespace
}  // namespace test
}  // namespace ifpeer
