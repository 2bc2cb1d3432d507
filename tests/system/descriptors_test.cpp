// The descriptors the built binary holds on the real kernel, as strace sees them: on a run that
// finds the peer and on one whose every entry refuses the switch. (The failure paths of the dumps
// are counted the same way on the fake kernel, tests/whole/failure_test.cpp.)

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "support/strace.hpp"

namespace ifpeer::test {
namespace {

// The starting namespace holds lo and veth0; the entries are amber (empty) and blue (veth0's
// peer veth1).
const std::string vethPair =
    "ip link set lo up\n"
    "ip netns add amber\n"
    "ip netns add blue\n"
    "ip link add veth0 address 02:00:00:00:00:10 type veth peer name veth1 "
    "address 02:00:00:00:00:11 netns blue\n"
    "ip addr add 192.0.2.1/24 dev veth0\n"
    "ip link set veth0 up\n"
    "ip -n blue addr add 192.0.2.2/24 dev veth1\n"
    "ip -n blue link set veth1 up\n";

// ---- Descriptors, as strace -f sees every open and close of the run.

struct Descriptor {
    std::string what;  // "socket", "netns <path>", "directory <path>", "file <path>"
};

// Follows the descriptors of the traced ifpeer and collects every rule they break.
class DescriptorAudit {
  public:
    void call(const TracedCall& call) {
        const std::string& name = call.name;
        const std::string& args = call.arguments;
        const std::string& text = call.line;
        if (name == "execve") {
            started_ = started_ || call.result == "0";
            return;
        }
        if (!started_) {
            return;
        }
        const long fd = call.result == "?" ? -1 : static_cast<long>(call.returned());
        if (name == "openat" || name == "open") {
            opened(fd, call);
        } else if (name == "socket") {
            if (fd >= 0) {
                add(fd, {"socket"}, args.find("SOCK_CLOEXEC") != std::string::npos, text);
            }
        } else if (name == "close") {
            if (fd == 0) {
                open_.erase(call.firstNumber());
            }
        } else if (name == "setns") {
            // Going home to the starting namespace: the visited handle is already closed.
            const long target = call.firstNumber();
            if (open_.count(target) != 0 && open_[target].what.rfind("netns /proc/", 0) == 0 &&
                countOpen("netns /var/run/netns/") != 0) {
                problems.push_back("switched back while a visited handle was open: " + text);
            }
        } else if (name == "exit_group") {
            for (const auto& [left, d] : open_) {
                problems.push_back("open at exit: " + std::to_string(left) + " " + d.what);
            }
            exited = true;
        } else if (fd >= 0 && (name.rfind("dup", 0) == 0 ||
                               (name == "fcntl" && args.find("F_DUPFD") != std::string::npos))) {
            add(fd, {"duplicate"}, true, text);
        }
    }

    std::vector<std::string> problems;
    int sockets = 0;
    int visited = 0;
    int directories = 0;
    int ownHandles = 0;  // handles on the starting namespace
    bool exited = false;

  private:
    void opened(long fd, const TracedCall& call) {
        if (fd < 0) {
            return;
        }
        const std::string path = call.firstString();
        std::string what = "file " + path;
        if (path == "/var/run/netns/" || path == "/var/run/netns") {
            what = "directory " + path;
        } else if (path.rfind("/var/run/netns/", 0) == 0 ||
                   (path.rfind("/proc/", 0) == 0 && path.ends_with("/ns/net"))) {
            what = "netns " + path;
        }
        add(fd, {what}, call.arguments.find("O_CLOEXEC") != std::string::npos, call.line);
    }

    void add(long fd, const Descriptor& d, bool closeOnExec, const std::string& text) {
        // The loader and a sanitizer's runtime open files of their own; the report's own
        // descriptors are all close-on-exec.
        if (!closeOnExec && d.what.rfind("file ", 0) != 0) {
            problems.push_back("opened without close-on-exec: " + text);
        }
        if (d.what == "socket") {
            ++sockets;
            if (countOpen("socket") != 0) {
                problems.push_back("a socket was still open at: " + text);
            }
        }
        directories += d.what.rfind("directory ", 0) == 0 ? 1 : 0;
        ownHandles += d.what.rfind("netns /proc/", 0) == 0 ? 1 : 0;
        if (d.what.rfind("netns /var/run/netns/", 0) == 0) {
            ++visited;
            if (countOpen("netns /var/run/netns/") != 0) {
                problems.push_back("a second visited handle: " + text);
            }
            if (countOpen("directory ") != 0) {
                problems.push_back("the directory was still open at: " + text);
            }
        }
        if (open_.count(fd) != 0) {
            problems.push_back("descriptor reused while tracked as open: " + text);
        }
        open_[fd] = d;
    }

    int countOpen(const std::string& prefix) const {
        int n = 0;
        for (const auto& [fd, d] : open_) {
            n += d.what.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    bool started_ = false;
    std::map<long, Descriptor> open_;
};

struct DescriptorCase {
    std::string name;
    bool withoutSysAdmin = false;
    int sockets = 0;      // the sockets the run opens
    int visited = 0;      // the visited-namespace handles it opens
    int directories = 0;  // the listings of the namespace directory
};

std::ostream& operator<<(std::ostream& out, const DescriptorCase& c) {
    return out << c.name;
}

class Descriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptors, EveryOneIsClosedAndNoneOverlaps) {
    IFPEER_REQUIRE_SANDBOX();
    const DescriptorCase& c = GetParam();
    const ScratchDir scratch;
    const std::string trace = scratch.path() + "/trace";
    const RunResult run = runInSandbox({
        .setup = vethPair,
        .environment = runEnvironment(),
        .withoutSysAdmin = c.withoutSysAdmin,
        .wrapper = straceCommand(
            trace, {"-s", "256", "-e",
                    "trace=execve,open,openat,socket,close,setns,dup,dup2,dup3,fcntl,exit_group"}),
    });
    ASSERT_TRUE(run.exitedWithZero()) << run.err << run.setupLog;
    EXPECT_EQ(run.err, "");

    DescriptorAudit audit;
    for (const TracedCall& call : readTrace(trace)) {
        audit.call(call);
    }
    EXPECT_TRUE(audit.exited) << "no exit_group in the trace";
    EXPECT_EQ(audit.problems, std::vector<std::string>{});
    EXPECT_EQ(audit.sockets, c.sockets);
    EXPECT_EQ(audit.visited, c.visited);
    EXPECT_EQ(audit.directories, c.directories);
    EXPECT_EQ(audit.ownHandles, 1);
}

INSTANTIATE_TEST_SUITE_P(Run, Descriptors,
                         testing::Values(DescriptorCase{"Success", false, 8, 2, 1},
                                         DescriptorCase{"WithoutPrivilegeToEnter", true, 3, 2, 1}),
                         [](const testing::TestParamInfo<DescriptorCase>& param) {
                             return param.param.name;
                         });

}  // namespace
}  // namespace ifpeer::test
