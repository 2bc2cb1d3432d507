#pragma once

#include <expected>
#include <string>

namespace ifpeer {

// Every operation that can fail gives its value or one error text; the report prints the text.
template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> failure(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace ifpeer
