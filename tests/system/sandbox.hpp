#pragma once

// Runs the built ifpeer inside a sandbox of its own: a private network namespace and a private
// mount namespace with a tmpfs over /run, so that nothing the test builds touches the host's
// interfaces or its /run/netns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ifpeer::test {

// The PATH entry of ifpeer's environment in the sandbox.
inline const std::string sandboxPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Where ifpeer's standard output goes when it is not captured.
enum class StandardOutput {
    captured,    // a pipe (or the pseudo-terminal of onTerminal) whose bytes end in RunResult::out
    closed,      // descriptor 1 is not open
    full,        // /dev/full: every write fails with ENOSPC
    readerGone,  // a pipe whose reading end was closed before ifpeer started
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
};

struct RunResult {
    std::string out;       // everything written to standard output
    std::string err;       // everything written to standard error
    std::string setupLog;  // what the setup commands printed
    int waitStatus = -1;   // as waitpid(2) gives it

    bool exitedWithZero() const;
};

// A run that wrote nothing to standard error and exited with status 0.
inline void expectCleanRun(const RunResult& run) {
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.exitedWithZero()) << "wait status " << run.waitStatus;
}

// The path of the ifpeer binary under test.
std::string ifpeerPath();

// Whether sandboxes can be made here (root, unshare of network and mount namespaces).
bool sandboxAvailable();

RunResult runInSandbox(const RunOptions& options);

// What a sanitized build of ifpeer needs in its environment to run under strace (where leak
// checking cannot work); nothing for a plain build.
std::vector<std::string> sanitizerEnvironment();

// An environment for ifpeer: the sandbox's PATH, then more, then sanitizerEnvironment().
std::vector<std::string> runEnvironment(std::vector<std::string> more = {});

// A fresh directory under /tmp for files a test wants to read after the run; removed by the
// destructor.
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

// The whole content of a file; empty where it cannot be read.
std::string readFile(const std::string& path);

}  // namespace ifpeer::test

// Skips the test where no sandbox can be made, with the reason; fails it instead when
// IFPEER_REQUIRE_KERNEL_TESTS is set (CI runs as root and must run every kernel test).
#define IFPEER_REQUIRE_SANDBOX()                                                               \
    do {                                                                                       \
        if (!::ifpeer::test::sandboxAvailable()) {                                             \
            if (::getenv("IFPEER_REQUIRE_KERNEL_TESTS") != nullptr) {                          \
                FAIL() << "kernel test cannot make its sandbox (needs root and unshare of "    \
                          "network and mount namespaces), and IFPEER_REQUIRE_KERNEL_TESTS is " \
                          "set";                                                               \
            }                                                                                  \
            GTEST_SKIP() << "kernel test skipped: needs root to make a private network and "   \
                            "mount namespace";                                                 \
        }                                                                                      \
    } while (false)
