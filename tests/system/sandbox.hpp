#pragma once

// Runs the built ifpeer inside a sandbox of its own: private network, mount and pid namespaces,
// with a /proc of the sandbox's own and a tmpfs over /run, so that nothing the test builds touches
// the host's interfaces or its /run/netns, and ending the sandbox's first process ends every
// process in it. A sandbox for a container runtime also keeps the host's files out of reach.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ifpeer::test {

// The PATH entry of ifpeer's environment in the sandbox.
inline const std::string sandboxPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Where a container runtime (or what it unpacks: containerd's plugins, CNI's state) writes
// beside /run and /etc: a sandbox with hostReadOnly covers each with an empty tmpfs of its own.
inline const std::vector<std::string> runtimeDirectories = {"/var/lib", "/var/cache", "/var/tmp",
                                                            "/var/log", "/opt",       "/tmp"};

// Where ifpeer's standard output goes when it is not captured.
enum class StandardOutput {
    captured,    // a pipe (or the pseudo-terminal of onTerminal) whose bytes end in RunResult::out
    closed,      // descriptor 1 is not open
    full,        // /dev/full: every write fails with ENOSPC
    readerGone,  // a pipe whose reading end was closed before ifpeer started
};

// A reader of standard output that waits firstDelay once the first bytes have arrived (or once
// the pipe holds filledTo bytes), then takes at most bytes every interval.
struct SlowReader {
    std::chrono::milliseconds firstDelay{0};
    std::chrono::milliseconds interval{0};
    std::size_t bytes = 0;
    std::size_t filledTo = 0;
};

struct RunOptions {
    // Shell commands run inside the sandbox (as root, with /run/netns an empty directory)
    // before ifpeer starts. A failing setup fails the test.
    std::string setup;
    // ifpeer's whole environment; nothing is inherited from the test (CI=true included).
    std::vector<std::string> environment = {sandboxPath};
    // Standard output: a pipe, or a pseudo-terminal in raw mode (so bytes arrive unchanged).
    bool onTerminal = false;
    // Start ifpeer without CAP_SYS_ADMIN (dropped from the bounding set before exec).
    bool withoutSysAdmin = false;
    // Commands put before ifpeer's path, e.g. {"strace", "-f", "-o", file}.
    std::vector<std::string> wrapper;
    // The program to run; ifpeer by default.
    std::string program;
    StandardOutput standardOutput = StandardOutput::captured;
    // Start ifpeer with SIGPIPE ignored (a disposition that exec keeps).
    bool ignoreSigpipe = false;
    // Start ifpeer with descriptor 0 closed (the shell's <&-) instead of /dev/null.
    bool standardInputClosed = false;
    // The captured pipe with O_NONBLOCK set on ifpeer's end, as a parent sharing its pipe may
    // leave it, and of this capacity in bytes (0: the kernel's default).
    bool nonBlockingOutput = false;
    int pipeCapacity = 0;
    // How the test reads the captured output; at once, whatever arrives, when not given.
    std::optional<SlowReader> slowReader;
    // Every process of the sandbox is killed after this long; zero: runTimeLimit().
    std::chrono::milliseconds timeLimit{0};
    // Nothing in the sandbox can write to the host's disk: an empty tmpfs over each of
    // runtimeDirectories, /etc seen through an overlay whose changes land on a tmpfs
    // (/etc/docker, /etc/containers, /etc/cni...), and the rest of / read-only, so that a write
    // anywhere else fails where it is made.
    bool hostReadOnly = false;
};

struct RunResult {
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
    std::string setupLog;   // what the setup commands printed
    int waitStatus = -1;    // the program's, as waitpid(2) gives it
    bool timedOut = false;  // the sandbox was killed at its time limit
    std::chrono::milliseconds elapsed{0};

    bool exitedWithZero() const;
};

// A run that wrote nothing to standard error and exited with status 0.
inline void expectCleanRun(const RunResult& run) {
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.exitedWithZero()) << "wait status " << run.waitStatus;
}

// The path of the ifpeer binary under test: IFPEER_TEST_BINARY where set (the planted-hang check
// puts a fixture there), else the one built.
std::string ifpeerPath();

// How long a sandbox may run: IFPEER_TEST_TIME_LIMIT seconds where set, else 180 s.
std::chrono::milliseconds runTimeLimit();

// Shell functions and values for a kernel test's script, which puts them before its own lines (the
// setup of RunOptions gets them without asking):
//   $holdFor               seconds a holder sleeps: the sandbox's time limit
//   $settleSeconds         half of it: how long a script waits for something to happen
//   settle WHAT COMMAND... runs COMMAND every 10 ms until it succeeds; fails, saying that WHAT did
//                          not happen, after $settleSeconds at least
//   startHolder [CGROUP]   a process in a network namespace of its own and without a name,
//                          moved into the cgroup directory CGROUP when given (made if need be);
//                          its pid is in $holder once it is in that namespace, and joins $holders
//   stopHolders            kills every holder and waits until each has gone
//   inOwnNamespace PID     whether PID's network namespace is another than the script's
//   linkGone NAME          whether the link NAME is gone (a veth goes with its namespace)
std::string shellHelpers();

// A script's output split at its marker lines ("-- ..."): the text before the first marker, then
// the text after each.
std::vector<std::string> markerParts(const std::string& out);
// A script's output split at its named lines ("--- NAME"), by name.
std::map<std::string, std::string> namedParts(const std::string& out);

// Whether sandboxes can be made here (root, new network, mount and pid namespaces).
bool sandboxAvailable();

// A sandbox whose program runs while the test goes on (a tmux server the test talks to, say).
// The sandbox's first process is pid 1 of its pid namespace: killing it, which finish() does at
// the time limit and the destructor always does, ends every process of the sandbox, whatever
// forked, daemonised or hung there. It is also killed when the test process dies.
class Sandbox {
  public:
    explicit Sandbox(const RunOptions& options);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    Sandbox(Sandbox&&) = delete;
    Sandbox& operator=(Sandbox&&) = delete;

    // Collects the output until the program has ended and every process of the sandbox with it,
    // or the time limit has passed; the sandbox is gone when it returns.
    RunResult finish();

  private:
    void end();

    RunOptions options_;
    RunResult result_;
    pid_t pid_ = -1;  // the sandbox's first process
    int statusFd_ = -1;
    std::array<int, 3> streams_ = {-1, -1, -1};  // standard output, standard error, setup log
    std::chrono::steady_clock::time_point started_;
};

// Starts a sandbox and finishes it.
RunResult runInSandbox(const RunOptions& options);

// What a sanitized build of ifpeer needs in its environment to run under strace (where leak
// checking cannot work); nothing for a plain build.
std::vector<std::string> sanitizerEnvironment();

// An environment for ifpeer: the sandbox's PATH, then more, then sanitizerEnvironment().
std::vector<std::string> runEnvironment(std::vector<std::string> more = {});

// A fresh directory under $TMPDIR (or /tmp) for files a test wants to read after the run;
// removed by the destructor.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ScratchDir(ScratchDir&&) = delete;
    ScratchDir& operator=(ScratchDir&&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A cgroup of the test's own, at the same path in every hierarchy: ifpeer-test-PID-N under
// IFPEER_TEST_CGROUP_PARENT (a path from a hierarchy's root) where that is set, else under the
// test's own cgroup (its line of the unified hierarchy in /proc/self/cgroup, else of
// name=systemd). Scripts and runtimes make what they need below it; once the sandboxes that used
// it have ended, the destructor removes it from every hierarchy with everything below it, and
// the parents it found missing, and fails the test for any it cannot remove.
class TestCgroup {
  public:
    TestCgroup();
    ~TestCgroup();
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;
    TestCgroup(TestCgroup&&) = delete;
    TestCgroup& operator=(TestCgroup&&) = delete;
    // From a hierarchy's root, with its leading slash: "/ifpeer-test-4242-1".
    const std::string& path() const { return path_; }
    // The environment entry that hands it to a script: CG=path().
    std::string environmentEntry() const { return "CG=" + path_; }

  private:
    std::string path_;
    std::vector<std::string> missingParents_;  // under each hierarchy, outermost first
};

// The mount points of the cgroup hierarchies this process sees.
std::vector<std::string> cgroupHierarchies();

// The whole content of a file; empty where it cannot be read.
std::string readFile(const std::string& path);

}  // namespace ifpeer::test

// Skips the test where no sandbox can be made, with the reason; fails it instead when
// IFPEER_REQUIRE_KERNEL_TESTS is set (CI runs as root and must run every kernel test).
#define IFPEER_REQUIRE_SANDBOX()                                                                 \
    do {                                                                                         \
        if (!::ifpeer::test::sandboxAvailable()) {                                               \
            if (::getenv("IFPEER_REQUIRE_KERNEL_TESTS") != nullptr) {                            \
                FAIL()                                                                           \
                    << "kernel test cannot make its sandbox (needs root and unshare of "         \
                       "network, mount and pid namespaces), and IFPEER_REQUIRE_KERNEL_TESTS is " \
                       "set";                                                                    \
            }                                                                                    \
            GTEST_SKIP() << "kernel test skipped: needs root to make private network, mount "    \
                            "and pid namespaces";                                                \
        }                                                                                        \
    } while (false)
