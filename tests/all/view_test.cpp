// ifpeer-all on the fake host: every network namespace a process is in gets an entry in the view,
// the report then reads as ifpeer's where the same names are bound by hand, a view that cannot be
// built ends in one line on standard error, and nothing is ever made outside the view.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "all/command.hpp"
#include "all/view.hpp"
#include "support/fake_host.hpp"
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
    // A process gone by its stat is passed over; one gone by its bind leaves its name to the
    // next process in its namespace.
    {"ProcessesThatEndArePassedOver",
     [](FakeHost& host) {
         host.processes[45] = {.space = "dock",
                               .cgroup = "0::/lxc.payload.gone\n",
                               .ends = FakeProcess::End::beforeStat};
         host.processes[50].ends = FakeProcess::End::beforeBind;
         host.processes[53] = {.space = "web", .cgroup = "0::/lxc.payload.web\n"};
     },
     baseBound},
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
};

class View : public testing::TestWithParam<ViewCase> {};

// The report of ifpeer-all equals ifpeer's on the host with the same names bound by hand. (The
// visits differ: ifpeer-all opens each entry once for its id, then visits one per peer.)
TEST_P(View, ReportsAsIfpeerWithTheNamesBoundByHand) {
    const ViewCase& c = GetParam();
    FakeHost host;
    baseHost(host);
    c.host(host);

    FakeKernel byHand;
    byHand.start = host.start;
    byHand.namespaces = host.namespaces;
    byHand.entries = host.entries;
    for (const std::string& name : c.leftOut) {
        byHand.entries.erase(name);
    }
    for (const auto& [name, label] : c.bound) {
        byHand.namespaces[name] = host.spaceOf(label);
    }
    const std::string expected = runWhole(byHand);

    EXPECT_EQ(runAllCommand(host, {}), 0);
    host.endRun();
    EXPECT_EQ(host.output(), expected);
    EXPECT_EQ(host.errorOutput(), "");
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Hosts, View, testing::ValuesIn(viewCases), rowName<ViewCase>);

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
    {"UnshareRefused", [](FakeHost& host) { host.refuse(HostCall::unshare, "", ENOMEM); },
     "unshare of a mount namespace: cannot allocate memory"},
    {"PrivateRefused", [](FakeHost& host) { host.refuse(HostCall::mount, "/", EINVAL); },
     "making the mounts private: invalid argument"},
    {"ProcNotMounted", [](FakeHost& host) { host.procMounted = false; },
     "stat of /proc/thread-self/ns/net: no such file or directory"},
    {"HostDirectoryUnreadable",
     [](FakeHost& host) { host.refuse(HostCall::open, "/var/run/netns", EACCES); },
     "reading /var/run/netns: permission denied"},
    {"HostEntryUnexaminable",
     [](FakeHost& host) {
         host.entries["locked"] = {.kind = FakeEntry::Kind::lstatFails, .error = EACCES};
     },
     "reading /var/run/netns: permission denied"},
    {"TmpfsRefused", [](FakeHost& host) { host.refuse(HostCall::mount, "/var/run/netns", ENOMEM); },
     "tmpfs over /var/run/netns: cannot allocate memory"},
    {"TmpfsOverRunRefused",
     [](FakeHost& host) {
         host.namespaces.clear();
         host.directory = FakeKernel::Directory::missing;
         host.refuse(HostCall::mount, "/var/run", EPERM);
     },
     "tmpfs over /var/run: operation not permitted"},
    {"HostEntryBindRefused",
     [](FakeHost& host) { host.refuse(HostCall::mount, "/var/run/netns/blue", EACCES); },
     "binding /var/run/netns/blue: permission denied"},
    {"LinkRefused",
     [](FakeHost& host) {
         host.entries["link"] = {.kind = FakeEntry::Kind::symlink, .target = "blue"};
         host.refuse(HostCall::symlink, "/var/run/netns/link", ENOSPC);
     },
     "making /var/run/netns/link: no space left on device"},
    {"ProcUnreadable", [](FakeHost& host) { host.refuse(HostCall::open, "/proc", EACCES); },
     "reading /proc: permission denied"},
    {"ProcReadFails", [](FakeHost& host) { host.refuse(HostCall::readDirectory, "/proc", EIO); },
     "reading /proc: input/output error"},
    {"PlaceholderRefused",
     [](FakeHost& host) { host.refuse(HostCall::mknod, "/var/run/netns/lxc-web", ENOSPC); },
     "making /var/run/netns/lxc-web: no space left on device"},
    {"NamespaceBindRefused",
     [](FakeHost& host) {
         host.refuse(HostCall::mount, "/var/run/netns/docker-3f4e5a6b7c8d", EPERM);
     },
     "binding /var/run/netns/docker-3f4e5a6b7c8d: operation not permitted"},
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

// The view in order: its own private mount namespace first, the host's entries read before the
// tmpfs covers them and made again on it, then each new namespace named and bound.
TEST(View, IsBuiltInOrder) {
    FakeHost host;
    host.namespaces["blue"] = {};
    host.entries["link"] = {.kind = FakeEntry::Kind::symlink, .target = "blue"};
    host.entries["a-dir"] = {.kind = FakeEntry::Kind::directory};
    host.unnamed["web"] = {};
    host.processes[1] = {.space = std::string(FakeKernel::startingName), .cgroup = "0::/\n"};
    host.processes[50] = {.space = "web", .cgroup = "0::/lxc.payload.web\n"};
    host.processes[51] = {.space = "web", .cgroup = "0::/lxc.payload.web\n"};
    host.processes[52] = {.space = "blue", .cgroup = "0::/lxc.payload.blue\n"};
    ASSERT_TRUE(buildView(host));
    host.endRun();
    const std::vector<std::string> expected = {
        "unshare = 0",
        "mount / private = 0",
        "stat /proc/thread-self/ns/net = 0",
        "openat /var/run/netns = 1000",
        // The listing of ifpeer's own search, then each entry examined.
        "openat /var/run/netns = 3",
        "getdents64 3 = 128",
        "getdents64 3 = 0",
        "lstat /var/run/netns/link = 0",
        "lstat /var/run/netns/blue = 0",
        "lstat /var/run/netns/a-dir = 0",
        "close 3 = 0",
        "lstat /var/run/netns/a-dir = 0",
        "stat /var/run/netns/a-dir = 0",
        "lstat /var/run/netns/blue = 0",
        "stat /var/run/netns/blue = 0",
        "lstat /var/run/netns/link = 0",
        "readlink /var/run/netns/link = 4",
        "stat /var/run/netns/link = 0",
        "mount tmpfs /var/run/netns = 0",
        "mkdir /var/run/netns/a-dir = 0",
        "mount /proc/self/fd/1000/a-dir on /var/run/netns/a-dir = 0",
        "mknod /var/run/netns/blue = 0",
        "mount /proc/self/fd/1000/blue on /var/run/netns/blue = 0",
        "symlink blue /var/run/netns/link = 0",
        "close 1000 = 0",
        "openat /proc = 1000",
        "getdents64 /proc = 248",
        "stat /proc/1/ns/net = 0",
        "stat /proc/50/ns/net = 0",
        "openat /proc/50/cgroup = 1001",
        "read 1001 = 20",
        "read 1001 = 0",
        "close 1001 = 0",
        "mknod /var/run/netns/lxc-web = 0",
        "mount /proc/50/ns/net on /var/run/netns/lxc-web = 0",
        "stat /proc/51/ns/net = 0",
        "stat /proc/52/ns/net = 0",
        "getdents64 /proc = 0",
        "close 1000 = 0",
    };
    EXPECT_EQ(host.hostLog(), expected);
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});
}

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

const std::string usageLine = "Usage: ifpeer-all [--help | --version]\n";

const std::vector<ArgumentsCase> argumentsCases = {
    {"Version", {"--version"}, 0, "ifpeer-all " IFPEER_VERSION "\n", ""},
    {"Help", {"--help"}, 0, "help", ""},
    {"Other", {"-h"}, 2, "", usageLine},
    {"Empty", {""}, 2, "", usageLine},
    {"HelpAndMore", {"--help", "--version"}, 2, "", usageLine},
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
        EXPECT_TRUE(host.output().starts_with(usageLine + "\n")) << host.output();
        EXPECT_NE(host.output().find("  --version  "), std::string::npos);
    } else {
        EXPECT_EQ(host.output(), c.out);
    }
    EXPECT_EQ(host.errorOutput(), c.err);
    EXPECT_EQ(host.hostLog(), std::vector<std::string>{});
    EXPECT_EQ(host.hostProblems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Command, Arguments, testing::ValuesIn(argumentsCases),
                         rowName<ArgumentsCase>);

}  // namespace
}  // namespace ifpeer::test
