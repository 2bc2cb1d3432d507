// The kernel tests end everything they start, on every path: tests that run the binary directly,
// under strace, through a shell with a holder process, inside tmux and between churn loops are
// run again with a stand-in binary that hangs and with one that exits at once. They fail, within
// their time limit, and afterwards no process of theirs is left, nor a mount or a temporary file.

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace ifpeer::test {
namespace {

// One test of each way of running the binary; each runs it in one sandbox or a few.
const std::vector<std::string> plantedIn = {
    "Report.LoopbackAloneDownThenUp",
    "Syscalls.ReportShapeOfOneRun",
    "Containers.AttachedNamespaceIsSearchedUnderItsName",
    "Names.HarmlessInsideTmux",
    "Churn.ReportsStayWholeWhileLinksAndNamespacesComeAndGo",
};

// Seconds each sandbox of the planted run may take.
constexpr int plantedLimit = 3;

// Runs the planted tests ("$@") in a pid namespace of their own with a /proc of its own, so
// that every process they leave, however it was orphaned, is listed here: all but pid 1, this
// shell. It ends with its namespace, so nothing outlives the check either. The mount table and
// the temporary folder the tests get are compared before and after.
const std::string check = R"sh(
out=$1
shift
cut -d' ' -f5 /proc/self/mountinfo | sort >"$out/mounts.before"
mkdir "$out/tmp"
TMPDIR="$out/tmp" "$@" >"$out/log" 2>&1
echo "$?" >"$out/status"
for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" != 1 ] && [ -e "$p" ] || continue
    echo "$pid $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
done >"$out/processes"
cut -d' ' -f5 /proc/self/mountinfo | sort >"$out/mounts.after"
ls -A "$out/tmp" >"$out/left"
)sh";

std::string thisBinary() {
    std::array<char, PATH_MAX> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

struct Fixture {
    const char* what;
    const char* path;
};

TEST(Cleanup, PlantedHangOrQuickExitLeavesNoProcessMountOrFile) {
    IFPEER_REQUIRE_SANDBOX();
    if (std::getenv("IFPEER_TEST_BINARY") != nullptr) {
        GTEST_SKIP() << "already a planted run";
    }
    std::string filter;
    for (const std::string& name : plantedIn) {
        filter += (filter.empty() ? "" : ":") + name;
    }
    for (const Fixture& fixture : {Fixture{"a binary that hangs", IFPEER_HANG_FIXTURE},
                                   Fixture{"a binary that exits at once", IFPEER_QUIT_FIXTURE}}) {
        SCOPED_TRACE(fixture.what);
        const ScratchDir scratch;
        ASSERT_FALSE(scratch.path().empty());
        const std::string& out = scratch.path();
        // The whole planted run may take a sandbox's time limit; the check's own sandbox half as
        // long again.
        const auto checkLimit = std::chrono::duration_cast<std::chrono::seconds>(runTimeLimit());
        const RunResult run = runInSandbox(
            {.environment = runEnvironment(),
             .wrapper = {"timeout", "-s", "KILL", std::to_string(checkLimit.count()), "unshare",
                         "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-c", check,
                         "sh", out, "env", std::string("IFPEER_TEST_BINARY=") + fixture.path,
                         "IFPEER_TEST_TIME_LIMIT=" + std::to_string(plantedLimit),
                         "GTEST_FILTER=" + filter},
             .program = thisBinary(),
             .timeLimit = checkLimit * 3 / 2});
        const std::string log = readFile(out + "/log");
        // The check's own time limit does not rest on the sandbox code under test.
        ASSERT_NE(readFile(out + "/status"), "") << "the planted run did not end:\n" << log;
        expectCleanRun(run);
        EXPECT_NE(readFile(out + "/status"), "0\n");
        for (const std::string& name : plantedIn) {
            EXPECT_NE(log.find("[  FAILED  ] " + name + " ("), std::string::npos)
                << name << " did not fail:\n"
                << log;
        }
        EXPECT_EQ(readFile(out + "/processes"), "");
        EXPECT_EQ(readFile(out + "/mounts.after"), readFile(out + "/mounts.before"));
        EXPECT_EQ(readFile(out + "/left"), "");
        std::cout << fixture.what << ": the planted tests took " << run.elapsed.count() << " ms\n";
    }
}

}  // namespace
}  // namespace ifpeer::test
