// The static binaries and their tarball: ifpeer and ifpeer-all linked with nothing at run time
// and hardened, and ifpeer with the same report and the same system calls as the dynamic binary
// built from the same objects.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "release/shell.hpp"
#include "support/strace.hpp"
#include "system/sandbox.hpp"

namespace ifpeer::test {
namespace {

const std::string staticBinary = IFPEER_BINARY;
const std::string staticAllBinary = IFPEER_ALL_BINARY;
const std::string dynamicBinary = IFPEER_DYNAMIC_BINARY;

// ifpeer-all in a pid namespace of its own, with its /proc, so that it sees the sandbox's
// processes alone.
const std::vector<std::string> ownPidNamespace = {"unshare", "--pid", "--fork", "--mount-proc",
                                                  "--kill-child"};

// A veth into a named namespace, a veth whose peer is nowhere, addresses: every kind of line.
const std::string topology = R"(
    ip link set lo up
    ip netns add blue
    ip link add va address 02:00:00:00:0a:01 type veth \
        peer name vb address 02:00:00:00:0b:01 netns blue
    ip addr add 192.0.2.1/24 dev va
    ip -n blue addr add 192.0.2.2/24 dev vb
    ip -n blue link set vb up
    ip link add vc address 02:00:00:00:0c:01 type veth peer name vd address 02:00:00:00:0d:01
    ip addr add 198.51.100.1/24 dev vc
)";

TEST(StaticBinary, NeedsNothingAtRunTimeAndKeepsTheHardening) {
    struct Check {
        std::string command;
        std::string text;
        bool present;
    };
    for (const std::string& program : {staticBinary, staticAllBinary}) {
        SCOPED_TRACE(program);
        const std::string binary = quoted(program);
        const std::vector<Check> checks = {
            {"readelf -d " + binary, "(NEEDED)", false},
            {"readelf -lW " + binary, "INTERP", false},
            {"readelf -hW " + binary, "DYN (Position-Independent Executable file)", true},
            {"readelf -d " + binary, "Flags: NOW PIE", true},
            {"readelf -d " + binary, "(FLAGS)              BIND_NOW", true},
            {"readelf -lW " + binary, "GNU_RELRO", true},
            // The stack protector's failure path is linked in.
            {"nm " + binary, " __stack_chk_fail", true},
            // glibc's ldd on a static PIE; of a static binary that is no PIE it says "not a dynamic
            // executable".
            {"ldd " + binary + " 2>&1", "statically linked", true},
        };
        for (const Check& check : checks) {
            const Captured run = capture(check.command);
            EXPECT_TRUE(run.succeeded) << check.command;
            EXPECT_EQ(run.out.find(check.text) != std::string::npos, check.present)
                << check.command << (check.present ? " lacks " : " shows ") << check.text << ":\n"
                << run.out;
        }
    }
}

TEST(StaticBinary, ReportIsTheDynamicBinarysInEveryColourMode) {
    IFPEER_REQUIRE_SANDBOX();
    struct Mode {
        const char* name;
        bool onTerminal;
        std::vector<std::string> variables;
        bool coloured;
    };
    const std::vector<Mode> modes = {
        {"pipe", false, {}, false},
        {"pipe, forced: 16 colours", false, {"CLICOLOR_FORCE=1"}, true},
        {"16-colour terminal", true, {"TERM=xterm"}, true},
        {"256-colour terminal", true, {"TERM=xterm-256color"}, true},
        {"24-bit terminal", true, {"TERM=xterm", "COLORTERM=truecolor"}, true},
        {"terminal, NO_COLOR", true, {"TERM=xterm-256color", "NO_COLOR=1"}, false},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        std::vector<std::string> environment = {sandboxPath};
        environment.insert(environment.end(), mode.variables.begin(), mode.variables.end());
        const RunResult ours = runInSandbox({.setup = topology,
                                             .environment = environment,
                                             .onTerminal = mode.onTerminal,
                                             .program = staticBinary});
        const RunResult theirs = runInSandbox({.setup = topology,
                                               .environment = environment,
                                               .onTerminal = mode.onTerminal,
                                               .program = dynamicBinary});
        expectCleanRun(ours);
        expectCleanRun(theirs);
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_NE(ours.out.find("blue"), std::string::npos) << ours.out;
        EXPECT_EQ(ours.out.find("\x1b[") != std::string::npos, mode.coloured) << ours.out;
    }
}

// The calls of a traced run after its start-up. The C library's start-up ends with the
// getrandom of the allocator's first use (made before main); the loader's calls of a dynamic
// binary all come before it. Calls that map memory are left out: where start-up left the
// break and which pages it protects last are the link's, not the run's.
std::vector<std::string> callsAfterStartUp(const std::string& program) {
    const ScratchDir scratch;
    const std::string file = scratch.path() + "/trace";
    const RunResult run =
        runInSandbox({.setup = topology, .wrapper = straceCommand(file, {}), .program = program});
    expectCleanRun(run);
    const std::vector<TracedCall> calls = readTrace(file);
    std::size_t from = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "getrandom") {
            from = i + 1;
        }
    }
    EXPECT_GT(from, 0U) << program << " made no getrandom call";
    std::vector<std::string> names;
    for (std::size_t i = from; i < calls.size(); ++i) {
        const std::string& name = calls[i].name;
        if (name != "brk" && name != "mmap" && name != "munmap" && name != "mprotect") {
            // The process's own number differs from run to run.
            const bool ownNumber = name == "getpid" || name == "gettid";
            names.push_back(name + " = " +
                            (ownNumber ? "PID" : calls[i].resultWithoutDescription()));
        }
    }
    return names;
}

TEST(StaticBinary, SystemCallsAfterStartUpAreTheDynamicBinarys) {
    IFPEER_REQUIRE_SANDBOX();
    const std::vector<std::string> ours = callsAfterStartUp(staticBinary);
    const std::vector<std::string> theirs = callsAfterStartUp(dynamicBinary);
    EXPECT_EQ(ours, theirs);
    // The run's own calls are there: the namespace switches of the search among them.
    EXPECT_NE(std::find(ours.begin(), ours.end(), "setns = 0"), ours.end());
}

TEST(Tarball, HoldsTheStaticBinariesTheirManualsLicenceAndReadme) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string top = "ifpeer-" IFPEER_VERSION "-linux-x86_64";
    const std::string tarball = IFPEER_TARBALL;
    EXPECT_EQ(std::filesystem::path(tarball).filename(), top + ".tar.gz");

    // Every member owned by 0:0, all with one time; names as listed, modes as the tarball's.
    const Captured listing =
        capture("tar --list --verbose --numeric-owner --full-time --file " + quoted(tarball));
    ASSERT_TRUE(listing.succeeded);
    std::set<std::string> members;
    std::set<std::string> times;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, day, time, name;
        fields >> mode >> owner >> size >> day >> time >> name;
        members.insert(mode + " " + name);
        times.insert(day + " " + time);
        EXPECT_EQ(owner, "0/0") << line;
    }
    EXPECT_EQ(times.size(), 1U) << listing.out;
    EXPECT_EQ(members, (std::set<std::string>{
                           "drwxr-xr-x " + top + "/", "-rw-r--r-- " + top + "/LICENSE",
                           "-rw-r--r-- " + top + "/README", "-rwxr-xr-x " + top + "/ifpeer",
                           "-rw-r--r-- " + top + "/ifpeer.8", "-rwxr-xr-x " + top + "/ifpeer-all",
                           "-rw-r--r-- " + top + "/ifpeer-all.8", "drwxr-xr-x " + top + "/docs/",
                           "drwxr-xr-x " + top + "/docs/kubernetes/",
                           "-rw-r--r-- " + top + "/docs/kubernetes/ifpeer-daemonset.yaml"}));

    const ScratchDir scratch;
    ASSERT_TRUE(capture("tar -xzf " + quoted(tarball) + " -C " + quoted(scratch.path())).succeeded);
    const std::string dir = scratch.path() + "/" + top + "/";
    const std::string source = IFPEER_SOURCE_DIR;
    EXPECT_EQ(readFile(dir + "ifpeer.8"), readFile(source + "/man/ifpeer.8"));
    EXPECT_EQ(readFile(dir + "ifpeer-all.8"), readFile(source + "/man/ifpeer-all.8"));
    EXPECT_EQ(readFile(dir + "LICENSE"), readFile(source + "/LICENSE"));
    const std::string manifest = "docs/kubernetes/ifpeer-daemonset.yaml";
    EXPECT_EQ(readFile(dir + manifest), readFile(source + "/" + manifest));
    const std::string readme = readFile(dir + "README");
    EXPECT_TRUE(readme.starts_with("# ifpeer\n")) << readme;
    // A node's sections, and none that builds: no build command means anything on a node.
    for (const char* heading : {"\n## What it needs\n", "\n## On a node\n"}) {
        EXPECT_NE(readme.find(heading), std::string::npos) << heading;
    }
    for (const char* absent : {"\n## Build and run\n", "\n## Static binary and container image\n",
                               "cmake ", "ctest ", "build/"}) {
        EXPECT_EQ(readme.find(absent), std::string::npos) << absent << " in:\n" << readme;
    }
    // Every link of the README leads somewhere in the tarball: a file beside it, or a heading of
    // its own (as GitHub makes anchors of them: lower case, spaces as dashes).
    std::set<std::string> anchors;
    std::istringstream readmeLines(readme);
    for (std::string line; std::getline(readmeLines, line);) {
        if (line.starts_with("#")) {
            std::string anchor;
            for (const char c : line.substr(line.find(' ') + 1)) {
                if (c == ' ') {
                    anchor += '-';
                } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') {
                    anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
            }
            anchors.insert(anchor);
        }
    }
    for (std::size_t at = readme.find("]("); at != std::string::npos;
         at = readme.find("](", at + 2)) {
        const std::string target = readme.substr(at + 2, readme.find(')', at) - at - 2);
        if (target.starts_with("#")) {
            EXPECT_TRUE(anchors.contains(target.substr(1))) << "no heading for " << target;
        } else {
            EXPECT_TRUE(std::filesystem::exists(dir + target)) << "no file " << target;
        }
    }

    // The stripped binaries report as the built ones do.
    struct Program {
        std::string name;
        std::string built;
        std::vector<std::string> wrapper;
    };
    for (const Program& program : {Program{"ifpeer", staticBinary, {}},
                                   Program{"ifpeer-all", staticAllBinary, ownPidNamespace}}) {
        SCOPED_TRACE(program.name);
        const RunResult packed = runInSandbox(
            {.setup = topology, .wrapper = program.wrapper, .program = dir + program.name});
        const RunResult built =
            runInSandbox({.setup = topology, .wrapper = program.wrapper, .program = program.built});
        expectCleanRun(packed);
        EXPECT_EQ(packed.out, built.out);
        EXPECT_NE(packed.out.find("Peer in namespace: blue as vb"), std::string::npos)
            << packed.out;
        EXPECT_FALSE(
            capture("readelf -S " + quoted(dir + program.name) + " | grep -w .symtab").succeeded);
    }
}

}  // namespace
}  // namespace ifpeer::test
