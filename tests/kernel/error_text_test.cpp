/*
 * Checks errorText from two sides. One table pins literal texts, including the "errno N" form for
 * numbers without a description, such as 41, negative numbers and numbers too large for an int. A
 * loop over 1 to 132 then compares the rest with strerror, leaving out the three numbers whose
 * text must come from the table.
 */
#include "kernel/error_text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace ifpeer {
namespace {

TEST(ErrorText, FixedTexts) {
    const struct {
        // Wider than int so that 2147483648, one past the largest int, arrives unchanged instead
        // of wrapping to a negative number.
        long long number;
        const char* text;
    } cases[] = {
        {1, "operation not permitted"},
        {2, "no such file or directory"},
        {11, "resource temporarily unavailable"},
        {13, "permission denied"},
        {22, "invalid argument"},
        {24, "too many open files"},
        {73, "RFS specific error"},
        {97, "address family not supported by protocol"},
        {105, "no buffer space available"},
        {116, "stale NFS file handle"},
        {0, "errno 0"},
        {41, "errno 41"},
        {58, "errno 58"},
        {133, "errno 133"},
        {4096, "errno 4096"},
        {-5, "errno -5"},
        {2147483648LL, "errno 2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorText(c.number), c.text) << "errno " << c.number;
    }
}

// Every described number follows this machine's C library, with only a capitalised first word
// lowered.
TEST(ErrorText, FollowsTheCLibraryForEveryDescribedNumber) {
    for (int n = 1; n <= 132; ++n) {
        if (n == 41 || n == 58 || n == 116) {
            continue;
        }
        std::string expected = std::strerror(n);  // the C locale: no setlocale here
        // Only a capital followed by a small letter is lowered: "Permission denied" becomes
        // "permission denied", while "RFS specific error" keeps its R.
        if (std::isupper(static_cast<unsigned char>(expected[0])) &&
            std::islower(static_cast<unsigned char>(expected[1]))) {
            expected[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[0])));
        }
        EXPECT_EQ(errorText(n), expected) << "errno " << n;
        EXPECT_EQ(errorText(n).find("Unknown"), std::string::npos) << "errno " << n;
    }
}

}  // namespace
}  // namespace ifpeer
