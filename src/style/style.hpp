#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/system_calls.hpp"

namespace ifpeer {

// Terminal text attributes of one styled piece; an attribute never set takes no part.
struct TextStyle {
    bool bold = false;
    bool faint = false;
    std::optional<std::uint8_t> foreground;  // 256-colour palette index
};

// The report's six styles, built once at start-up and read-only afterwards.
struct Styles {
    TextStyle headerStyle;  // interface names
    TextStyle ipStyle;      // IPv4 address/prefix texts
    TextStyle upStyle;      // "UP"
    TextStyle downStyle;    // "DOWN"
    TextStyle addrStyle;    // the hardware-address and MTU pieces of a link line
    TextStyle infoStyle;    // the veth notes
};

Styles buildStyles();

// How much colour standard output can show, richest first.
enum class ColorLevel { colorDirect, color256, color16, colorNone };

// Standard output, descriptor 1, as the run knows it.
//
// Whether it is a terminal: whether descriptor 1 answers the terminal-attributes request
// (TCGETS). The run asks at most once, when the colour level or the first name that needs
// escaping wants to know, whichever comes first; the answer serves both.
//
// Whether a write that finds it full still waits for room: yes, until one write has waited its
// whole time limit in vain; the writes after that are still made, but wait no more.
class StandardOutput {
  public:
    explicit StandardOutput(ReportCalls& calls) : calls_(calls) {}

    ReportCalls& calls() { return calls_; }
    bool isTerminal();
    bool waitsForRoom() const { return waitsForRoom_; }
    void stopWaiting() { waitsForRoom_ = false; }

  private:
    ReportCalls& calls_;
    std::optional<bool> isTerminal_;
    bool waitsForRoom_ = true;
};

// Decides the level from the environment and whether standard output is a terminal; the variable
// CI alone says it is none, without asking.
ColorLevel detectColorLevel(ReportCalls& calls, StandardOutput& output);

// The basic colour 0-15 nearest to palette colour index (16-255) in the HSLuv space.
int nearestBasicColor(int index);

// The bytes to write for text in style at a given level.
std::string renderStyledAt(const TextStyle& style, std::string_view text, ColorLevel level);

// The rendering context of a run, bound to its standard output: the colour level is decided on
// the first piece rendered and then stays fixed for the rest of the run.
class Renderer {
  public:
    Renderer(ReportCalls& calls, StandardOutput& output) : calls_(calls), output_(output) {}

    ColorLevel level();

    // The bytes to write for text in style at the run's colour level.
    std::string renderStyled(const TextStyle& style, std::string_view text);

  private:
    ReportCalls& calls_;
    StandardOutput& output_;
    std::once_flag decided_;
    ColorLevel level_ = ColorLevel::colorNone;
};

}  // namespace ifpeer
