#include "sandbox.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <sstream>

namespace ifpeer::test {

namespace {

// Exit code of the sandbox's processes when making the sandbox or its setup failed.
constexpr int setupFailed = 111;
constexpr auto defaultTimeLimit = std::chrono::seconds(180);
constexpr int sandboxNamespaces = CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID;

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(int logFd, const std::string& what) {
    const std::string text = what + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] auto n = write(logFd, text.data(), text.size());
    _exit(setupFailed);
}

// fork(2) into new namespaces: the child is the first process, pid 1, of its new pid namespace.
// (glibc's clone() wants a stack of its own; the system call without one works as fork does.)
pid_t forkIntoNamespaces(int flags) {
    return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

void mountTmpfs(const char* where, int logFd, const char* options = "mode=0755") {
    if (mount("ifpeer-test", where, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        die(logFd, std::string("tmpfs over ") + where);
    }
}

// Covers the host's files, for a runtime: its directories with empty tmpfs, /etc with an overlay
// whose upper layer is on a tmpfs (a runtime reads the host's configuration there, and writes
// beside it), and / read-only below them all. The overlay's layers are made on a tmpfs at /tmp
// that is then detached (the overlay keeps a mount of its own of it) and covered afresh.
void coverHostFiles(int logFd) {
    mountTmpfs("/tmp", logFd);
    if (mkdir("/tmp/etc-changes", 0755) != 0 || mkdir("/tmp/etc-work", 0755) != 0) {
        die(logFd, "mkdir for the overlay over /etc");
    }
    if (mount("ifpeer-test", "/etc", "overlay", MS_NOSUID | MS_NODEV,
              "lowerdir=/etc,upperdir=/tmp/etc-changes,workdir=/tmp/etc-work") != 0) {
        die(logFd, "overlay over /etc");
    }
    if (umount2("/tmp", MNT_DETACH) != 0) {
        die(logFd, "detach the overlay's layers");
    }
    for (const std::string& directory : runtimeDirectories) {
        const bool shared = directory == "/tmp" || directory == "/var/tmp";
        mountTmpfs(directory.c_str(), logFd, shared ? "mode=1777" : "mode=0755");
    }
    // A bind remount changes this mount namespace's mount of /, not the file system under it.
    if (mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        die(logFd, "make / read-only");
    }
}

// Builds the sandbox's file system view in its first process: / private, so that nothing
// mounted here reaches the host; a /proc of the sandbox's pid namespace; a tmpfs over /run.
void enterSandbox(const RunOptions& options, int logFd) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        die(logFd, "make / private");
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        die(logFd, "mount /proc");
    }
    // /run is covered, not changed: a mkdir below it lands on the tmpfs, not the host's disk.
    mountTmpfs("/run", logFd);
    if (mkdir("/run/netns", 0755) != 0) {
        die(logFd, "mkdir /run/netns");
    }
    if (options.hostReadOnly) {
        coverHostFiles(logFd);
    }
}

// Waits for pid, reaping on the way whatever else ends: the sandbox's first process is the
// parent of every orphan of its pid namespace. Gives pid's wait status, or -1.
int awaitChild(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == pid) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            return -1;
        }
    }
}

void runSetup(const std::string& setupLines, int logFd) {
    if (setupLines.empty()) {
        return;
    }
    const std::string setup = shellHelpers() + setupLines;
    const pid_t pid = fork();
    if (pid < 0) {
        die(logFd, "fork for setup");
    }
    if (pid == 0) {
        dup2(logFd, STDOUT_FILENO);
        dup2(logFd, STDERR_FILENO);
        execl("/bin/sh", "sh", "-ec", setup.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const int status = awaitChild(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string text = "setup failed with status " + std::to_string(status) + "\n";
        [[maybe_unused]] auto n = write(logFd, text.data(), text.size());
        _exit(setupFailed);
    }
}

// Replaces the captured standard output of the (child) process where the options ask for it.
void redirectStandardOutput(StandardOutput kind, int logFd) {
    switch (kind) {
        case StandardOutput::captured:
            return;
        case StandardOutput::closed:
            close(STDOUT_FILENO);
            return;
        case StandardOutput::full: {
            const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (full < 0 || dup2(full, STDOUT_FILENO) < 0) {
                die(logFd, "open /dev/full");
            }
            return;
        }
        case StandardOutput::readerGone: {
            int ends[2] = {-1, -1};
            if (pipe2(ends, O_CLOEXEC) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
                die(logFd, "pipe for standard output");
            }
            close(ends[0]);
            return;
        }
    }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// The descriptors the sandbox's processes are started with.
struct ChildEnds {
    int out = -1;     // standard output: a pipe's writing end or a pseudo-terminal's slave
    int err = -1;     // standard error's pipe
    int log = -1;     // the setup log's pipe
    int status = -1;  // where the program's wait status goes
};

// The program, in a child of the sandbox's first process: its descriptors, signal disposition
// and capabilities as the options ask, then exec.
[[noreturn]] void startProgram(const RunOptions& options, const ChildEnds& ends) {
    const int logFd = ends.log;
    if (options.withoutSysAdmin && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) {
        die(logFd, "drop CAP_SYS_ADMIN");
    }
    if (options.onTerminal) {
        setsid();
        ioctl(ends.out, TIOCSCTTY, 0);
    }
    dup2(ends.out, STDOUT_FILENO);
    dup2(ends.err, STDERR_FILENO);
    if (options.nonBlockingOutput) {
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) {
            die(logFd, "O_NONBLOCK on standard output");
        }
    }
    if (options.standardInputClosed) {
        close(STDIN_FILENO);
    } else {
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(devNull, STDIN_FILENO);
    }
    redirectStandardOutput(options.standardOutput, logFd);
    // Whatever the test runner does with SIGPIPE, ifpeer gets the disposition asked for.
    signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    // ifpeer starts with descriptors 0, 1 and 2 alone, as from a shell: whatever the test
    // runner left open (ctest's log file, for one) is closed by the exec.
    if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        die(logFd, "close_range");
    }
    std::vector<std::string> argv = options.wrapper;
    argv.push_back(options.program.empty() ? ifpeerPath() : options.program);
    std::vector<std::string> envp = options.environment;
    auto args = pointers(argv);
    auto env = pointers(envp);
    execve(args[0], args.data(), env.data());
    if (errno == ENOENT || errno == EACCES) {
        execvpe(args[0], args.data(), env.data());
    }
    die(logFd, "exec " + argv[0]);
}

// The sandbox's first process: builds the sandbox, runs the setup, starts the program and
// passes its wait status on. When it exits, the kernel kills what is left of its pid namespace.
[[noreturn]] void runSandbox(const RunOptions& options, const ChildEnds& ends) {
    // Killed with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    enterSandbox(options, ends.log);
    runSetup(options.setup, ends.log);
    const pid_t program = fork();
    if (program < 0) {
        die(ends.log, "fork for the program");
    }
    if (program == 0) {
        startProgram(options, ends);
    }
    close(ends.out);
    close(ends.err);
    const int status = awaitChild(program);
    [[maybe_unused]] auto n = write(ends.status, &status, sizeof status);
    _exit(0);
}

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

bool RunResult::exitedWithZero() const {
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

std::string ifpeerPath() {
    const char* planted = std::getenv("IFPEER_TEST_BINARY");
    return planted != nullptr && *planted != '\0' ? planted : IFPEER_BINARY;
}

std::chrono::milliseconds runTimeLimit() {
    const char* seconds = std::getenv("IFPEER_TEST_TIME_LIMIT");
    if (seconds != nullptr && std::atoi(seconds) > 0) {
        return std::chrono::seconds(std::atoi(seconds));
    }
    return defaultTimeLimit;
}

std::vector<std::string> sanitizerEnvironment() {
#ifdef __SANITIZE_ADDRESS__
    return {"ASAN_OPTIONS=detect_leaks=0"};
#else
    return {};
#endif
}

std::vector<std::string> runEnvironment(std::vector<std::string> more) {
    std::vector<std::string> environment = {sandboxPath};
    environment.insert(environment.end(), more.begin(), more.end());
    for (std::string& entry : sanitizerEnvironment()) {
        environment.push_back(std::move(entry));
    }
    return environment;
}

std::string shellHelpers() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(runTimeLimit()).count();
    const auto settle = std::max<std::int64_t>(seconds / 2, 1);
    return "holdFor=" + std::to_string(seconds) + "\nsettleSeconds=" + std::to_string(settle) +
           "\nsettleTries=" + std::to_string(settle * 100) + R"sh(
settle() {
    settleWhat=$1
    shift
    settleCount=0
    until "$@"; do
        settleCount=$((settleCount + 1))
        if [ "$settleCount" -ge "$settleTries" ]; then
            echo "not within $settleSeconds s: $settleWhat" >&2
            return 1
        fi
        sleep 0.01
    done
}
inOwnNamespace() {
    [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]
}
linkGone() {
    ! ip link show "$1" >/dev/null 2>&1
}
holders=
startHolder() {
    unshare --net sleep "$holdFor" </dev/null >/dev/null 2>&1 &
    holder=$!
    holders="$holders $holder"
    settle "a holder in a network namespace of its own" inOwnNamespace "$holder"
    if [ -n "${1:-}" ]; then
        mkdir -p "$1"
        echo "$holder" >"$1/cgroup.procs"
    fi
}
stopHolders() {
    for h in $holders; do kill "$h" 2>/dev/null || :; done
    for h in $holders; do wait "$h" 2>/dev/null || :; done
    holders=
}
)sh";
}

bool sandboxAvailable() {
    static const bool available = [] {
        if (geteuid() != 0) {
            return false;
        }
        const pid_t pid = forkIntoNamespaces(sandboxNamespaces);
        if (pid == 0) {
            _exit(0);
        }
        if (pid < 0) {
            return false;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return available;
}

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ifpeer-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::vector<std::string> cgroupHierarchies() {
    std::vector<std::string> mountPoints;
    std::istringstream lines(readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        // ID PARENT DEVICE ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string f; fields >> f;) {
            field.push_back(f);
        }
        const auto dash = std::find(field.begin(), field.end(), "-");
        if (field.size() > 4 && dash != field.end() && dash + 1 != field.end() &&
            (dash[1] == "cgroup" || dash[1] == "cgroup2")) {
            mountPoints.push_back(field[4]);
        }
    }
    return mountPoints;
}

namespace {

// The parent of the tests' cgroups, from a hierarchy's root, without a trailing slash ("" for
// the root itself).
std::string cgroupParent() {
    std::string parent;
    const char* chosen = std::getenv("IFPEER_TEST_CGROUP_PARENT");
    if (chosen != nullptr && *chosen != '\0') {
        parent = chosen;
    } else {
        // HIERARCHY-ID:CONTROLLERS:PATH; the unified hierarchy's line is 0::PATH.
        std::istringstream lines(readFile("/proc/self/cgroup"));
        std::string systemd;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("0::")) {
                parent = line.substr(3);
                systemd.clear();
                break;
            }
            const std::size_t colon = line.find(':');
            if (line.compare(colon + 1, 13, "name=systemd:") == 0) {
                systemd = line.substr(colon + 14);
            }
        }
        if (!systemd.empty()) {
            parent = systemd;
        }
    }
    if (!parent.starts_with('/')) {
        parent = "/" + parent;
    }
    while (parent.ends_with('/')) {
        parent.pop_back();
    }
    return parent;
}

// Removes directory and every directory below it, deepest first (a cgroup's files go with its
// directory). Gives whether it is gone.
bool removeCgroupTree(const std::string& directory) {
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        return true;
    }
    std::vector<std::string> tree = {directory};
    for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            tree.push_back(it->path().string());
        }
    }
    std::sort(tree.begin(), tree.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& cgroup : tree) {
        rmdir(cgroup.c_str());
    }
    return !std::filesystem::exists(directory, error);
}

}  // namespace

TestCgroup::TestCgroup() {
    static int made = 0;
    const std::string parent = cgroupParent();
    path_ = parent + "/ifpeer-test-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    for (const std::string& hierarchy : cgroupHierarchies()) {
        // The parent's components that are not there yet, outermost first.
        std::vector<std::string> missing;
        for (std::size_t end = parent.find('/', 1);; end = parent.find('/', end + 1)) {
            const std::string directory = hierarchy + parent.substr(0, end);
            std::error_code error;
            if (!std::filesystem::exists(directory, error)) {
                missing.push_back(directory);
            }
            if (end == std::string::npos) {
                break;
            }
        }
        missingParents_.insert(missingParents_.end(), missing.begin(), missing.end());
    }
}

TestCgroup::~TestCgroup() {
    // Processes that have just ended may hold a cgroup a moment longer.
    const auto deadline = Clock::now() + runTimeLimit() / 18;
    std::vector<std::string> left;
    for (const std::string& hierarchy : cgroupHierarchies()) {
        const std::string top = hierarchy + path_;
        while (!removeCgroupTree(top) && Clock::now() < deadline) {
            usleep(10000);
        }
        std::error_code error;
        if (std::filesystem::exists(top, error)) {
            left.push_back(top);
        }
    }
    for (const std::string& parent : std::views::reverse(missingParents_)) {
        rmdir(parent.c_str());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "cgroups of the test that could not be removed";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

Sandbox::Sandbox(const RunOptions& options) : options_(options), started_(Clock::now()) {
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int logPipe[2] = {-1, -1};
    int statusPipe[2] = {-1, -1};
    int master = -1;
    int slave = -1;
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(logPipe, O_CLOEXEC) != 0 ||
        pipe2(statusPipe, O_CLOEXEC) != 0) {
        result_.setupLog = "pipe failed";
        return;
    }
    if (options.onTerminal) {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
            result_.setupLog = "openpty failed";
            return;
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else if (pipe2(outPipe, O_CLOEXEC) != 0 ||
               (options.pipeCapacity > 0 &&
                fcntl(outPipe[0], F_SETPIPE_SZ, options.pipeCapacity) < 0)) {
        result_.setupLog = "pipe failed";
        return;
    }
    const ChildEnds ends = {.out = options.onTerminal ? slave : outPipe[1],
                            .err = errPipe[1],
                            .log = logPipe[1],
                            .status = statusPipe[1]};
    pid_ = forkIntoNamespaces(sandboxNamespaces);
    if (pid_ == 0) {
        for (const int readingEnd : {outPipe[0], errPipe[0], logPipe[0], statusPipe[0], master}) {
            if (readingEnd >= 0) {
                close(readingEnd);
            }
        }
        runSandbox(options_, ends);
    }
    const int cloneErrno = errno;
    for (const int writingEnd : {ends.out, ends.err, ends.log, ends.status}) {
        close(writingEnd);
    }
    streams_ = {options.onTerminal ? master : outPipe[0], errPipe[0], logPipe[0]};
    statusFd_ = statusPipe[0];
    if (pid_ < 0) {
        result_.setupLog = std::string("clone failed: ") + std::strerror(cloneErrno);
    }
}

Sandbox::~Sandbox() {
    end();
}

void Sandbox::end() {
    for (int& fd : streams_) {
        closeIfOpen(fd);
    }
    if (pid_ > 0) {
        // Killing the first process of the pid namespace kills every other one in it; the wait
        // returns once they are all gone.
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    closeIfOpen(statusFd_);
}

RunResult Sandbox::finish() {
    if (pid_ < 0) {
        end();
        return result_;
    }
    std::array<std::string*, 3> sinks = {&result_.out, &result_.err, &result_.setupLog};
    const auto limit = options_.timeLimit.count() > 0 ? options_.timeLimit : runTimeLimit();
    const auto deadline = started_ + limit;
    const std::optional<SlowReader>& slow = options_.slowReader;
    // A slow reader's first delay counts from the arrival of its first bytes (or of filledTo of
    // them), not from the start of the setup.
    bool outputSeen = false;
    auto nextRead = started_;
    std::array<char, 65536> buffer{};
    for (;;) {
        const auto now = Clock::now();
        // Standard output waits for its turn when the reader is slow.
        const bool outputWaits = slow && streams_[0] >= 0 && now < nextRead;
        std::array<pollfd, 3> fds{};
        std::array<std::size_t, 3> which{};
        nfds_t count = 0;
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            if (streams_[i] >= 0 && (i != 0 || !outputWaits)) {
                fds[count] = {streams_[i], POLLIN, 0};
                which[count++] = i;
            }
        }
        if (count == 0 && !outputWaits) {
            break;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (wait.count() <= 0) {
            result_.timedOut = true;
            break;
        }
        if (outputWaits) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(nextRead - now));
        }
        const int ready = poll(fds.data(), count, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            result_.setupLog += std::string("\n(poll failed: ") + std::strerror(errno) + ")";
            break;
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const std::size_t stream = which[i];
            if (stream == 0 && slow && !outputSeen) {
                int queued = 0;
                const bool filled = ioctl(streams_[0], FIONREAD, &queued) == 0 &&
                                    static_cast<std::size_t>(queued) >= slow->filledTo;
                if (filled || (fds[i].revents & (POLLHUP | POLLERR)) != 0) {
                    outputSeen = true;
                    nextRead = Clock::now() + slow->firstDelay;
                } else {
                    nextRead = Clock::now() + std::chrono::milliseconds(1);
                }
                continue;
            }
            const std::size_t most = stream == 0 && slow && slow->bytes > 0
                                         ? std::min(slow->bytes, buffer.size())
                                         : buffer.size();
            const ssize_t n = read(streams_[stream], buffer.data(), most);
            if (n > 0) {
                sinks[stream]->append(buffer.data(), static_cast<std::size_t>(n));
                if (stream == 0 && slow) {
                    nextRead = Clock::now() + slow->interval;
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // A pseudo-terminal's master reports EIO once the last slave is closed.
                closeIfOpen(streams_[stream]);
            }
        }
    }
    // Every stream at its end means that the first process has exited (it holds the setup log
    // to the last); otherwise it is killed here, and the wait returns once the whole pid
    // namespace has gone.
    const bool allEnded =
        std::all_of(streams_.begin(), streams_.end(), [](int fd) { return fd < 0; });
    for (int& fd : streams_) {
        closeIfOpen(fd);
    }
    if (!allEnded) {
        kill(pid_, SIGKILL);
    }
    int sandboxStatus = -1;
    while (waitpid(pid_, &sandboxStatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    int programStatus = -1;
    const bool passedOn = read(statusFd_, &programStatus, sizeof programStatus) ==
                          static_cast<ssize_t>(sizeof programStatus);
    closeIfOpen(statusFd_);
    result_.waitStatus = passedOn ? programStatus : sandboxStatus;
    result_.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    if (result_.timedOut) {
        result_.setupLog += "\n(sandbox killed after the time limit)";
    }
    if (WIFEXITED(result_.waitStatus) && WEXITSTATUS(result_.waitStatus) == setupFailed) {
        ADD_FAILURE() << "sandbox setup failed:\n" << result_.setupLog;
    }
    return result_;
}

RunResult runInSandbox(const RunOptions& options) {
    Sandbox sandbox(options);
    return sandbox.finish();
}

std::vector<std::string> markerParts(const std::string& out) {
    std::vector<std::string> pieces(1);
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start + 1);
        if (line.starts_with("-- ")) {
            pieces.emplace_back();
        } else {
            pieces.back() += line;
        }
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return pieces;
}

std::map<std::string, std::string> namedParts(const std::string& out) {
    std::map<std::string, std::string> result;
    std::string* part = nullptr;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("--- ")) {
            part = &result[line.substr(4)];
        } else if (part != nullptr) {
            *part += line + "\n";
        }
    }
    return result;
}

}  // namespace ifpeer::test
