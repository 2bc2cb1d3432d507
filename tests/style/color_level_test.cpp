// The colour level decision over the environment and what descriptor 1 is, both the fake
// kernel's.

#include <cerrno>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "level_name.hpp"
#include "style/style.hpp"
#include "support/fake_kernel.hpp"

namespace ifpeer {
namespace {

// Each test row picks one of these; only terminal sets the fake kernel's terminal flag, and only
// closed sets outputClosed, so pipe is an open descriptor that is no terminal.
enum class Output { terminal, pipe, closed };

// The rows fix an order of precedence. A non-empty NO_COLOR beats CLICOLOR_FORCE, and a
// CLICOLOR_FORCE that is neither empty nor "0" beats CLICOLOR=0. Forcing sets a floor rather than
// a level: on a terminal, TERM=xterm-256color still gives color256 and TERM=dumb rises to color16,
// while on a pipe TERM is not consulted and the answer stays color16.
TEST(DetectColorLevel, EnvironmentAndTerminal) {
    using enum ColorLevel;
    using enum Output;
    // The environment of a row is complete: a variable left out is unset, which matters because
    // unset, empty and "0" are separate cases. CI="0" still counts as CI, for example, while CI=""
    // does not.
    const struct {
        Output output;
        std::map<std::string, std::string> environment;
        ColorLevel expected;
    } cases[] = {
        // Not a terminal.
        {pipe, {}, colorNone},
        {pipe, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, colorNone},
        {pipe, {{"GOOGLE_CLOUD_SHELL", "true"}}, colorNone},
        {closed, {{"TERM", "xterm-256color"}}, colorNone},
        {pipe, {{"CLICOLOR_FORCE", "1"}}, color16},
        {pipe, {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}}, color16},
        {closed, {{"CLICOLOR_FORCE", "yes"}}, color16},
        {pipe, {{"CLICOLOR_FORCE", "0"}}, colorNone},
        {pipe, {{"CLICOLOR_FORCE", ""}}, colorNone},
        // Switched off.
        {terminal, {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}}, colorNone},
        {terminal,
         {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}},
         colorNone},
        {terminal, {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}}, color256},
        {terminal, {{"CLICOLOR", "0"}, {"TERM", "xterm-256color"}}, colorNone},
        {terminal,
         {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}},
         color256},
        {terminal, {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "dumb"}}, color16},
        {terminal, {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "0"}, {"TERM", "xterm"}}, colorNone},
        {terminal, {{"CLICOLOR", "1"}, {"TERM", "xterm-256color"}}, color256},
        {terminal, {{"CLICOLOR", "00"}, {"TERM", "xterm"}}, color16},
        // CI makes descriptor 1 count as no terminal.
        {terminal, {{"CI", "true"}, {"TERM", "xterm-256color"}}, colorNone},
        {terminal, {{"CI", "0"}, {"TERM", "xterm-256color"}}, colorNone},
        {terminal, {{"CI", "true"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}}, color16},
        {terminal, {{"CI", ""}, {"TERM", "xterm-256color"}}, color256},
        // The terminal's level.
        {terminal, {{"GOOGLE_CLOUD_SHELL", "true"}, {"TERM", "dumb"}}, colorDirect},
        {terminal, {{"GOOGLE_CLOUD_SHELL", "TRUE"}, {"TERM", "dumb"}}, colorNone},
        {terminal, {{"COLORTERM", "truecolor"}, {"TERM", "xterm"}}, colorDirect},
        {terminal, {{"COLORTERM", "TrueColor"}, {"TERM", "xterm"}}, colorDirect},
        {terminal, {{"COLORTERM", "24BIT"}}, colorDirect},
        {terminal, {{"COLORTERM", "truecolor"}, {"TERM", "screen-256color"}}, color256},
        {terminal, {{"COLORTERM", "truecolor"}, {"TERM", "screen"}}, color256},
        {terminal,
         {{"COLORTERM", "truecolor"}, {"TERM", "screen-256color"}, {"TERM_PROGRAM", "tmux"}},
         colorDirect},
        {terminal,
         {{"COLORTERM", "truecolor"}, {"TERM", "screen-256color"}, {"TERM_PROGRAM", "Tmux"}},
         color256},
        {terminal, {{"COLORTERM", "truecolor"}, {"TERM", "xscreen"}}, colorDirect},
        {terminal, {{"COLORTERM", "yes"}, {"TERM", "dumb"}}, color256},
        {terminal, {{"COLORTERM", "TRUE"}}, color256},
        {terminal, {{"COLORTERM", "1"}, {"TERM", "xterm"}}, color16},
        {terminal, {{"TERM", "alacritty"}}, colorDirect},
        {terminal, {{"TERM", "contour"}}, colorDirect},
        {terminal, {{"TERM", "rio"}}, colorDirect},
        {terminal, {{"TERM", "wezterm"}}, colorDirect},
        {terminal, {{"TERM", "xterm-ghostty"}}, colorDirect},
        {terminal, {{"TERM", "xterm-kitty"}}, colorDirect},
        {terminal, {{"TERM", "xterm-kitty2"}}, colorNone},
        {terminal, {{"TERM", "linux"}}, color16},
        {terminal, {{"TERM", "xterm"}}, color16},
        {terminal, {{"TERM", "xterm-256color"}}, color256},
        {terminal, {{"TERM", "rxvt-unicode-256color"}}, color256},
        {terminal, {{"TERM", "xterm-color"}}, color16},
        {terminal, {{"TERM", "ansi"}}, color16},
        {terminal, {{"TERM", "pcansi"}}, color16},
        {terminal, {}, colorNone},
        {terminal, {{"TERM", ""}}, colorNone},
        {terminal, {{"TERM", "dumb"}}, colorNone},
        {terminal, {{"TERM", "vt100"}}, colorNone},
        {terminal, {{"TERM", "XTERM"}}, colorNone},
        {terminal, {{"TERM", "Linux"}}, colorNone},
        {terminal, {{"TERM", "XTERM-256COLOR"}}, colorNone},
        {terminal, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "1"}}, color16},
    };
    // Expectations rather than assertions are used in the loop, so one failing row does not hide
    // the results of the rows after it.
    for (const auto& c : cases) {
        std::string description = c.output == terminal ? "terminal"
                                  : c.output == pipe   ? "pipe"
                                                       : "closed";
        // The rows carry no name or index, so output kind and variables together are what
        // identifies a failing one, for example "pipe CLICOLOR_FORCE=1". The map yields the
        // variables in sorted order, not in the order the row wrote them.
        for (const auto& [name, value] : c.environment) {
            description += " " + name + "=" + value;
        }
        // A new kernel for each row starts the call count afresh and keeps variables of an earlier
        // row from leaking into this one.
        test::FakeKernel kernel;
        kernel.environment = c.environment;
        kernel.terminal = c.output == terminal;
        kernel.outputClosed = c.output == closed;
        // This must come after the kernel's fields are set, so that whatever it asks about
        // descriptor 1 is answered for this row.
        StandardOutput standardOutput(kernel);
        const ColorLevel level = detectColorLevel(kernel, standardOutput);
        // A non-empty CI answers without asking; otherwise descriptor 1 is asked at most once.
        const auto ci = c.environment.find("CI");
        // The same reading of CI that the rows expect: present and not empty, whatever the value
        // says.
        const bool ciSet = ci != c.environment.end() && !ci->second.empty();
        // This is an upper bound, so rows settled by the environment alone may ask zero times. A
        // second query within one decision fails the row even when the level is right.
        EXPECT_LE(kernel.count(test::Call::terminalAttributes), ciSet ? 0U : 1U) << description;
        // Names are compared so that a failure prints words. The std::string on one side makes
        // this a comparison of text; two const char* would be compared as pointers.
        EXPECT_EQ(levelName(level), std::string(levelName(c.expected))) << description;
    }
}

}  // namespace
}  // namespace ifpeer
