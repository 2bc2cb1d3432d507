/*
 * Turns a text and its style into the bytes to write, framed in escape sequences that suit the
 * output. The colour level comes from the environment and the terminal answer; StandardOutput
 * keeps that answer and Renderer keeps the level, so a run holds to one decision. Palette colours
 * go out by index on terminals with 256 colours or more. At the 16-colour level the nearest basic
 * colour replaces them, found by distance in HSLuv after a conversion through linear RGB, XYZ and
 * LUV. Text of several lines is framed line by line, then padded to equal width.
 */
#include "style/style.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace ifpeer {

Styles buildStyles() {
    Styles styles;
    styles.headerStyle = {.bold = true, .faint = false, .foreground = 63};
    styles.ipStyle = {.bold = false, .faint = false, .foreground = 203};
    styles.upStyle = {.bold = false, .faint = false, .foreground = 42};
    styles.downStyle = {.bold = false, .faint = false, .foreground = 196};
    styles.addrStyle = {.bold = false, .faint = true, .foreground = std::nullopt};
    styles.infoStyle = {.bold = false, .faint = false, .foreground = 33};
    return styles;
}

namespace {

// An unset variable and an empty one look the same to callers: both give an empty view. The view
// borrows the bytes getEnvironment returned and copies nothing.
std::string_view environment(ReportCalls& calls, const char* name) {
    const char* value = calls.getEnvironment(name);
    return value == nullptr ? std::string_view{} : std::string_view{value};
}

// Changes A-Z only, so the result does not depend on the locale and other bytes pass through.
std::string lowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

// What the terminal supports, before the NO_COLOR and CLICOLOR settings are weighed. The tests run
// from the most specific to the loosest, and the first that matches decides. CI stands before
// isTerminal so that the short circuit spares the kernel request.
ColorLevel terminalLevel(ReportCalls& calls, StandardOutput& output) {
    if (!environment(calls, "CI").empty() || !output.isTerminal()) {
        return ColorLevel::colorNone;
    }
    if (environment(calls, "GOOGLE_CLOUD_SHELL") == "true") {
        return ColorLevel::colorDirect;
    }
    const std::string_view term = environment(calls, "TERM");
    const std::string colorTerm = lowerAscii(environment(calls, "COLORTERM"));
    if (colorTerm == "24bit" || colorTerm == "truecolor") {
        // screen passes 256 colours at most, unless tmux runs under that TERM.
        if (term.starts_with("screen") && environment(calls, "TERM_PROGRAM") != "tmux") {
            return ColorLevel::color256;
        }
        return ColorLevel::colorDirect;
    }
    if (colorTerm == "yes" || colorTerm == "true") {
        return ColorLevel::color256;
    }
    // These names must match in full: "alacritty" gives direct colour here, while a longer name
    // containing it falls through to the tests below.
    for (const std::string_view direct :
         {"alacritty", "contour", "rio", "wezterm", "xterm-ghostty", "xterm-kitty"}) {
        if (term == direct) {
            return ColorLevel::colorDirect;
        }
    }
    // Whole names again, so "xterm-256color" does not stop here and reaches the 256-colour test.
    if (term == "linux" || term == "xterm") {
        return ColorLevel::color16;
    }
    // Must come before the search for "color", which "256color" also contains and which would
    // lower the level to 16 colours.
    if (term.find("256color") != std::string_view::npos) {
        return ColorLevel::color256;
    }
    if (term.find("color") != std::string_view::npos ||
        term.find("ansi") != std::string_view::npos) {
        return ColorLevel::color16;
    }
    return ColorLevel::colorNone;
}

// --- HSLuv, for the 16-colour replacement of palette colours ---

struct Rgb {
    double r, g, b;  // 0-1
};

struct Hsl {
    double h, s, l;  // hue 0-360, saturation and lightness 0-1
};

// Expects an index of 0-255 and splits it into three ranges: 0-15 from the table, 16-231 from a
// 6x6x6 cube, 232-255 from a grey ramp.
Rgb paletteColor(int index) {
    static constexpr std::array<std::array<int, 3>, 16> basic = {{
        {0x00, 0x00, 0x00},
        {0x80, 0x00, 0x00},
        {0x00, 0x80, 0x00},
        {0x80, 0x80, 0x00},
        {0x00, 0x00, 0x80},
        {0x80, 0x00, 0x80},
        {0x00, 0x80, 0x80},
        {0xc0, 0xc0, 0xc0},
        {0x80, 0x80, 0x80},
        {0xff, 0x00, 0x00},
        {0x00, 0xff, 0x00},
        {0xff, 0xff, 0x00},
        {0x00, 0x00, 0xff},
        {0xff, 0x00, 0xff},
        {0x00, 0xff, 0xff},
        {0xff, 0xff, 0xff},
    }};
    static constexpr std::array<int, 6> cubeStep = {0, 95, 135, 175, 215, 255};
    std::array<int, 3> channels{};
    if (index < 16) {
        channels = basic[static_cast<std::size_t>(index)];
    } else if (index < 232) {
        // The offset is read as three base-6 digits: red, green, blue. Index 63 gives 47, digits
        // 1, 1, 5, so the channels are 95, 95, 255.
        const int cube = index - 16;
        channels = {cubeStep[static_cast<std::size_t>(cube / 36)],
                    cubeStep[static_cast<std::size_t>(cube / 6 % 6)],
                    cubeStep[static_cast<std::size_t>(cube % 6)]};
    } else {
        // Steps of 10 from 8 at index 232 to 238 at index 255.
        const int grey = 8 + 10 * (index - 232);
        channels = {grey, grey, grey};
    }
    return {channels[0] / 255.0, channels[1] / 255.0, channels[2] / 255.0};
}

// Undoes the sRGB transfer curve: a straight line near black, a power curve above. The XYZ matrix
// in toHsluv holds only for linear values.
double linearize(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// XYZ of the D65 white that sRGB uses, scaled so that Y is 1.
constexpr std::array<double, 3> whiteReference = {0.95045592705167, 1.0, 1.089057750759878};
constexpr double kappa = 903.2962962962963;        // (29/3)^3
constexpr double epsilon = 0.0088564516790356308;  // (6/29)^3

// Linear sRGB from CIE XYZ, used for the chroma bounds of a lightness.
constexpr std::array<std::array<double, 3>, 3> xyzToRgb = {{
    {3.2409699419045214, -1.5373831775700935, -0.49861076029300328},
    {-0.96924363628087983, 1.8759675015077207, 0.041555057407175613},
    {0.055630079696993609, -0.20397695888897657, 1.0569715142428786},
}};

// The u', v' coordinates of CIELUV. Black has X, Y and Z all zero, and the early return keeps it
// from dividing zero by zero.
std::array<double, 2> chromaticity(double x, double y, double z) {
    const double denominator = x + 15.0 * y + 3.0 * z;
    if (denominator == 0.0) {
        return {0.0, 0.0};
    }
    return {4.0 * x / denominator, 9.0 * y / denominator};
}

// The largest chroma (0-100 scale) inside sRGB for lightness l (0-100) and hue h (degrees).
double maxChroma(double l, double h) {
    // At a fixed lightness, each RGB channel reaching 0 or 1 draws a straight line in the chroma
    // plane, six lines in all. The result is the distance from the grey point, along the hue's
    // direction, to the first line met.
    const double hueRadians = h / 360.0 * 2.0 * std::numbers::pi;
    // 1560896 is 116 cubed, so sub1 is ((l + 16) / 116) cubed. It inverts the lightness formula to
    // get relative luminance; the other branch of sub2 inverts its linear part near black.
    const double sub1 = std::pow(l + 16.0, 3.0) / 1560896.0;
    const double sub2 = sub1 > epsilon ? sub1 : l / kappa;
    double smallest = std::numeric_limits<double>::max();
    for (const auto& m : xyzToRgb) {
        // t is the channel value that bounds the gamut: 0 for the lower limit, 1 for the upper.
        for (int t = 0; t < 2; ++t) {
            const double top1 = (284517.0 * m[0] - 94839.0 * m[2]) * sub2;
            const double top2 =
                (838422.0 * m[2] + 769860.0 * m[1] + 731718.0 * m[0]) * l * sub2 - 769860.0 * t * l;
            const double bottom = (632260.0 * m[2] - 126452.0 * m[1]) * sub2 + 126452.0 * t;
            const double slope = top1 / bottom;
            const double intercept = top2 / bottom;
            const double length = intercept / (std::sin(hueRadians) - slope * std::cos(hueRadians));
            // A negative length means the line lies behind the ray, in the opposite hue, and does
            // not bound this one.
            if (length > 0.0 && length < smallest) {
                smallest = length;
            }
        }
    }
    return smallest;
}

Hsl toHsluv(Rgb color) {
    const double r = linearize(color.r);
    const double g = linearize(color.g);
    const double b = linearize(color.b);
    const double x = 0.41239079926595948 * r + 0.35758433938387796 * g + 0.18048078840183429 * b;
    const double y = 0.21263900587151036 * r + 0.71516867876775593 * g + 0.072192315360733715 * b;
    const double z = 0.019330818715591851 * r + 0.11919477979462599 * g + 0.95053215224966058 * b;

    // CIELUV with lightness on the 0-1 scale.
    const double relativeY = y / whiteReference[1];
    // Lightness is linear in luminance up to epsilon and follows a cube root above it. The
    // branches meet: at (6/29)^3 both give 0.08.
    const double lightness =
        relativeY <= epsilon ? relativeY * kappa / 100.0 : 1.16 * std::cbrt(relativeY) - 0.16;
    const auto [uPrime, vPrime] = chromaticity(x, y, z);
    const auto [uWhite, vWhite] =
        chromaticity(whiteReference[0], whiteReference[1], whiteReference[2]);
    const double u = 13.0 * lightness * (uPrime - uWhite);
    const double v = 13.0 * lightness * (vPrime - vWhite);

    // LCh; the hue of a near-grey is taken as 0 to avoid noise from atan2.
    double hue = 0.0;
    if (std::abs(v - u) > 0.0001 && std::abs(u) > 0.0001) {
        // atan2 gives -180 to 180 degrees; adding 360 and taking the remainder moves that to
        // 0-360, so -90 becomes 270.
        hue = std::fmod(std::atan2(v, u) * 180.0 / std::numbers::pi + 360.0, 360.0);
    }
    const double chroma = std::sqrt(u * u + v * v);

    const double l100 = lightness * 100.0;
    const double c100 = chroma * 100.0;
    double saturation = 0.0;
    // At black and white the gamut shrinks to a point, and the division by maxChroma would have no
    // usable divisor. Saturation stays 0 there.
    if (l100 <= 99.9999999 && l100 >= 0.00000001) {
        saturation = c100 / maxChroma(l100, hue);
    }
    // Rounding can carry a colour on the gamut's edge slightly past 1, hence the clamps.
    return {hue, std::clamp(saturation, 0.0, 1.0), std::clamp(l100 / 100.0, 0.0, 1.0)};
}

// Hue is divided by 100 to bring degrees near the scale of the other two terms: 100 degrees apart
// weighs as much as the whole saturation range.
double hsluvDistance(const Hsl& a, const Hsl& b) {
    const double dh = (a.h - b.h) / 100.0;
    const double ds = a.s - b.s;
    const double dl = a.l - b.l;
    return std::sqrt(dh * dh + ds * ds + dl * dl);
}

// Colours 0-7 map to 30-37 and the bright ones, 8-15, to 90-97; 9 gives 91.
std::string basicCode(int basic) {
    return std::to_string(basic < 8 ? 30 + basic : 90 + (basic - 8));
}

// Basic colours keep their short code at each level; only indexes from 16 up depend on what the
// terminal can show.
std::string foregroundParameter(int index, ColorLevel level) {
    if (index < 16) {
        return basicCode(index);
    }
    if (level == ColorLevel::color16) {
        return basicCode(nearestBasicColor(index));
    }
    // 24-bit terminals get the 256-colour selection too.
    return "38;5;" + std::to_string(index);
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, or the loop could match without advancing through the original
// text.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Display width of a line: escape sequences count nothing, every other character one column.
std::size_t displayWidth(std::string_view line) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
            // Skips the escape byte and the bracket, then runs to the final byte, which the loop's
            // own increment passes. "\x1b[1m" thus adds no width.
            i += 2;
            while (i < line.size() && (line[i] < 0x40 || line[i] > 0x7e)) {  // to the final byte
                ++i;
            }
            continue;
        }
        if ((c & 0xc0) != 0x80) {  // count code points, not UTF-8 continuation bytes
            ++width;
        }
    }
    return width;
}

// Pads each line with spaces to the width of the widest: "ab\nabcd" becomes "ab  \nabcd". The
// views point into text, which outlives them here.
std::string evenOutLines(const std::string& text) {
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    for (std::size_t at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
        lines.push_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    // The piece after the last line feed counts as a line even when empty, so a trailing line feed
    // yields a last line made of padding.
    lines.push_back(rest);
    if (lines.size() < 2) {
        return text;
    }
    std::size_t widest = 0;
    for (const auto line : lines) {
        widest = std::max(widest, displayWidth(line));
    }
    std::string result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            result += '\n';
        }
        result += lines[i];
        result.append(widest - displayWidth(lines[i]), ' ');
    }
    return result;
}

}  // namespace

// A failed request, whatever its reason, counts as not a terminal. The optional tells "not asked
// yet" from "no", so a negative answer is kept too.
bool StandardOutput::isTerminal() {
    if (!isTerminal_) {
        termios attributes{};
        isTerminal_ = calls_.terminalAttributes(STDOUT_FILENO, &attributes) == 0;
    }
    return *isTerminal_;
}

// NO_COLOR is tested before the forced flag matters, so it wins over CLICOLOR_FORCE. A forced run
// does override CLICOLOR=0, and a CLICOLOR_FORCE of "0" counts as not forced.
ColorLevel detectColorLevel(ReportCalls& calls, StandardOutput& output) {
    const std::string_view force = environment(calls, "CLICOLOR_FORCE");
    const bool forced = !force.empty() && force != "0";
    if (!environment(calls, "NO_COLOR").empty()) {
        return ColorLevel::colorNone;
    }
    if (environment(calls, "CLICOLOR") == "0" && !forced) {
        return ColorLevel::colorNone;
    }
    const ColorLevel level = terminalLevel(calls, output);
    // Forcing only lifts "none" to 16 colours; a richer detected level stands. With CI set and
    // colour forced, the result is therefore color16.
    if (level == ColorLevel::colorNone && forced) {
        return ColorLevel::color16;
    }
    return level;
}

ColorLevel Renderer::level() {
    // Decided once, safely even if two first calls met.
    std::call_once(decided_, [this] { level_ = detectColorLevel(calls_, output_); });
    return level_;
}

// Compares the target with all 16 basic colours; the strict comparison gives a tie to the lower
// index. Index 196 is 255, 0, 0, the same as basic colour 9, so its distance is 0 and 9 is
// returned.
int nearestBasicColor(int index) {
    const Hsl target = toHsluv(paletteColor(index));
    int nearest = 0;
    double smallest = std::numeric_limits<double>::max();
    for (int basic = 0; basic < 16; ++basic) {
        const double distance = hsluvDistance(target, toHsluv(paletteColor(basic)));
        if (distance < smallest) {
            smallest = distance;
            nearest = basic;
        }
    }
    return nearest;
}

std::string renderStyledAt(const TextStyle& style, std::string_view text, ColorLevel level) {
    // What nearly every piece is: nothing to frame, and no tab or line feed to rework. The text
    // is then its own rendering (a "\r\n" needs a line feed too).
    const bool unstyled = !style.bold && !style.faint && !style.foreground;
    if ((unstyled || level == ColorLevel::colorNone) &&
        std::none_of(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; })) {
        return std::string(text);
    }
    // Tabs become four spaces even in unstyled text, before any width is measured, since
    // displayWidth counts a tab as one column.
    std::string plain = replaceAll(std::string(text), "\t", "    ");
    if (unstyled) {
        return plain;
    }
    // Without this a carriage return would stay inside the framed part of a line and count as a
    // column in the padding.
    plain = replaceAll(std::move(plain), "\r\n", "\n");

    std::string parameters;
    // Joins the parameters with semicolons: bold with colour 63 gives "1;38;5;63" on a 256-colour
    // terminal.
    const auto add = [&parameters](std::string_view parameter) {
        if (!parameters.empty()) {
            parameters += ';';
        }
        parameters += parameter;
    };
    if (style.bold) {
        add("1");
    }
    if (style.faint) {
        add("2");
    }
    if (style.foreground) {
        add(foregroundParameter(*style.foreground, level));
    }

    std::string rendered;
    if (level == ColorLevel::colorNone) {
        rendered = std::move(plain);
    } else {
        rendered.reserve(plain.size() + parameters.size() + 8);
        std::string_view rest = plain;
        // Each line gets its own start and reset sequence, so no attribute is open across a line
        // feed. An empty text still passes once and yields an empty frame.
        for (;;) {
            const std::size_t end = rest.find('\n');
            rendered.append("\x1b[").append(parameters).append("m");
            rendered.append(rest.substr(0, end)).append("\x1b[0m");
            if (end == std::string_view::npos) {
                break;
            }
            rendered += '\n';
            rest.remove_prefix(end + 1);
        }
    }
    // Several lines are evened out at each level, colorNone included. The padding comes after the
    // reset sequence, so those spaces carry no style.
    if (rendered.find('\n') == std::string::npos) {
        return rendered;
    }
    return evenOutLines(rendered);
}

std::string Renderer::renderStyled(const TextStyle& style, std::string_view text) {
    return renderStyledAt(style, text, level());
}

}  // namespace ifpeer
