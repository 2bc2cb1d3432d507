/*
 * Turns a colour level into the spelling of its enumerator, so that failed comparisons print words
 * instead of numbers.
 */
#pragma once

#include "style/style.hpp"

namespace ifpeer {

// A readable name for failure messages.
inline const char* levelName(ColorLevel level) {
    switch (level) {
        case ColorLevel::colorDirect:
            return "colorDirect";
        case ColorLevel::color256:
            return "color256";
        case ColorLevel::color16:
            return "color16";
        case ColorLevel::colorNone:
            return "colorNone";
    }
    // Reached only by a value outside the four enumerators.
    return "?";
}

}  // namespace ifpeer
