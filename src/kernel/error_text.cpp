#include "kernel/error_text.hpp"

#include <cerrno>
#include <cstring>

namespace ifpeer {

namespace {

bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}

}  // namespace

std::string errorText(long long errorNumber) {
    // 41 and 58 are unassigned on Linux; the C library's "Unknown error" text is not used.
    constexpr long long lastDescribed = 132;
    if (errorNumber < 1 || errorNumber > lastDescribed || errorNumber == 41 || errorNumber == 58) {
        return "errno " + std::to_string(errorNumber);
    }
    if (errorNumber == ESTALE) {
        return "stale NFS file handle";
    }
    // strerrordesc_np is locale-independent and never consults message catalogues.
    const char* description = strerrordesc_np(static_cast<int>(errorNumber));
    if (description == nullptr) {
        return "errno " + std::to_string(errorNumber);
    }
    std::string text(description);
    // Lower only a capitalised word ("Operation"), not an acronym ("RFS").
    if (text.size() >= 2 && isUpper(text[0]) && isLower(text[1])) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace ifpeer
