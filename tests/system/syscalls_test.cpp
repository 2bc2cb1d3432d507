// The system calls of real runs, read from a trace: how the report is written, what the
// netlink requests hold, how sockets and namespace handles live and in which order the named
// namespaces are visited.

#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sandbox.hpp"
#include "support/hex.hpp"
#include "support/netlink_messages.hpp"
#include "support/report_text.hpp"
#include "support/strace.hpp"

namespace ifpeer::test {
namespace {

constexpr std::string_view netnsDir = "/var/run/netns/";

bool lstatCall(const TracedCall& call) {
    return call.name == "lstat" ||
           ((call.name == "newfstatat" || call.name == "statx" || call.name == "fstatat64") &&
            call.arguments.find("AT_SYMLINK_NOFOLLOW") != std::string::npos);
}

// The run as a list of events that the tests compare whole: the opens, reads and closes of the
// namespace handles and of the namespace directory, the switches, the netlink requests (named
// by kind and sequence number only when their bytes are exactly right), every write with its
// bytes and every other call on standard output. Other calls are left out; netlink sockets are
// checked by socketProblems.
std::vector<std::string> events(const std::vector<TracedCall>& calls,
                                std::set<std::string>* lstatNames = nullptr) {
    std::vector<std::string> out;
    long origin = -1;
    long directory = -1;
    std::map<long, std::string> handles;  // open namespace-entry descriptors and their names
    std::uint32_t sequence = 0;
    for (const TracedCall& call : calls) {
        const long fd = call.firstNumber();
        if (call.name == "openat" && call.arguments.starts_with("AT_FDCWD, ")) {
            const std::string file = call.firstString();
            const std::string flags = call.afterFirstString();
            if (file.starts_with("/proc/") && file.ends_with("/ns/net")) {
                if (file == "/proc/thread-self/ns/net" && flags == ", O_RDONLY|O_CLOEXEC" &&
                    call.returned() >= 0) {
                    origin = static_cast<long>(call.returned());
                    out.emplace_back("open own namespace");
                } else {
                    out.push_back("open " + file + flags + " = " + call.result);
                }
            } else if (file == netnsDir || file == netnsDir.substr(0, netnsDir.size() - 1)) {
                directory = static_cast<long>(call.returned());
                out.push_back(flags.find("O_RDONLY") != std::string::npos
                                  ? "open directory"
                                  : "open directory" + flags);
            } else if (file.starts_with(netnsDir)) {
                const std::string name = file.substr(netnsDir.size());
                if (flags == ", O_RDONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC" && call.returned() >= 0) {
                    handles[static_cast<long>(call.returned())] = name;
                    out.push_back("open " + name);
                } else {
                    out.push_back("open " + name + flags + " = " + call.result);
                }
            }
        } else if (call.name == "getdents64" || call.name == "getdents") {
            if (fd == directory && (out.empty() || out.back() != "read directory")) {
                out.emplace_back("read directory");
            }
        } else if (call.name.find("stat") != std::string::npos &&
                   call.firstString().starts_with(netnsDir)) {
            std::string name = call.firstString().substr(netnsDir.size());
            if (name.starts_with("/")) {
                name.erase(0, 1);  // the path is the directory path, "/" and the name
            }
            if (lstatCall(call)) {
                out.emplace_back("lstat");
                if (lstatNames != nullptr) {
                    lstatNames->insert(name);
                }
            } else {
                out.push_back(call.name + " following links: " + name);
            }
        } else if (call.name == "close") {
            if (fd == origin) {
                out.emplace_back("close own namespace");
                origin = -1;
            } else if (fd == directory) {
                out.emplace_back("close directory");
                directory = -1;
            } else if (handles.contains(fd)) {
                out.push_back("close " + handles[fd]);
                handles.erase(fd);
            }
        } else if (call.name == "setns") {
            const std::string target = fd == origin           ? "own namespace"
                                       : handles.contains(fd) ? handles[fd]
                                                              : "fd " + std::to_string(fd);
            const bool net = call.arguments.ends_with(", CLONE_NEWNET");
            out.push_back((net ? "enter " : "setns without CLONE_NEWNET ") + target +
                          (call.result == "0" ? "" : " = " + call.result));
        } else if (call.name == "sendto" || call.name == "sendmsg") {
            ++sequence;
            if (call.name == "sendto" && call.data == linkDumpMessage(sequence)) {
                out.push_back("link dump " + std::to_string(sequence));
            } else if (call.name == "sendto" && call.data == addressDumpMessage(sequence)) {
                out.push_back("address dump " + std::to_string(sequence));
            } else {
                out.push_back(call.name + " of request " + std::to_string(sequence) + ": " +
                              hexOf(call.data));
            }
        } else if (call.name == "write") {
            out.push_back(fd == 1 ? "write " + call.firstString()
                                  : "write to fd " + std::to_string(fd));
        } else if (call.name.find("write") != std::string::npos) {
            out.push_back(call.name);  // writev, pwrite64 and the like: never expected
        } else if (fd == 1 || (call.name.find("poll") != std::string::npos &&
                               call.arguments.find("{fd=1,") != std::string::npos)) {
            // The terminal check; a wait for room or a change of flags would show here too.
            out.push_back(call.name + " on standard output");
        }
    }
    return out;
}

// Every netlink socket: bound to port id 0, used for exactly one request to the kernel, closed
// before the next one is opened and before the run ends. Gives the faults found, one per line.
std::string socketProblems(const std::vector<TracedCall>& calls) {
    std::string problems;
    long open = -1;
    int requests = 0;
    for (const TracedCall& call : calls) {
        const long fd = call.firstNumber();
        if (call.name == "socket" && call.arguments.starts_with("AF_NETLINK,")) {
            if (open >= 0) {
                problems += "socket opened while " + std::to_string(open) + " is open\n";
            }
            open = static_cast<long>(call.returned());
            requests = 0;
        } else if (open < 0 || fd != open) {
            continue;
        } else if (call.name == "bind") {
            const std::string expected =
                std::to_string(fd) + ", {sa_family=AF_NETLINK, nl_pid=0, nl_groups=00000000}, 12";
            if (call.arguments != expected || call.result != "0") {
                problems += "bind(" + call.arguments + ") = " + call.result + "\n";
            }
        } else if (call.name == "sendto") {
            ++requests;
            if (!call.arguments.ends_with(
                    ", 0, {sa_family=AF_NETLINK, nl_pid=0, nl_groups=00000000}, 12")) {
                problems += "sendto not to the kernel with flags 0: " + call.arguments + "\n";
            }
        } else if (call.name == "close") {
            if (requests != 1) {
                problems += "socket " + std::to_string(fd) + " carried " +
                            std::to_string(requests) + " requests\n";
            }
            open = -1;
        } else if (call.name.starts_with("send") || call.name.starts_with("write")) {
            problems += call.name + " on the netlink socket\n";
        }
    }
    if (open >= 0) {
        problems += "socket " + std::to_string(open) + " never closed\n";
    }
    return problems;
}

// Runs ifpeer under strace in a sandbox and gives its calls.
std::vector<TracedCall> tracedRun(const std::string& setup, RunResult& run) {
    const ScratchDir scratch;
    const std::string file = scratch.path() + "/trace";
    // The leak checker of sanitizer builds cannot work under ptrace; other builds ignore this.
    run = runInSandbox({.setup = setup,
                        .environment = {sandboxPath, "ASAN_OPTIONS=detect_leaks=0"},
                        .wrapper = straceCommand(file, {"-xx", "-s", "65536", "-e", "write=all"})});
    return readTrace(file);
}

std::vector<std::string> linkLine(const std::string& name, const std::string& hw,
                                  const std::string& mtu, const std::string& state) {
    return {"write " + name + " ", "write  " + hw, "write  " + mtu, "write  " + state + "\n"};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

const std::string vethLine = "write    Veth interface\n";
const std::string notFoundLine = "write " + peerNotFoundLine;

TEST(Syscalls, ReportShapeOfOneRun) {
    IFPEER_REQUIRE_SANDBOX();
    RunResult run;
    const auto calls = tracedRun(R"(
        ip link set lo up
        ip link add ifb0 address 02:00:00:00:0e:00 mtu 9000 type ifb
        ip addr add 192.0.2.1/24 dev ifb0
        ip addr add 198.51.100.1/24 dev ifb0
        ip link add ve1 address 02:00:00:00:0e:01 type veth peer name ve0 address 02:00:00:00:0e:02
    )",
                                 run);
    ASSERT_FALSE(calls.empty()) << run.setupLog;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.exitedWithZero());

    // One link dump, then one address dump per link; every piece of every line one write, and
    // no other call on standard output than the terminal check.
    std::vector<std::string> expected = {"open own namespace", "link dump 1",
                                         "ioctl on standard output"};
    append(expected, linkLine("lo", "", "65536", "UP"));
    append(expected, {"address dump 2", "write    127.0.0.1/8\n", "write \n"});
    append(expected, linkLine("ifb0", "02:00:00:00:0e:00", "9000", "DOWN"));
    append(expected,
           {"address dump 3", "write    192.0.2.1/24\n", "write    198.51.100.1/24\n", "write \n"});
    for (const auto& [name, hw, sequence] : {std::tuple{"ve0", "02:00:00:00:0e:02", "4"},
                                             std::tuple{"ve1", "02:00:00:00:0e:01", "5"}}) {
        append(expected, linkLine(name, hw, "1500", "DOWN"));
        append(expected, {std::string("address dump ") + sequence, vethLine, "open directory",
                          "read directory", "close directory", notFoundLine, "write \n"});
    }
    expected.emplace_back("close own namespace");
    EXPECT_EQ(events(calls), expected);
    EXPECT_EQ(socketProblems(calls), "");
}

// The veth's peer sits in the second of three named namespaces; the first holds no veth.
TEST(Syscalls, VethSearchVisitsNamespacesOneAtATime) {
    IFPEER_REQUIRE_SANDBOX();
    RunResult run;
    const auto calls = tracedRun(R"(
        for name in alpha bravo charlie; do ip netns add $name; done
        ip -n alpha link add ifa type ifb
        ip link add va address 02:00:00:00:0a:01 type veth \
            peer name vb address 02:00:00:00:0b:01 netns bravo
        ip addr add 192.0.2.1/24 dev va
        ip -n bravo addr add 192.0.2.2/24 dev vb
        ip -n bravo link set vb up
    )",
                                 run);
    ASSERT_FALSE(calls.empty()) << run.setupLog;
    EXPECT_EQ(run.out,
              "lo   65536 DOWN\n"
              "\n"
              "va  02:00:00:00:0a:01 1500 DOWN\n"
              "   192.0.2.1/24\n"
              "   Veth interface\n"
              "   Peer in namespace: bravo as vb\n"
              "      192.0.2.2/24\n"
              "   Interfaces in namespace: bravo\n"
              "     lo DOWN\n"
              "     vb UP\n"
              "        192.0.2.2/24\n"
              "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.exitedWithZero());

    // The directory is listed and closed before any entry is opened; each visited entry's
    // handle is closed before the switch back, so at most one is open besides our own; the
    // peer's lines are written while the thread is in its namespace; charlie is never opened.
    std::set<std::string> lstatNames;
    std::vector<std::string> expected = {"open own namespace", "link dump 1",
                                         "ioctl on standard output"};
    append(expected, linkLine("lo", "", "65536", "DOWN"));
    append(expected, {"address dump 2", "write \n"});
    append(expected, linkLine("va", "02:00:00:00:0a:01", "1500", "DOWN"));
    append(expected, {"address dump 3",
                      "write    192.0.2.1/24\n",
                      vethLine,
                      "open directory",
                      "read directory",
                      "lstat",
                      "lstat",
                      "lstat",
                      "close directory",
                      "open alpha",
                      "enter alpha",
                      "link dump 4",
                      "close alpha",
                      "enter own namespace",
                      "open bravo",
                      "enter bravo",
                      "link dump 5",
                      "write    Peer in namespace: bravo as vb\n",
                      "address dump 6",
                      "write       192.0.2.2/24\n",
                      "write    Interfaces in namespace: bravo\n",
                      "write      lo DOWN\n",
                      "address dump 7",
                      "write      vb UP\n",
                      "address dump 8",
                      "write         192.0.2.2/24\n",
                      "close bravo",
                      "enter own namespace",
                      "write \n",
                      "close own namespace"});
    EXPECT_EQ(events(calls, &lstatNames), expected);
    EXPECT_EQ(lstatNames, (std::set<std::string>{"alpha", "bravo", "charlie"}));
    EXPECT_EQ(socketProblems(calls), "");
}

}  // namespace
}  // namespace ifpeer::test
