// ifpeer-all on the fake host: every network namespace a process is in gets an entry in the view,
// the report then reads as ifpeer's where the same names are bound by hand, a view that cannot be
// built ends in one line on standard error, and nothing is ever made outside the view.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "all/command.hpp"
#include "all/view.hpp"
#include "support/fake_host.hpp"
#include "support/json_facts.hpp"
#include "support/json_parser.hpp"
#include "whole/whole_run.hpp"

namespace ifpeer::test {
namespace {

template <typename Row>
std::string rowName(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

const std::string dockerId = "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";

FakeNamespace peerSpace(std::int32_t index, std::int32_t peerOf, std::uint8_t host) {
    return {
        .links = {loopback(), vethLink(index, "eth0", static_cast<std::uint32_t>(peerOf), true)},
        .addresses = {inet(1, ipv4(127, 0, 0, 1), 8),
                      inet(static_cast<std::uint32_t>(index), ipv4(192, 0, 2, host), 24)}};
}

// The starting namespace with one veth into each of: blue (named on the host), web and dock
// (unnamed, each with a process), web2 (unnamed, no process in it yet). Process 1 is in the
// starting namespace.
void baseHost(FakeHost& host) {
    host.start.links = {loopback(), vethLink(2, "veth-blue", 3), vethLink(4, "veth-web", 5),
                        vethLink(6, "veth-dock", 7), vethLink(8, "veth-web2", 9)};
    host.start.addresses = {inet(1, ipv4(127, 0, 0, 1), 8)};
    host.namespaces["blue"] = peerSpace(3, 2, 3);
    host.unnamed["web"] = peerSpace(5, 4, 5);
    host.unnamed["dock"] = peerSpace(7, 6, 7);
    host.unnamed["web2"] = peerSpace(9, 8, 9);
    host.processes[1] = {.space = std::string(FakeKernel::startingName),
                         .cgroup = "1:name=systemd:/init.scope\n0::/init.scope\n"};
    host.processes[50] = {.space = "web", .cgroup = "0::/lxc.payload.web\n"};
    host.processes[60] = {.space = "dock",
                          .cgroup = "0::/system.slice/docker-" + dockerId + ".scope\n"};
}

struct ViewCase {
    std::string name;
    std::function<void(FakeHost&)> host;
    // The names the view must hold besides the host's, each to the namespace it binds.
    std::map<std::string, std::string> bound;
    // Host entries the view leaves out (gone while it was made).
    std::vector<std::string> leftOut = {};
};

std::ostream& operator<<(std::ostream& out, const ViewCase& c) {
    return out << c.name;
}

const std::map<std::string, std::string> baseBound = {{"lxc-web", "web"},
                                                      {"docker-3f4e5a6b7c8d", "dock"}};

const std::string dockerDirectory = "/sys/fs/cgroup/system.slice/docker-" + dockerId + ".scope";

// A second process in web, after 50, whose cgroup names it otherwise.
void laterInWeb(FakeHost& host) {
    host.processes[53] = {.space = "web", .cgroup = "0::/lxc.payload.later\n"};
}

const std::vector<ViewCase> viewCases = {
    {"EveryProcessNamespaceNamed", [](FakeHost&) {}, baseBound},
    // Told apart by device and inode: the lowest pid names a namespace, the later ones in it
    // are left out whatever their cgroups say.
    {"LowestPidNamesTheNamespace",
     [](FakeHost& host) {
         host.processes[40] = {.space = "dock", .cgroup = "0::/lxc.payload.early\n"};
         host.processes[61] = {.space = "dock", .cgroup = "0::/lxc.payload.late\n"};
         host.processes[51] = {.space = "web", .cgroup = "0::/lxc.payload.web-child\n"};
     },
     {{"lxc-web", "web"}, {"lxc-early", "dock"}}},
    // The starting namespace, and one with a name (even a second one, or a link to it), get
    // no entry of their own.
    {"NamedNamespacesGetNoSecondEntry",
     [](FakeHost& host) {
         host.nameTwice("blue", "blue-again");
         host.entries["blue-link"] = {.kind = FakeEntry::Kind::symlink, .target = "blue"};
         host.processes[45] = {.space = "blue", .cgroup = "0::/lxc.payload.blue\n"};
         host.processes[46] = {.space = "blue-again", .cgroup = "0::/lxc.payload.again\n"};
         host.processes[47] = {.space = std::string(FakeKernel::startingName),
                               .cgroup = "0::/lxc.payload.start\n"};
     },
     baseBound},
    // Taken names, by an entry of the host or an earlier new one, get -2, -3 in pid order.
    {"TakenNamesGetSuffixes",
     [](FakeHost& host) {
         host.entries["lxc-web"] = {.kind = FakeEntry::Kind::regularFile};
         host.processes[55] = {.space = "web2", .cgroup = "0::/lxc.payload.web/inner\n"};
     },
     {{"lxc-web-2", "web"}, {"lxc-web-3", "web2"}, {"docker-3f4e5a6b7c8d", "dock"}}},
    {"UnreadableCgroupNamesByPid",
     [](FakeHost& host) { host.processes[60].cgroup.reset(); },
     {{"lxc-web", "web"}, {"pid-60", "dock"}}},
    // No directory on the host (or a file in its place): the view has one all the same.
    {"HostDirectoryMissing",
     [](FakeHost& host) {
         host.namespaces.clear();
         host.directory = FakeKernel::Directory::missing;
     },
     baseBound},
    {"HostDirectoryIsAFile",
     [](FakeHost& host) {
         host.namespaces.clear();
         host.directory = FakeKernel::Directory::regularFile;
     },
     baseBound},
    // Every kind of entry is made again as the host has it, and searched as ifpeer searches it.
    {"HostEntriesOfEveryKind",
     [](FakeHost& host) {
         host.entries["a-file"] = {.kind = FakeEntry::Kind::regularFile};
         host.entries["a-dir"] = {.kind = FakeEntry::Kind::directory};
         host.entries["a-mnt"] = {.kind = FakeEntry::Kind::otherNamespaceType};
         host.entries["a-self"] = {.kind = FakeEntry::Kind::startingNamespace};
         host.entries["a-locked"] = {.kind = FakeEntry::Kind::openFails, .error = EACCES};
         host.entries["a-dangling"] = {.kind = FakeEntry::Kind::symlink, .target = "nothing"};
         host.entries["a-vanishing"] = {.kind = FakeEntry::Kind::vanishing};
         host.entries["a-gone"] = {.kind = FakeEntry::Kind::regularFile};
         host.goneBeforeBind = {"a-gone"};
     },
     baseBound,
     {"a-gone", "a-vanishing"}},
    // A link's target is made again whole, however long; one that cannot be read is left out.
    {"LongLinkTargetKept",
     [](FakeHost& host) {
         host.namespaces[std::string(400, 'b')] = host.namespaces.at("blue");
         host.namespaces.erase("blue");
         host.entries["a-link"] = {.kind = FakeEntry::Kind::symlink,
                                   .target = std::string(400, 'b')};
     },
     baseBound},
    {"UnreadableLinkLeftOut",
     [](FakeHost& host) {
         host.entries["a-link"] = {.kind = FakeEntry::Kind::symlink, .target = "blue"};
         host.fail(HostCall::readlink, "/var/run/netns/a-link", EACCES);
     },
     baseBound,
     {"a-link"}},
    // With descriptor 0 free, the view's first descriptor is 0, and is a descriptor like any.
    {"StandardInputClosed", [](FakeHost& host) { host.standardInputClosed = true; }, baseBound},
    // A cgroup file is read whole across reads, after an interrupted one too; one that cannot
    // be read, or never ends, names by pid.
    {"CgroupFileOverOneRead",
     [](FakeHost& host) {
         std::string file;
         for (int hierarchy = 12; hierarchy > 0; --hierarchy) {
             file += std::to_string(hierarchy) + ":" + std::string(400, 'c') + ":/\n";
         }
         host.processes[60].cgroup = file + "0::/system.slice/docker-" + dockerId + ".scope\n";
     },
     baseBound},
    {"CgroupReadInterrupted", [](FakeHost& host) { host.failStep(60, Step::readCgroup, EINTR); },
     baseBound},
    {"CgroupReadFails",
     [](FakeHost& host) { host.failStep(60, Step::readCgroup, EIO); },
     {{"lxc-web", "web"}, {"pid-60", "dock"}}},
    {"CgroupOpenFails",
     [](FakeHost& host) { host.failStep(60, Step::openCgroup, EACCES); },
     {{"lxc-web", "web"}, {"pid-60", "dock"}}},
    {"CgroupWithoutEnd",
     [](FakeHost& host) { host.processes[60].endlessCgroup = true; },
     {{"lxc-web", "web"}, {"pid-60", "dock"}}},
    // A process that ends at any step is passed over and the next in its namespace names it;
    // one that ends once its namespace is held is bound all the same.
    {"EndsBeforeItsDirectoryOpens",
     [](FakeHost& host) {
         laterInWeb(host);
         host.processes[50].endsBefore = Step::openProcess;
     },
     {{"lxc-later", "web"}, {"docker-3f4e5a6b7c8d", "dock"}}},
    {"EndsBeforeItsNamespaceOpens",
     [](FakeHost& host) {
         laterInWeb(host);
         host.processes[50].endsBefore = Step::openNamespace;
     },
     {{"lxc-later", "web"}, {"docker-3f4e5a6b7c8d", "dock"}}},
    {"EndsBeforeItsCgroupOpens",
     [](FakeHost& host) {
         laterInWeb(host);
         host.processes[50].endsBefore = Step::openCgroup;
     },
     {{"lxc-later", "web"}, {"docker-3f4e5a6b7c8d", "dock"}}},
    {"EndsWhileItsCgroupIsRead",
     [](FakeHost& host) {
         laterInWeb(host);
         host.processes[50].endsBefore = Step::readCgroup;
     },
     {{"lxc-later", "web"}, {"docker-3f4e5a6b7c8d", "dock"}}},
    {"EndsBeforeItsBind",
     [](FakeHost& host) {
         laterInWeb(host);
         host.processes[50].endsBefore = Step::bind;
     },
     baseBound},
    {"GoneAtItsBind",
     [](FakeHost& host) {
         laterInWeb(host);
         host.failStep(50, Step::bind, ESRCH);
     },
     {{"lxc-later", "web"}, {"docker-3f4e5a6b7c8d", "dock"}}},
    // The name a bind did not keep is free again for the next process of its namespace.
    {"GoneAtItsBindLeavesItsName",
     [](FakeHost& host) {
         host.processes[53] = {.space = "web", .cgroup = "0::/lxc.payload.web\n"};
         host.failStep(50, Step::bind, ENOENT);
     },
     baseBound},
    {"GoneAtItsNamespaceOpen",
     [](FakeHost& host) {
         laterInWeb(host);
         host.failStep(50, Step::openNamespace, ESRCH);
     },
     {{"lxc-later", "web"}, {"docker-3f4e5a6b7c8d", "dock"}}},
    // A process that moves: its namespace is the one its descriptor was opened on.
    {"MovesBeforeItsNamespaceOpens",
     [](FakeHost& host) {
         laterInWeb(host);
         host.processes[50].movesBefore = Step::openNamespace;
         host.processes[50].movesTo = "web2";
     },
     {{"lxc-web", "web2"}, {"lxc-later", "web"}, {"docker-3f4e5a6b7c8d", "dock"}}},
    {"MovesAfterItsNamespaceOpens",
     [](FakeHost& host) {
         laterInWeb(host);
         host.processes[50].movesBefore = Step::openCgroup;
         host.processes[50].movesTo = "web2";
     },
     baseBound},
    {"MovesBeforeItsBind",
     [](FakeHost& host) {
         host.processes[50].movesBefore = Step::bind;
         host.processes[50].movesTo = "web2";
     },
     baseBound},
    // A thread is never examined: /proc does not list it.
    {"ThreadsAreNotExamined", [](FakeHost& host) { host.processes[50].threads = {41}; }, baseBound},
    // The owner rule: a user namespace's owner, else the naming cgroup directory's, when not 0.
    {"UserNamespaceOwnerNamed",
     [](FakeHost& host) { host.namespaceOwners["web"] = 1000; },
     {{"user-1000-lxc-web", "web"}, {"docker-3f4e5a6b7c8d", "dock"}}},
    {"CgroupDirectoryOwnerNamed",
     [](FakeHost& host) { host.cgroupOwners[dockerDirectory] = 65534; },
     {{"lxc-web", "web"}, {"user-65534-docker-3f4e5a6b7c8d", "dock"}}},
    {"UserNamespaceOwnerBeforeDirectory",
     [](FakeHost& host) {
         host.namespaceOwners["dock"] = 1000;
         host.cgroupOwners[dockerDirectory] = 65534;
     },
     {{"lxc-web", "web"}, {"user-1000-docker-3f4e5a6b7c8d", "dock"}}},
    {"OwnedPidName",
     [](FakeHost& host) {
         host.processes[60].cgroup.reset();
         host.namespaceOwners["dock"] = 65534;
     },
     {{"lxc-web", "web"}, {"user-65534-pid-60", "dock"}}},
    // The directory of the component that named it, not the path's end or its parent.
    {"OwnerOfTheNamingDirectory",
     [](FakeHost& host) {
         host.processes[50].cgroup = "0::/lxc.payload.web/inner\n";
         host.cgroupOwners["/sys/fs/cgroup/lxc.payload.web/inner"] = 1000;
         host.cgroupOwners["/sys/fs/cgroup"] = 1000;
         host.cgroupOwners[dockerDirectory] = 0;
     },
     baseBound},
    // A user's copy of a container's cgroup name, with a lower pid, takes no name of root's.
    {"UsersCopyTakesNoRootName",
     [](FakeHost& host) {
         const std::string userScope = "/user.slice/user-1000.slice/docker-" + dockerId + ".scope";
         host.processes[45] = {.space = "web2", .cgroup = "0::" + userScope + "\n"};
         host.cgroupOwners["/sys/fs/cgroup" + userScope] = 1000;
     },
     {{"lxc-web", "web"},
      {"docker-3f4e5a6b7c8d", "dock"},
      {"user-1000-docker-3f4e5a6b7c8d", "web2"}}},
    // In a cgroup namespace of its own, the host's is joined and its hierarchy mounted in the
    // view: the names and their owners are the host's.
    {"HostCgroupsJoined",
     [](FakeHost& host) {
         host.ownCgroupNamespace = true;
         host.cgroupOwners[dockerDirectory] = 65534;
     },
     {{"lxc-web", "web"}, {"user-65534-docker-3f4e5a6b7c8d", "dock"}}},
    // With v1 hierarchies beside the unified one, each of the host's is mounted on a directory
    // of its own: the owners of a name=systemd line, a controllers' line and a v2 line are read.
    {"HybridHostCgroupsJoined",
     [](FakeHost& host) {
         host.ownCgroupNamespace = true;
         host.ownCgroups = "9:name=systemd:/\n3:cpu,cpuacct:/\n1:pids:/\n0::/\n";
         const std::string scope = "/docker/" + dockerId;
         host.processes[60].cgroup =
             "9:name=systemd:" + scope + "\n3:cpu,cpuacct:" + scope + "\n0::/\n";
         host.cgroupOwners["/sys/fs/cgroup/name=systemd" + scope] = 65534;
         host.processes[50].cgroup = "9:name=systemd:/\n3:cpu,cpuacct:/lxc.payload.web\n0::/\n";
         host.cgroupOwners["/sys/fs/cgroup/cpu,cpuacct/lxc.payload.web"] = 1000;
         host.processes[55] = {.space = "web2",
                               .cgroup = "9:name=systemd:/\n0::/lxc.payload.app\n"};
         host.cgroupOwners["/sys/fs/cgroup/unified/lxc.payload.app"] = 1000;
     },
     {{"user-1000-lxc-web", "web"},
      {"user-65534-docker-3f4e5a6b7c8d", "dock"},
      {"user-1000-lxc-app", "web2"}}},
    // A naming directory gone before its owner is read: the name is not confirmed.
    {"NamingDirectoryGone",
     [](FakeHost& host) { host.missingCgroups = {dockerDirectory}; },
     {{"lxc-web", "web"}, {"pid-60", "dock"}}},
    // On cgroup v1 the directory lies on the mount of the line's own controllers.
    {"V1DirectoryOnItsControllersMount",
     [](FakeHost& host) {
         host.mountinfo =
             "30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
             "31 25 0:27 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,xattr,name=systemd\n";
         host.processes[60].cgroup = "4:memory:/\n1:name=systemd:/docker/" + dockerId + "\n";
         host.cgroupOwners["/sys/fs/cgroup/systemd/docker/" + dockerId] = 65534;
         host.cgroupOwners["/sys/fs/cgroup/memory/docker/" + dockerId] = 0;
         host.processes[50].cgroup = "1:name=systemd:/lxc.payload.web\n";
     },
     {{"lxc-web", "web"}, {"user-65534-docker-3f4e5a6b7c8d", "dock"}}},
};

class View : public testing::TestWithParam<ViewCase> {};

// The number that a line of errors beginning with "ifpeer-all: " and ending in what starts with.
std::size_t countOn(const std::string& errors, std::string_view what) {
    std::size_t at = 0;
    while ((at = errors.find("ifpeer-all: ", at)) != std::string::npos) {
        at += std::string_view("ifpeer-all: ").size();
        const std::size_t end = errors.find('\n', at);
        const std::string line = errors.substr(at, end - at);
        if (line.find(what) != std::string::npos) {
            return std::stoul(line);
        }
    }
    return 0;
}

// ifpeer-all --json on a fresh host of the same world: the same status and standard error, a
// document that says the text report's facts, each bound name an entry of a process, and the
// counts and owners' note of standard error.
void expectJsonOfWorld(const std::function<void(FakeHost&)>& world, const std::string& text,
                       const std::map<std::string, std::string>& bound, int status,
                       const std::string& errors) {
    FakeHost host;
    baseHost(host);
    world(host);
    const std::vector<std::string_view> json = {"--json"};
    EXPECT_EQ(runAllCommand(host, json), status);
    host.endRun();
    EXPECT_EQ(host.errorOutput(), errors);
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});
    EXPECT_EQ(factsDiffer(host.output(), text), "");
    const auto document = parseJson(host.output());
    ASSERT_TRUE(document);
    const std::vector<std::string> names = namespaceNames(*document);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << host.output();
    for (const auto& [name, label] : bound) {
        const auto at = std::find(names.begin(), names.end(), name);
        ASSERT_NE(at, names.end()) << name << " is no entry of " << host.output();
        const JsonValue& entry =
            (*document)["namespaces"].items[static_cast<std::size_t>(at - names.begin())];
        EXPECT_EQ(entry["source"].text, "process") << name;
        const std::optional<ino_t> inode = host.namespaceInode(label);
        ASSERT_TRUE(inode) << label;
        EXPECT_EQ(entry["inode"].integer(), static_cast<std::int64_t>(inode.value_or(0))) << name;
        EXPECT_TRUE(entry["pid"].integer()) << name;
        // Each namespace of the world holds a peer of a host veth: the kernel gave it an id.
        EXPECT_TRUE(entry["nsid"].integer()) << name;
    }
    const JsonValue& passed = (*document)["passed_over"];
    EXPECT_EQ(passed["processes"].integer(),
              static_cast<std::int64_t>(countOn(errors, "could not be examined")));
    EXPECT_EQ(passed["binds"].integer(),
              static_cast<std::int64_t>(countOn(errors, "could not be bound")));
    EXPECT_EQ((*document)["owners_checked"].boolean,
              errors.find("owners of the names were not checked") == std::string::npos);
}

// The report ifpeer gives on the host once these names are bound by hand.
std::string reportByHand(const FakeHost& host, const std::map<std::string, std::string>& bound,
                         const std::vector<std::string>& leftOut, FakeKernel& byHand) {
    byHand.start = host.start;
    byHand.namespaces = host.namespaces;
    byHand.entries = host.entries;
    for (const std::string& name : leftOut) {
        byHand.entries.erase(name);
        byHand.namespaces.erase(name);
    }
    for (const auto& [name, label] : bound) {
        byHand.namespaces[name] = host.spaceOf(label);
    }
    return runWhole(byHand);
}

// The report of ifpeer-all equals ifpeer's on the host with the same names bound by hand. (The
// visits differ: ifpeer-all opens each entry once for its id, then visits one per peer.)
TEST_P(View, ReportsAsIfpeerWithTheNamesBoundByHand) {
    const ViewCase& c = GetParam();
    FakeHost host;
    baseHost(host);
    c.host(host);
    FakeKernel byHand;
    const std::string expected = reportByHand(host, c.bound, c.leftOut, byHand);

    EXPECT_EQ(runAllCommand(host, {}), 0);
    host.endRun();
    EXPECT_EQ(host.output(), expected);
    EXPECT_EQ(host.errorOutput(), "");
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});
}

TEST_P(View, JsonSaysWhatTheTextSays) {
    const ViewCase& c = GetParam();
    FakeHost host;
    baseHost(host);
    c.host(host);
    FakeKernel byHand;
    expectJsonOfWorld(c.host, reportByHand(host, c.bound, c.leftOut, byHand), c.bound, 0, "");
}

// Each entry's container, cgroup and pod as its lowest pid's cgroup gives them; a named entry's
// too, from the process inside it.
TEST(View, JsonEntriesSayTheirContainers) {
    FakeHost host;
    baseHost(host);
    const std::string podUid = "0d1c2b3a-4958-6777-8899-aabbccddeeff";
    // The whole path, below the component that named it too.
    host.processes[60].cgroup = "0::/system.slice/docker-" + dockerId + ".scope/init\n";
    host.processes[45] = {.space = "blue",
                          .cgroup =
                              "0::/kubepods.slice/kubepods-besteffort.slice/"
                              "kubepods-besteffort-pod0d1c2b3a_4958_6777_8899_aabbccddeeff"
                              ".slice/cri-containerd-" +
                              dockerId + ".scope\n"};
    const std::vector<std::string_view> json = {"--json"};
    EXPECT_EQ(runAllCommand(host, json), 0);
    host.endRun();
    const auto document = parseJson(host.output());
    ASSERT_TRUE(document) << document.error();
    std::map<std::string, std::string> said;
    for (const JsonValue& entry : (*document)["namespaces"].items) {
        const JsonValue& container = entry["container"];
        said[entry["name"].text] =
            entry["source"].text + " " + entry["pid"].text + " " +
            (container.isNull() ? "-" : container["runtime"].text + ":" + container["id"].text) +
            " " + (entry["cgroup"].isNull() ? "-" : entry["cgroup"].text) + " " +
            (entry["pod_uid"].isNull() ? "-" : entry["pod_uid"].text);
    }
    EXPECT_EQ(
        said,
        (std::map<std::string, std::string>{
            {"blue", "named 45 containerd:" + dockerId +
                         " /kubepods.slice/kubepods-besteffort.slice/"
                         "kubepods-besteffort-pod0d1c2b3a_4958_6777_8899_aabbccddeeff"
                         ".slice/cri-containerd-" +
                         dockerId + ".scope " + podUid},
            {"docker-3f4e5a6b7c8d", "process 60 docker:" + dockerId + " /system.slice/docker-" +
                                        dockerId + ".scope/init -"},
            {"lxc-web", "process 50 lxc:web /lxc.payload.web -"}}));
}

INSTANTIATE_TEST_SUITE_P(Hosts, View, testing::ValuesIn(viewCases), rowName<ViewCase>);

struct PassedOverCase {
    std::string name;
    std::function<void(FakeHost&)> host;
    std::string errors;  // standard error, whole
    std::map<std::string, std::string> bound = baseBound;
    std::vector<std::string> leftOut = {};
};

std::ostream& operator<<(std::ostream& out, const PassedOverCase& c) {
    return out << c.name;
}

const std::vector<PassedOverCase> passedOverCases = {
    {"ProcessDirectoryDenied",
     [](FakeHost& host) { host.failStep(50, Step::openProcess, EACCES); },
     "ifpeer-all: 1 process could not be examined: permission denied\n",
     {{"docker-3f4e5a6b7c8d", "dock"}}},
    {"NamespacesDenied",
     [](FakeHost& host) {
         host.failStep(50, Step::openNamespace, EACCES);
         host.failStep(60, Step::openNamespace, EPERM);
     },
     "ifpeer-all: 2 processes could not be examined: permission denied\n",
     {}},
    // A refused bind is tried once per namespace, whatever else is in it; the report goes on.
    {"BindRefused",
     [](FakeHost& host) {
         laterInWeb(host);
         host.failStep(50, Step::bind, EPERM);
     },
     "ifpeer-all: 1 namespace could not be bound; the first, lxc-web: operation not "
     "permitted\n",
     {{"docker-3f4e5a6b7c8d", "dock"}}},
    {"HostEntryBindRefused",
     [](FakeHost& host) { host.fail(HostCall::mount, "/var/run/netns/blue", EACCES); },
     "ifpeer-all: 1 namespace could not be bound; the first, blue: permission denied\n",
     baseBound,
     {"blue"}},
    {"BothKinds",
     [](FakeHost& host) {
         host.failStep(50, Step::openNamespace, EPERM);
         host.failStep(60, Step::bind, ENOSPC);
         host.fail(HostCall::mount, "/var/run/netns/blue", EACCES);
     },
     "ifpeer-all: 1 process could not be examined: permission denied\n"
     "ifpeer-all: 2 namespaces could not be bound; the first, blue: permission denied\n",
     {},
     {"blue"}},
    // Every byte of a name that is a control, a backslash or no UTF-8 is written \xHH.
    {"EscapedName",
     [](FakeHost& host) {
         host.entries["a\x1b[31m\\\r\n\xc3\xa9\xff\xc2\x9b"] = {.kind =
                                                                    FakeEntry::Kind::regularFile};
         host.fail(HostCall::mount, "/var/run/netns/a\x1b[31m\\\r\n\xc3\xa9\xff\xc2\x9b", EPERM);
     },
     "ifpeer-all: 1 namespace could not be bound; the first, "
     "a\\x1b[31m\\x5c\\x0d\\x0a\xc3\xa9\\xff\\xc2\\x9b: operation not permitted\n",
     baseBound,
     {"a\x1b[31m\\\r\n\xc3\xa9\xff\xc2\x9b"}},
    // Owners that cannot be checked: the names keep their form, and standard error says why.
    // In a cgroup namespace of its own, where the host's cannot be joined or its hierarchy not
    // mounted, the cgroup files show no container.
    {"HostCgroupsNotJoined",
     [](FakeHost& host) {
         host.ownCgroupNamespace = true;
         host.cgroupOwners[dockerDirectory] = 65534;
         host.fail(HostCall::setns, "/proc/1/ns/cgroup", EPERM);
     },
     "ifpeer-all: the owners of the names were not checked: the host's cgroups are not in "
     "view: operation not permitted\n",
     {{"pid-50", "web"}, {"pid-60", "dock"}}},
    {"HostCgroupsNotMounted",
     [](FakeHost& host) {
         host.ownCgroupNamespace = true;
         host.cgroupOwners[dockerDirectory] = 65534;
         host.fail(HostCall::mount, "/sys/fs/cgroup", EPERM);
     },
     "ifpeer-all: the owners of the names were not checked: the host's cgroups are not in "
     "view: cgroup2 on /sys/fs/cgroup: operation not permitted\n"},
    {"HybridHostCgroupNotMounted",
     [](FakeHost& host) {
         host.ownCgroupNamespace = true;
         host.ownCgroups = "9:name=systemd:/\n3:cpu,cpuacct:/\n0::/\n";
         host.cgroupOwners[dockerDirectory] = 65534;
         host.fail(HostCall::mount, "/sys/fs/cgroup/name=systemd", EPERM);
     },
     "ifpeer-all: the owners of the names were not checked: the host's cgroups are not in "
     "view: cgroup on /sys/fs/cgroup/name=systemd: operation not permitted\n"},
    {"NoCgroupMount", [](FakeHost& host) { host.mountinfo = ""; },
     "ifpeer-all: the owners of the names were not checked: no cgroup mount holds "
     "/lxc.payload.web\n"},
    {"UserNamespaceRefused", [](FakeHost& host) { host.failStep(50, Step::userNamespace, EPERM); },
     "ifpeer-all: the owners of the names were not checked: the user namespace of process 50: "
     "operation not permitted\n"},
    {"OwnerRefused", [](FakeHost& host) { host.failStep(60, Step::ownerUid, EINVAL); },
     "ifpeer-all: the owners of the names were not checked: the owner of the user namespace "
     "of process 60: invalid argument\n"},
    {"MountTableUnreadable",
     [](FakeHost& host) { host.fail(HostCall::open, "/proc/self/mountinfo", EACCES); },
     "ifpeer-all: the owners of the names were not checked: /proc/self/mountinfo could not be "
     "read\n"},
    // Standard error taking a few bytes at a time still gets each line whole.
    {"ShortErrorWrites",
     [](FakeHost& host) {
         host.errorWriteLimit = 7;
         host.failStep(50, Step::openProcess, EPERM);
     },
     "ifpeer-all: 1 process could not be examined: permission denied\n",
     {{"docker-3f4e5a6b7c8d", "dock"}}},
};

class PassedOver : public testing::TestWithParam<PassedOverCase> {};

// The report as if the names of the view were bound by hand, one line per kind on standard
// error, and exit status 3.
TEST_P(PassedOver, ReportGoesOnAndSaysSo) {
    const PassedOverCase& c = GetParam();
    FakeHost host;
    baseHost(host);
    c.host(host);
    FakeKernel byHand;
    const std::string expected = reportByHand(host, c.bound, c.leftOut, byHand);

    EXPECT_EQ(runAllCommand(host, {}), 3);
    host.endRun();
    EXPECT_EQ(host.output(), expected);
    EXPECT_EQ(host.errorOutput(), c.errors);
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});
}

TEST_P(PassedOver, JsonSaysWhatTheTextSays) {
    const PassedOverCase& c = GetParam();
    FakeHost host;
    baseHost(host);
    c.host(host);
    FakeKernel byHand;
    expectJsonOfWorld(c.host, reportByHand(host, c.bound, c.leftOut, byHand), c.bound, 3, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PassedOver, testing::ValuesIn(passedOverCases),
                         rowName<PassedOverCase>);

// Standard error that takes nothing: the run still ends, with its status.
TEST(PassedOver, ErrorOutputThatFailsEndsTheRunAllTheSame) {
    FakeHost host;
    baseHost(host);
    host.errorWriteError = EIO;
    host.failStep(50, Step::openProcess, EPERM);
    EXPECT_EQ(runAllCommand(host, {}), 3);
    host.endRun();
    EXPECT_EQ(host.errorOutput(), "");
    EXPECT_EQ(std::count_if(host.hostLog().begin(), host.hostLog().end(),
                            [](const std::string& line) {
                                return line.starts_with("write 2 ") && line.ends_with(" = -1 EIO");
                            }),
              1);
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});
}

struct FailureCase {
    std::string name;
    std::function<void(FakeHost&)> fault;
    std::string line;  // on standard error
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
    return out << c.name;
}

const std::vector<FailureCase> failureCases = {
    {"NoSysAdmin", [](FakeHost& host) { host.privileged = false; },
     "unshare of a mount namespace: operation not permitted"},
    {"UnshareRefused", [](FakeHost& host) { host.fail(HostCall::unshare, "", ENOMEM); },
     "unshare of a mount namespace: cannot allocate memory"},
    {"PrivateRefused", [](FakeHost& host) { host.fail(HostCall::mount, "/", EINVAL); },
     "making the mounts private: invalid argument"},
    {"ProcNotMounted", [](FakeHost& host) { host.procMounted = false; },
     "opening /proc/thread-self/ns/net: no such file or directory"},
    {"HostDirectoryUnreadable",
     [](FakeHost& host) { host.fail(HostCall::open, "/var/run/netns", EACCES); },
     "reading /var/run/netns: permission denied"},
    {"HostEntryUnexaminable",
     [](FakeHost& host) {
         host.entries["locked"] = {.kind = FakeEntry::Kind::lstatFails, .error = EACCES};
     },
     "reading /var/run/netns: permission denied"},
    {"TmpfsRefused", [](FakeHost& host) { host.fail(HostCall::mount, "/var/run/netns", ENOMEM); },
     "tmpfs over /var/run/netns: cannot allocate memory"},
    {"TmpfsOverRunRefused",
     [](FakeHost& host) {
         host.namespaces.clear();
         host.directory = FakeKernel::Directory::missing;
         host.fail(HostCall::mount, "/var/run", EPERM);
     },
     "tmpfs over /var/run: operation not permitted"},
    {"NetnsDirectoryRefused",
     [](FakeHost& host) {
         host.namespaces.clear();
         host.directory = FakeKernel::Directory::missing;
         host.fail(HostCall::mkdir, "/var/run/netns", EACCES);
     },
     "making /var/run/netns: permission denied"},
    {"HostDirectoryEntryRefused",
     [](FakeHost& host) {
         host.entries["a-dir"] = {.kind = FakeEntry::Kind::directory};
         host.fail(HostCall::mkdir, "/var/run/netns/a-dir", ENOSPC);
     },
     "making /var/run/netns/a-dir: no space left on device"},
    {"LinkRefused",
     [](FakeHost& host) {
         host.entries["link"] = {.kind = FakeEntry::Kind::symlink, .target = "blue"};
         host.fail(HostCall::symlink, "/var/run/netns/link", ENOSPC);
     },
     "making /var/run/netns/link: no space left on device"},
    {"ProcUnreadable", [](FakeHost& host) { host.fail(HostCall::open, "/proc", EACCES); },
     "reading /proc: permission denied"},
    {"ProcReadFails", [](FakeHost& host) { host.fail(HostCall::readDirectory, "/proc", EIO); },
     "reading /proc: input/output error"},
    {"ProcessDirectoryLoops", [](FakeHost& host) { host.failStep(60, Step::openProcess, ELOOP); },
     "examining /proc/60: too many levels of symbolic links"},
    {"NamespaceOpenFails", [](FakeHost& host) { host.failStep(50, Step::openNamespace, EMFILE); },
     "examining /proc/50/ns/net: too many open files"},
    {"NamespaceStatFails", [](FakeHost& host) { host.failStep(50, Step::statNamespace, EIO); },
     "examining /proc/50/ns/net: input/output error"},
    {"PlaceholderRefused",
     [](FakeHost& host) { host.fail(HostCall::mknod, "/var/run/netns/lxc-web", ENOSPC); },
     "making /var/run/netns/lxc-web: no space left on device"},
    {"PlaceholderNotRemoved",
     [](FakeHost& host) {
         host.failStep(60, Step::bind, EPERM);
         host.fail(HostCall::unlink, "/var/run/netns/docker-3f4e5a6b7c8d", EBUSY);
     },
     "removing /var/run/netns/docker-3f4e5a6b7c8d: device or resource busy"},
    // A name in a failure line is escaped as in every line on standard error.
    {"EscapedNameInFailure",
     [](FakeHost& host) {
         host.entries["a\nb"] = {.kind = FakeEntry::Kind::directory};
         host.fail(HostCall::mkdir, "/var/run/netns/a\nb", ENOSPC);
     },
     "making /var/run/netns/a\\x0ab: no space left on device"},
};

class ViewFailure : public testing::TestWithParam<FailureCase> {};

// One line on standard error, no report, exit 1; and nothing made outside the view on the way.
TEST_P(ViewFailure, EndsInOneLineAndNoReport) {
    const FailureCase& c = GetParam();
    FakeHost host;
    baseHost(host);
    c.fault(host);
    EXPECT_EQ(runAllCommand(host, {}), 1);
    host.endRun();
    EXPECT_EQ(host.errorOutput(), "ifpeer-all: " + c.line + "\n");
    EXPECT_EQ(host.output(), "");
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, ViewFailure, testing::ValuesIn(failureCases),
                         rowName<FailureCase>);

// The position of the first log line that starts with prefix; the log's size if none does.
std::size_t firstLine(const std::vector<std::string>& log, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::find_if(log.begin(), log.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); }) -
        log.begin());
}

// The view's order: a private mount namespace before any mount, the host's entries all read
// before the tmpfs covers them, everything made after it (nothing outside the view: the fake's
// problems); and what it gives back: every entry with its facts, the named ones too.
TEST(View, IsBuiltInOrderAndTellsItsEntries) {
    FakeHost host;
    host.namespaces["blue"] = {};
    host.entries["link"] = {.kind = FakeEntry::Kind::symlink, .target = "blue"};
    host.entries["a-dir"] = {.kind = FakeEntry::Kind::directory};
    host.unnamed["web"] = {};
    host.namespaceOwners["web"] = 1000;
    host.processes[1] = {.space = std::string(FakeKernel::startingName), .cgroup = "0::/\n"};
    host.processes[50] = {.space = "web", .cgroup = "0::/lxc.payload.web\n"};
    host.processes[51] = {.space = "web", .cgroup = "0::/lxc.payload.web\n"};
    host.processes[52] = {.space = "blue", .cgroup = "0::/lxc.payload.blue\n"};
    host.processes[53] = {.space = "blue", .cgroup = "0::/lxc.payload.other\n"};
    const auto view = buildView(host);
    ASSERT_TRUE(view) << view.error();
    host.endRun();
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});

    const std::vector<std::string>& log = host.hostLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "unshare = 0");
    EXPECT_EQ(firstLine(log, "mount "), firstLine(log, "mount / private"));
    const std::size_t cover = firstLine(log, "mount tmpfs");
    ASSERT_LT(cover, log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::string& line = log[i];
        const bool readsHost = line.starts_with("lstat ") || line.starts_with("readlink ") ||
                               line.starts_with("stat /var/run/netns/");
        const bool makes =
            line.starts_with("mknod ") || line.starts_with("mkdir ") ||
            line.starts_with("symlink ") ||
            (line.starts_with("mount ") && i != firstLine(log, "mount / private") && i != cover);
        EXPECT_TRUE(!readsHost || i < cover) << line;
        EXPECT_TRUE(!makes || i > cover) << line;
    }

    ASSERT_EQ(view->entries.size(), 4U);
    const auto facts = [](const ViewEntry& e) {
        return e.name + (e.source == ViewEntry::Source::named ? " named" : " process") + " pid " +
               (e.pid ? std::to_string(*e.pid) : "-") + " owner " +
               (e.ownerUid ? std::to_string(*e.ownerUid) : "-") + " cgroup " +
               (e.cgroup ? e.cgroup->name : "-");
    };
    std::vector<std::string> told;
    for (const ViewEntry& entry : view->entries) {
        told.push_back(facts(entry));
    }
    EXPECT_EQ(told, (std::vector<std::string>{
                        "a-dir named pid - owner - cgroup -",
                        "blue named pid 52 owner 0 cgroup lxc-blue",
                        "link named pid 52 owner 0 cgroup lxc-blue",
                        "user-1000-lxc-web process pid 50 owner 1000 cgroup lxc-web",
                    }));
    EXPECT_EQ(std::optional<ino_t>(view->entries[1].inode), host.namespaceInode("blue"));
    EXPECT_EQ(std::optional<ino_t>(view->entries[3].inode), host.namespaceInode("web"));
    EXPECT_EQ(view->passedOver.processes + view->passedOver.binds, 0U);
    EXPECT_TRUE(view->ownersChecked);
}

struct MissedFaultCase {
    std::string name;
    std::function<void(FakeHost&)> fault;
    std::string problem;  // the one problem the run must end with
};

std::ostream& operator<<(std::ostream& out, const MissedFaultCase& c) {
    return out << c.name;
}

// One of every fault the fake world takes, the view's and the report's, each aimed at a target
// that the run never reaches.
const std::vector<MissedFaultCase> missedFaultCases = {
    {"Unshare", [](FakeHost& h) { h.fail(HostCall::unshare, "/nowhere", EPERM); },
     "unshare /nowhere"},
    {"Mount", [](FakeHost& h) { h.fail(HostCall::mount, "/var/run/netns/nowhere", EPERM); },
     "mount /var/run/netns/nowhere"},
    {"Stat", [](FakeHost& h) { h.fail(HostCall::stat, "/var/run/netns/nowhere", EIO); },
     "stat /var/run/netns/nowhere"},
    {"Readlink", [](FakeHost& h) { h.fail(HostCall::readlink, "/var/run/netns/blue", EIO); },
     "readlink /var/run/netns/blue"},
    {"Mknod", [](FakeHost& h) { h.fail(HostCall::mknod, "/var/run/netns/nowhere", ENOSPC); },
     "mknod /var/run/netns/nowhere"},
    {"Mkdir", [](FakeHost& h) { h.fail(HostCall::mkdir, "/var/run/netns", ENOSPC); },
     "mkdir /var/run/netns"},
    {"Symlink", [](FakeHost& h) { h.fail(HostCall::symlink, "/var/run/netns/blue", ENOSPC); },
     "symlink /var/run/netns/blue"},
    {"Unlink", [](FakeHost& h) { h.fail(HostCall::unlink, "/var/run/netns/lxc-web", EBUSY); },
     "unlink /var/run/netns/lxc-web"},
    {"Open", [](FakeHost& h) { h.fail(HostCall::open, "/proc/1/ns/cgroup", EACCES); },
     "open /proc/1/ns/cgroup"},
    {"ReadDirectory", [](FakeHost& h) { h.fail(HostCall::readDirectory, "/nowhere", EIO); },
     "getdents64 /nowhere"},
    {"Setns", [](FakeHost& h) { h.fail(HostCall::setns, "/proc/1/ns/cgroup", EPERM); },
     "setns /proc/1/ns/cgroup"},
    // Each step of a process that is never examined, and of one that ends before it.
    {"StepOfNoProcess", [](FakeHost& h) { h.failStep(999, Step::openProcess, EACCES); },
     "open of /proc/PID of process 999"},
    {"StepAfterTheEnd",
     [](FakeHost& h) {
         h.processes[50].endsBefore = Step::openCgroup;
         h.failStep(50, Step::readCgroup, EIO);
     },
     "read of cgroup of process 50"},
    {"BindOfALaterProcess",
     [](FakeHost& h) {
         laterInWeb(h);
         h.failStep(53, Step::bind, EPERM);
     },
     "bind of process 53"},
    {"EntryOpen", [](FakeHost& h) { h.failOpen("nowhere", EACCES); }, "open of nowhere"},
    {"EntryClose", [](FakeHost& h) { h.failClose("nowhere", EIO); }, "close of nowhere"},
    {"SwitchInto", [](FakeHost& h) { h.failSwitchInto("nowhere", EPERM); }, "switch into nowhere"},
    {"SwitchBack", [](FakeHost& h) { h.failSwitchBack("nowhere", EPERM); },
     "switch back after nowhere"},
    {"NamespaceId", [](FakeHost& h) { h.failNamespaceId("nowhere", EPERM); },
     "namespace id of nowhere"},
    {"DirectoryRead", [](FakeHost& h) { h.failDirectoryRead(EIO, "nowhere"); },
     "read of directory at nowhere"},
    {"Write", [](FakeHost& h) { h.failWrite("nowhere", EIO); }, "write of nowhere"},
    // The text report never asks for the node's name or the wall clock.
    {"Hostname", [](FakeHost& h) { h.failHostname(EIO); }, "uname"},
    {"WallClock", [](FakeHost& h) { h.failWallClock(EIO); }, "read of the wall clock"},
    {"DumpCall", [](FakeHost& h) { h.fail(linksOf("nowhere"), Call::sendTo, ENOBUFS); },
     "links of nowhere"},
    {"DumpReceive", [](FakeHost& h) { h.failReceive(addressesOf("blue", "eth9"), EINTR); },
     "addresses of eth9 in blue"},
    {"DumpDelay", [](FakeHost& h) { h.delay(linksOf("blue", 5), Call::receiveFrom, 10); },
     "links of blue (listing 5)"},
    {"DumpInterrupted", [](FakeHost& h) { h.interrupt(namespaceIdsOf("blue")); },
     "namespace ids in blue"},
    {"DumpCrafted",
     [](FakeHost& h) {
         h.craft(linksOf("nowhere"), [](std::uint32_t, std::uint32_t) { return ByteVector{}; });
     },
     "links of nowhere"},
    {"DumpReplied", [](FakeHost& h) { h.reply(addressesOf("blue", "eth9"), {}); },
     "addresses of eth9 in blue"},
    {"OwnFamily", [](FakeHost& h) { h.ownFamily(linksOf("web"), AF_INET); }, "links of web"},
    {"OwnAddressLength", [](FakeHost& h) { h.ownAddressLength(linksOf("web"), 4); },
     "links of web"},
};

class MissedFault : public testing::TestWithParam<MissedFaultCase> {};

// A fault that never hits its target is the one problem of the run, whatever else it did.
TEST_P(MissedFault, FailsTheRow) {
    const MissedFaultCase& c = GetParam();
    FakeHost host;
    baseHost(host);
    c.fault(host);
    runAllCommand(host, {});
    host.endRun();
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{"a fault never hit: " + c.problem});
}

INSTANTIATE_TEST_SUITE_P(FakeWorld, MissedFault, testing::ValuesIn(missedFaultCases),
                         rowName<MissedFaultCase>);

struct ArgumentsCase {
    std::string name;
    std::vector<std::string_view> arguments;
    int status;
    std::string out;
    std::string err;
};

std::ostream& operator<<(std::ostream& out, const ArgumentsCase& c) {
    return out << c.name;
}

const std::string usageLine = "Usage: ifpeer-all [--json | --help | --version]\n";

const std::vector<ArgumentsCase> argumentsCases = {
    {"Version", {"--version"}, 0, "ifpeer-all " IFPEER_VERSION "\n", ""},
    {"Help", {"--help"}, 0, "help", ""},
    {"Other", {"-h"}, 2, "", usageLine},
    {"Empty", {""}, 2, "", usageLine},
    {"HelpAndMore", {"--help", "--version"}, 2, "", usageLine},
    {"JsonAndMore", {"--json", "--help"}, 2, "", usageLine},
    {"JsonTwice", {"--json", "--json"}, 2, "", usageLine},
    {"JsonWithValue", {"--json=1"}, 2, "", usageLine},
};

class Arguments : public testing::TestWithParam<ArgumentsCase> {};

// --help and --version print and exit 0, anything else is a usage line and 2; none builds a view.
TEST_P(Arguments, AnswerWithoutAView) {
    const ArgumentsCase& c = GetParam();
    FakeHost host;
    baseHost(host);
    EXPECT_EQ(runAllCommand(host, c.arguments), c.status);
    host.endRun();
    if (c.out == "help") {
        // Every line of it, the options' last.
        EXPECT_TRUE(host.output().starts_with(usageLine + "\n")) << host.output();
        EXPECT_TRUE(
            host.output().ends_with("\n\n  --json     print the same facts as one JSON document "
                                    "instead\n"
                                    "  --help     print this help and exit\n"
                                    "  --version  print the version and exit\n"))
            << host.output();
        EXPECT_NE(host.output().find("\nnamespace a process is in, named after its container"),
                  std::string::npos);
    } else {
        EXPECT_EQ(host.output(), c.out);
    }
    EXPECT_EQ(host.errorOutput(), c.err);
    // Nothing but the writes of standard output and error ("write N", "write 2 N").
    for (const std::string& line : host.hostLog()) {
        EXPECT_TRUE(line.starts_with("write ")) << line;
    }
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Command, Arguments, testing::ValuesIn(argumentsCases),
                         rowName<ArgumentsCase>);

}  // namespace
}  // namespace ifpeer::test
