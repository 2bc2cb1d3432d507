// Names that hold terminal controls in whole runs on the fake kernel: escaped on a terminal only,
// whatever the colour settings, and the terminal asked at most once a run, when the colour level
// or the first such name needs the answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/names_report.hpp"
#include "whole_run.hpp"

namespace ifpeer::test {
namespace {

// The topology of names_report.hpp.
void escapingWorld(FakeKernel& kernel) {
    const auto bridge = [](std::int32_t index, const Name& name, bool up = false) {
        return bridgeLink(index, name.raw, up, mac(static_cast<unsigned char>(index)));
    };
    kernel.start.links = {loopback(false),    vethLink(2, clearScreen.raw, 7, false, mac(2)),
                          bridge(3, utf8Csi), bridge(4, del, true),
                          bridge(5, notUtf8), bridge(6, plain)};
    kernel.start.addresses = {inet(2, ipv4(192, 0, 2, 1), 24)};
    kernel.namespaces[title.raw] = {
        .links = {loopback(false), vethLink(7, eightBitCsi.raw, 2),
                  bridgeLink(8, eraseAbove.raw, true), bridgeLink(9, truncated.raw),
                  bridgeLink(10, plain.raw)},
        .addresses = {inet(7, ipv4(198, 51, 100, 7), 24), inet(8, ipv4(203, 0, 113, 9), 24)}};
}

// Names that need no escaping: a veth whose peer has a name in UTF-8.
void ordinaryWorld(FakeKernel& kernel) {
    kernel.start.links = {loopback(false), vethLink(2, "v0", 3)};
    kernel.namespaces["plain"] = {.links = {vethLink(3, "caf\xc3\xa9", 2)}};
}

struct Settings {
    const char* what;
    bool terminal;
    std::map<std::string, std::string> environment;
    const Palette& palette;
    bool colourAsks;  // the colour level needs the terminal's answer
};

std::ostream& operator<<(std::ostream& out, const Settings& s) {
    return out << s.what;
}

const std::vector<Settings> settings = {
    {"Pipe", false, {}, noColor, true},
    {"Pipe256", false, {{"TERM", "xterm-256color"}}, noColor, true},
    // Forced colour in a pipe: coloured, but the names still byte for byte.
    {"PipeForced", false, {{"CLICOLOR_FORCE", "1"}}, basic16, true},
    {"PipeNoColor", false, {{"NO_COLOR", "1"}}, noColor, false},
    {"PipeCi", false, {{"CI", "true"}}, noColor, false},
    {"Terminal", true, {}, noColor, true},
    {"Terminal256", true, {{"TERM", "xterm-256color"}}, palette256, true},
    {"TerminalForced", true, {{"CLICOLOR_FORCE", "1"}}, basic16, true},
    {"TerminalNoColor", true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, noColor, false},
    {"TerminalCi", true, {{"TERM", "xterm-256color"}, {"CI", "true"}}, noColor, false},
    {"TerminalClicolorOff", true, {{"TERM", "xterm-256color"}, {"CLICOLOR", "0"}}, noColor, false},
    {"TerminalDumb", true, {{"TERM", "dumb"}}, noColor, true},
};

// What the run printed before it asked whether standard output is a terminal; nullopt when it
// never asked.
std::optional<std::string> printedBeforeAsking(const FakeKernel& kernel) {
    std::string printed;
    std::size_t write = 0;
    for (const std::string& entry : kernel.log()) {
        if (entry.starts_with("tcgets ")) {
            return printed;
        }
        if (entry.starts_with("write ")) {
            printed += kernel.writes()[write++];
        }
    }
    return std::nullopt;
}

class NameEscaping : public testing::TestWithParam<Settings> {};

// Only the descriptor decides whether names are escaped, never the colour settings. The colour
// level asks before the first line; without it, the first name that needs escaping asks, after
// the block of lo.
TEST_P(NameEscaping, OnATerminalOnlyAskedOnce) {
    const Settings& s = GetParam();
    FakeKernel kernel;
    escapingWorld(kernel);
    kernel.terminal = s.terminal;
    kernel.environment = s.environment;
    EXPECT_EQ(runWhole(kernel), expectedReport(s.palette, s.terminal));
    EXPECT_EQ(kernel.count(Call::terminalAttributes), 1U);
    EXPECT_EQ(printedBeforeAsking(kernel),
              s.colourAsks ? ""
                           : paint(s.palette.header, "lo") + " " + paint(s.palette.addr, " ") +
                                 paint(s.palette.addr, " 65536") + " " +
                                 paint(s.palette.down, "DOWN") + "\n\n");
}

// Names that need no escaping never ask: only the colour level does.
TEST_P(NameEscaping, OrdinaryNamesLeaveTheQuestionToTheColour) {
    const Settings& s = GetParam();
    FakeKernel kernel;
    ordinaryWorld(kernel);
    kernel.terminal = s.terminal;
    kernel.environment = s.environment;
    runWhole(kernel);
    EXPECT_EQ(kernel.count(Call::terminalAttributes), s.colourAsks ? 1U : 0U);
    EXPECT_EQ(printedBeforeAsking(kernel),
              s.colourAsks ? std::optional<std::string>("") : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Whole, NameEscaping, testing::ValuesIn(settings),
                         [](const testing::TestParamInfo<Settings>& param) {
                             return std::string(param.param.what);
                         });

}  // namespace
}  // namespace ifpeer::test
