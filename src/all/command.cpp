/*
 * Runs the ifpeer-all command: it checks the arguments, builds a view of the host's network
 * namespaces, prints the report as text or JSON, then tells on standard error what the view had to
 * leave out. The view comes first, and its tallies of skipped processes and failed binds are read
 * only after the report. Messages pass through an escaping step that keeps each on one line,
 * whatever bytes a name or error text holds. The exit status is 0 for a full result, 1 when no
 * view could be built, 2 for bad arguments and 3 for a report with gaps.
 */
#include "all/command.hpp"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

#include "all/json_run.hpp"
#include "all/peer_search.hpp"
#include "all/view.hpp"
#include "report/line.hpp"
#include "report/run.hpp"

namespace ifpeer {

namespace {

constexpr std::string_view usage = "Usage: ifpeer-all [--json | --help | --version]\n";

constexpr std::string_view help =
    "Usage: ifpeer-all [--json | --help | --version]\n"
    "\n"
    "Prints ifpeer's report of the network interfaces and veth peers, with every network\n"
    "namespace of the host named: the entries of /var/run/netns/, and one more for each other\n"
    "namespace a process is in, named after its container from the process's cgroup. The names\n"
    "live in a mount namespace of the command's own; the host is not changed. Needs root.\n"
    "\n"
    "  --json     print the same facts as one JSON document instead\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

// The length of the valid UTF-8 sequence at the start of text that is no control character
// (C1 included); 0 when there is none.
std::size_t printableSequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so text must not be empty; lineSafe's loop condition ensures
    // that.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return lead >= 0x20 && lead != 0x7f ? 1 : 0;
    }
    std::size_t length = 0;
    char32_t value = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0fU;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07U;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0U) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: e2 82 ac starts as 0x2, becomes 0x82, then 0x20ac.
        value = (value << 6U) | (byte(i) & 0x3fU);
    }
    // Leads 0xc2 and up give no overlong pair; a longer form must need its length.
    const bool shortest =
        length == 2 || (length == 3 && value >= 0x800) || (length == 4 && value >= 0x10000);
    // Refuses e0 80 80 (overlong), f4 90 80 80 (0x110000, past the last code point), surrogates,
    // and c2 85 (a C1 control).
    if (!shortest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff) ||
        (value >= 0x80 && value < 0xa0)) {
        return 0;
    }
    return length;
}

// One message on standard error, made one line.
void writeError(ReportCalls& calls, std::string_view message) {
    StandardOutput errors(calls);
    // The newline is added after escaping, since lineSafe would turn it into \x0a.
    writeAll(errors, STDERR_FILENO, "ifpeer-all: " + lineSafe(message) + "\n");
}

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string lineSafe(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    while (!text.empty()) {
        // A backslash is escaped too, as \x5c, so a literal \x0a in the input can't be mistaken
        // for an escaped newline.
        const std::size_t length = text.front() == '\\' ? 0 : printableSequence(text);
        if (length > 0) {
            safe.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        }
        // Four characters and the terminating null that snprintf writes; only the four are
        // appended.
        std::array<char, 5> escape{};
        std::snprintf(escape.data(), escape.size(), "\\x%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(text.front())));
        safe.append(escape.data(), 4);
        // Drops one byte, not the whole bad sequence, so decoding resumes at the very next byte.
        text.remove_prefix(1);
    }
    return safe;
}

int runAllCommand(SystemCalls& calls, std::span<const std::string_view> arguments) {
    // Answered before buildView, so neither option depends on the view.
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "--version")) {
        StandardOutput output(calls);
        writeOut(output, arguments[0] == "--help" ? help : "ifpeer-all " IFPEER_VERSION "\n");
        return 0;
    }
    const bool json = arguments.size() == 1 && arguments[0] == "--json";
    if (!arguments.empty() && !json) {
        StandardOutput errors(calls);
        writeAll(errors, STDERR_FILENO, usage);
        return 2;
    }
    const auto view = buildView(calls);
    if (!view) {
        writeError(calls, view.error());
        return 1;
    }
    if (json) {
        runJsonReport(calls, &*view);
    } else {
        runIdentityReport(calls);
    }
    const PassedOver& passed = view->passedOver;
    if (passed.processes > 0) {
        writeError(calls, counted(passed.processes, "process", "processes") +
                              " could not be examined: permission denied");
    }
    if (passed.binds > 0) {
        writeError(calls, counted(passed.binds, "namespace", "namespaces") +
                              " could not be bound; the first, " + view->bindFailure);
    }
    if (!view->ownersChecked) {
        writeError(calls, "the owners of the names were not checked: " + view->ownersNote);
    }
    // Any one gap gives 3, which lets a script tell a partial report from a full one.
    return passed.processes > 0 || passed.binds > 0 || !view->ownersChecked ? 3 : 0;
}

}  // namespace ifpeer
