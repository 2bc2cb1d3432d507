#include "all/command.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "all/peer_search.hpp"
#include "all/view.hpp"
#include "report/line.hpp"
#include "report/run.hpp"

namespace ifpeer {

namespace {

constexpr std::string_view usage = "Usage: ifpeer-all [--help | --version]\n";

constexpr std::string_view help =
    "Usage: ifpeer-all [--help | --version]\n"
    "\n"
    "Prints ifpeer's report of the network interfaces and veth peers, with every network\n"
    "namespace of the host named: the entries of /var/run/netns/, and one more for each other\n"
    "namespace a process is in, named after its container from the process's cgroup. The names\n"
    "live in a mount namespace of the command's own; the host is not changed. Needs root.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

// One write to standard error, finishing a short one; errors are ignored, as the report's are.
void writeError(SystemCalls& calls, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = calls.writeFd(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

int runAllCommand(SystemCalls& calls, std::span<const std::string_view> arguments) {
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "--version")) {
        StandardOutput output(calls);
        writeOut(output, arguments[0] == "--help" ? help : "ifpeer-all " IFPEER_VERSION "\n");
        return 0;
    }
    if (!arguments.empty()) {
        writeError(calls, usage);
        return 2;
    }
    if (const auto built = buildView(calls); !built) {
        writeError(calls, "ifpeer-all: " + built.error() + "\n");
        return 1;
    }
    runIdentityReport(calls);
    return 0;
}

}  // namespace ifpeer
