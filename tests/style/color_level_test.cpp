// The colour level decision over the environment and what descriptor 1 is.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "level_name.hpp"
#include "style/style.hpp"

namespace ifpeer {
namespace {

const char* const variables[] = {"NO_COLOR", "CLICOLOR",           "CLICOLOR_FORCE",
                                 "CI",       "GOOGLE_CLOUD_SHELL", "COLORTERM",
                                 "TERM",     "TERM_PROGRAM"};

enum class Output { terminal, pipe, closed };

// Puts a pseudo-terminal, a pipe or nothing on descriptor 1 for the life of the object.
class StandardOutputAs {
  public:
    explicit StandardOutputAs(Output output) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int replacement = -1;
        if (output == Output::terminal) {
            master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
                ADD_FAILURE() << "no pseudo-terminal";
                return;
            }
            replacement = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else if (output == Output::pipe) {
            if (pipe2(pipe_, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "no pipe";
                return;
            }
            replacement = pipe_[1];
        }
        if (replacement >= 0) {
            dup2(replacement, STDOUT_FILENO);
            if (replacement != pipe_[1]) {
                close(replacement);
            }
        } else {
            close(STDOUT_FILENO);
        }
    }
    StandardOutputAs(const StandardOutputAs&) = delete;
    StandardOutputAs& operator=(const StandardOutputAs&) = delete;
    ~StandardOutputAs() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        for (const int fd : {master_, pipe_[0], pipe_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

  private:
    int saved_ = -1;
    int master_ = -1;
    int pipe_[2] = {-1, -1};
};

// Clears the eight variables, sets the given ones, and puts everything back afterwards.
class Environment {
  public:
    explicit Environment(const std::map<std::string, std::string>& values) {
        for (const char* name : variables) {
            const char* value = std::getenv(name);
            saved_[name] = value == nullptr ? std::nullopt : std::optional<std::string>(value);
            unsetenv(name);
        }
        for (const auto& [name, value] : values) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DetectColorLevel, EnvironmentAndTerminal) {
    using enum ColorLevel;
    using enum Output;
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
    for (const auto& c : cases) {
        std::string description = c.output == terminal ? "terminal"
                                  : c.output == pipe   ? "pipe"
                                                       : "closed";
        for (const auto& [name, value] : c.environment) {
            description += " " + name + "=" + value;
        }
        ColorLevel level;
        {
            const Environment environment(c.environment);
            const StandardOutputAs output(c.output);
            RealSystemCalls calls;
            StandardOutput standardOutput(calls);
            level = detectColorLevel(calls, standardOutput);
        }
        EXPECT_EQ(levelName(level), std::string(levelName(c.expected))) << description;
    }
}

}  // namespace
}  // namespace ifpeer
