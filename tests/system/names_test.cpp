// Link names and namespace entry names that hold terminal controls, on the real kernel: escaped
// on a pseudo-terminal, and harmless inside a real terminal emulator.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "support/names_report.hpp"

namespace ifpeer::test {
namespace {

std::string quoted(const Name& name) {
    return "'" + name.raw + "'";
}

// Home: a veth whose peer lives in the namespace named title, and one link for each other kind
// of name. The visited namespace holds the peer and two more such names beside a plain one.
std::string topology() {
    const std::string in = "ip -n " + quoted(title) + " ";
    const std::vector<std::string> commands = {
        "ip netns add " + quoted(title),
        "ip link add " + quoted(clearScreen) + " index 2 address 02:00:00:00:00:02 type veth" +
            " peer name " + quoted(eightBitCsi) + " index 7 netns " + quoted(title),
        "ip addr add 192.0.2.1/24 dev " + quoted(clearScreen),
        "ip link add " + quoted(utf8Csi) + " index 3 address 02:00:00:00:00:03 type bridge",
        "ip link add " + quoted(del) + " index 4 address 02:00:00:00:00:04 type bridge",
        "ip link add " + quoted(notUtf8) + " index 5 address 02:00:00:00:00:05 type bridge",
        "ip link add " + quoted(plain) + " index 6 address 02:00:00:00:00:06 type bridge",
        "ip link set " + quoted(del) + " up",
        in + "link add " + quoted(eraseAbove) + " index 8 type bridge",
        in + "link add " + quoted(truncated) + " index 9 type bridge",
        in + "link add " + quoted(plain) + " index 10 type bridge",
        in + "addr add 198.51.100.7/24 dev " + quoted(eightBitCsi),
        in + "addr add 203.0.113.9/24 dev " + quoted(eraseAbove),
        in + "link set " + quoted(eraseAbove) + " up",
    };
    std::string script;
    for (const std::string& command : commands) {
        script += command + "\n";
    }
    return script;
}

const std::string setup = topology();

// The topology on a real pseudo-terminal: the names escaped, the colour of its TERM. (The matrix
// of descriptors and colour settings runs on the fake kernel.)
TEST(Names, EscapedOnAPseudoTerminal) {
    IFPEER_REQUIRE_SANDBOX();
    const RunResult run = runInSandbox(
        {.setup = setup, .environment = {sandboxPath, "TERM=xterm-256color"}, .onTerminal = true});
    EXPECT_EQ(run.out, expectedReport(palette256, true)) << run.setupLog;
    expectCleanRun(run);
}

// ---- Inside tmux ---------------------------------------------------------------------------

// Where tmux is on the test's PATH, or empty.
std::string findTmux() {
    const char* searched = std::getenv("PATH");
    std::string directories = searched == nullptr ? "/usr/bin:/bin" : searched;
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        std::string candidate = directories.substr(start, end - start) + "/tmux";
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

struct Tool {
    std::string out;
    int waitStatus = -1;
    bool ok() const { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }
};

// How long one tmux command may take: a sandbox's time limit.
std::chrono::milliseconds toolLimit() {
    return runTimeLimit();
}

// Runs argv with its standard output captured, killed if it has not finished within toolLimit().
Tool runTool(const std::vector<std::string>& argv) {
    const auto limit = toolLimit();
    Tool tool;
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return tool;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], STDOUT_FILENO);
        const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(devNull, STDIN_FILENO);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(ends[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd fd{ends[0], POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            kill(pid, SIGKILL);
            break;
        }
        if (ready <= 0) {
            continue;  // nothing to read yet: the deadline above decides
        }
        std::array<char, 4096> buffer{};
        const ssize_t n = read(ends[0], buffer.data(), buffer.size());
        if (n > 0) {
            tool.out.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(ends[0]);
    while (waitpid(pid, &tool.waitStatus, 0) < 0 && errno == EINTR) {
    }
    return tool;
}

// The client side of a tmux server on a socket of its own.
class Tmux {
  public:
    Tmux(std::string tmux, std::string socket)
        : tmux_(std::move(tmux)), socket_(std::move(socket)) {}

    Tool run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {tmux_, "-S", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv);
    }
    // A format of the report's pane, e.g. #{pane_title}.
    std::string show(const std::string& format) const {
        std::string text = run({"display-message", "-p", "-t", "report", format}).out;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
    // Whether the server came to hold the report's session within toolLimit().
    bool awaitSession() const {
        const auto deadline = std::chrono::steady_clock::now() + toolLimit();
        while (!run({"has-session", "-t", "report"}).ok()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            usleep(10000);
        }
        return true;
    }

  private:
    std::string tmux_;
    std::string socket_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) {
        result.push_back(text.substr(start));
    }
    return result;
}

// The report inside a real terminal emulator: no name clears the screen, moves the cursor or
// sets the title, so every line stays where it was written, earlier lines included.
TEST(Names, HarmlessInsideTmux) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string tmux = findTmux();
    if (tmux.empty()) {
        GTEST_SKIP() << "tmux test skipped: no tmux on PATH (Debian package tmux)";
    }
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string socket = scratch.path() + "/tmux.socket";
    const std::string config = scratch.path() + "/tmux.conf";
    std::ofstream(config) << "set -g default-terminal tmux-256color\n"
                             "set -g status off\n";
    const Tmux server(tmux, socket);

    // The server starts inside the sandbox, so the pane's ifpeer sees the topology, and the
    // sandbox's program then waits on it: the sandbox lives while the test talks to the server,
    // and ending the sandbox ends the server, its pane and a hung ifpeer on every path. The pane
    // waits for a signal before it runs ifpeer, so that the title can be read first; then it
    // stores the exit status, signals back and stays open with the report on its screen.
    const std::string pane =
        "\"$0\" -S \"$1\" wait-for ready && \"$2\"; "
        "\"$0\" -S \"$1\" set-option -g @status $?; "
        "\"$0\" -S \"$1\" wait-for -S finished; exec sleep 1000";
    const std::string start =
        "\"$0\" -S \"$1\" -u -f \"$2\" new-session -d -s report -x 160 -y 50 sh -c \"$3\" \"$0\" "
        "\"$1\" \"$4\" && exec \"$0\" -S \"$1\" wait-for ended";
    Sandbox sandbox({.setup = setup,
                     .environment = {sandboxPath, "LC_ALL=C.UTF-8"},
                     .wrapper = {"/bin/sh", "-c", start, tmux, socket, config, pane}});
    ASSERT_TRUE(server.awaitSession()) << "tmux did not start: " << sandbox.finish().err;
    const std::string titleBefore = server.show("#{pane_title}");
    ASSERT_TRUE(server.run({"wait-for", "-S", "ready"}).ok());
    ASSERT_TRUE(server.run({"wait-for", "finished"}).ok()) << "ifpeer did not finish inside tmux";
    EXPECT_EQ(server.show("#{@status}"), "0");

    const Tool screen = server.run({"capture-pane", "-p", "-J", "-t", "report"});
    ASSERT_TRUE(screen.ok());
    const std::vector<std::string> expected = lines(expectedReport(noColor, true));
    const std::vector<std::string> shown = lines(screen.out);
    ASSERT_GE(shown.size(), expected.size()) << screen.out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(shown[i], expected[i]) << "screen line " << i + 1;
    }
    for (std::size_t i = expected.size(); i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], "") << "screen line " << i + 1;
    }
    EXPECT_EQ(server.show("#{pane_title}"), titleBefore);
    EXPECT_NE(titleBefore, "title");
}

}  // namespace
}  // namespace ifpeer::test
