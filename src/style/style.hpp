#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Decides the level from the environment and whether descriptor 1 is a terminal.
ColorLevel detectColorLevel();

// The level of this run: decided once, on first use, then fixed.
ColorLevel runColorLevel();

// The basic colour 0-15 nearest to palette colour index (16-255) in the HSLuv space.
int nearestBasicColor(int index);

// The bytes to write for text in style at the run's colour level.
std::string renderStyled(const TextStyle& style, std::string_view text);

// The same at a given level.
std::string renderStyledAt(const TextStyle& style, std::string_view text, ColorLevel level);

}  // namespace ifpeer
