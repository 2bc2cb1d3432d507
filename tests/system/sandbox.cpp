#include "sandbox.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ifpeer::test {

namespace {

// Exit code of the sandbox process when making the sandbox or its setup failed.
constexpr int setupFailed = 111;
constexpr auto runTimeLimit = std::chrono::seconds(180);

[[noreturn]] void die(int logFd, const std::string& what) {
    const std::string text = what + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] auto n = write(logFd, text.data(), text.size());
    _exit(setupFailed);
}

// Builds the sandbox in the calling (child) process; false when it cannot be made.
bool enterSandbox(int logFd) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        die(logFd, "make / private");
    }
    // /run is covered, not changed: a mkdir below it lands on the tmpfs, not the host's disk.
    if (mount("ifpeer-test", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        die(logFd, "tmpfs over /run");
    }
    if (mkdir("/run/netns", 0755) != 0) {
        die(logFd, "mkdir /run/netns");
    }
    return true;
}

void runSetup(const std::string& setup, int logFd) {
    if (setup.empty()) {
        return;
    }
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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

}  // namespace

bool RunResult::exitedWithZero() const {
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

std::string ifpeerPath() {
    return IFPEER_BINARY;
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

bool sandboxAvailable() {
    static const bool available = [] {
        if (geteuid() != 0) {
            return false;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return available;
}

ScratchDir::ScratchDir() {
    std::string pattern = "/tmp/ifpeer-test-XXXXXX";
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

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

RunResult runInSandbox(const RunOptions& options) {
    RunResult result;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int logPipe[2] = {-1, -1};
    int master = -1;
    int slave = -1;
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(logPipe, O_CLOEXEC) != 0) {
        result.setupLog = "pipe failed";
        return result;
    }
    if (options.onTerminal) {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
            result.setupLog = "openpty failed";
            return result;
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
    } else if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.setupLog = "pipe failed";
        return result;
    }

    std::vector<std::string> argv = options.wrapper;
    argv.push_back(options.program.empty() ? ifpeerPath() : options.program);
    std::vector<std::string> envp = options.environment;

    const pid_t pid = fork();
    if (pid == 0) {
        const int logFd = logPipe[1];
        if (!enterSandbox(logFd)) {
            die(logFd, "unshare");
        }
        runSetup(options.setup, logFd);
        if (options.withoutSysAdmin && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) {
            die(logFd, "drop CAP_SYS_ADMIN");
        }
        const int outFd = options.onTerminal ? slave : outPipe[1];
        if (options.onTerminal) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
        }
        dup2(outFd, STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(devNull, STDIN_FILENO);
        redirectStandardOutput(options.standardOutput, logFd);
        // Whatever the test runner does with SIGPIPE, ifpeer gets the disposition asked for.
        signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
        // ifpeer starts with descriptors 0, 1 and 2 alone, as from a shell: whatever the test
        // runner left open (ctest's log file, for one) is closed by the exec.
        if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            die(logFd, "close_range");
        }
        auto args = pointers(argv);
        auto env = pointers(envp);
        execve(args[0], args.data(), env.data());
        if (errno == ENOENT || errno == EACCES) {
            execvpe(args[0], args.data(), env.data());
        }
        die(logFd, "exec " + argv[0]);
    }

    // Parent: keep only the reading ends, then drain them all until every writer has gone.
    close(errPipe[1]);
    close(logPipe[1]);
    int outFd = -1;
    if (options.onTerminal) {
        close(slave);
        outFd = master;
    } else {
        close(outPipe[1]);
        outFd = outPipe[0];
    }
    struct Stream {
        int fd;
        std::string* sink;
    };
    std::array<Stream, 3> streams = {Stream{outFd, &result.out}, Stream{errPipe[0], &result.err},
                                     Stream{logPipe[0], &result.setupLog}};
    const auto deadline = std::chrono::steady_clock::now() + runTimeLimit;
    bool timedOut = false;
    std::array<char, 65536> buffer{};
    for (;;) {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        std::array<std::size_t, 3> which{};
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].fd >= 0) {
                fds[count] = {streams[i].fd, POLLIN, 0};
                which[count++] = i;
            }
        }
        if (count == 0) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        const int ready = poll(fds.data(), count, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Stream& stream = streams[which[i]];
            const ssize_t n = read(stream.fd, buffer.data(), buffer.size());
            if (n > 0) {
                stream.sink->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // A pseudo-terminal's master reports EIO once the last slave is closed.
                close(stream.fd);
                stream.fd = -1;
            }
        }
    }
    for (const Stream& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    while (waitpid(pid, &result.waitStatus, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        result.setupLog += "\n(run killed after the time limit)";
    }
    if (WIFEXITED(result.waitStatus) && WEXITSTATUS(result.waitStatus) == setupFailed) {
        ADD_FAILURE() << "sandbox setup failed:\n" << result.setupLog;
    }
    return result;
}

}  // namespace ifpeer::test
