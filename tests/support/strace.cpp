#include "support/strace.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include "support/hex.hpp"

namespace ifpeer::test {

namespace {

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// The first quoted string of text, decoded as strace quotes it: every byte as \xHH (-xx), or
// non-printable bytes as octal (one to three digits), the C escapes \n \t \r \v \f, and \" and \\.
// end, when given, is set past the closing quote; it stays untouched where there is no quote.
std::string unquote(std::string_view text, std::size_t* end = nullptr) {
    std::string decoded;
    std::size_t i = text.find('"');
    if (i == std::string_view::npos) {
        return decoded;
    }
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            decoded += text[i];
            continue;
        }
        const char escaped = text[++i];
        if (escaped == 'x' && i + 2 < text.size()) {
            if (const std::optional<std::byte> b = byteOfHex(text[i + 1], text[i + 2])) {
                decoded += static_cast<char>(*b);
                i += 2;
                continue;
            }
        }
        if (isOctal(escaped)) {
            unsigned value = 0;
            std::size_t digits = 0;
            for (; digits < 3 && i < text.size() && isOctal(text[i]); ++digits, ++i) {
                value = value * 8 + static_cast<unsigned>(text[i] - '0');
            }
            --i;  // the loop's own step moves past the last digit
            decoded += static_cast<char>(value);
            continue;
        }
        switch (escaped) {
            case 'n':
                decoded += '\n';
                break;
            case 't':
                decoded += '\t';
                break;
            case 'r':
                decoded += '\r';
                break;
            case 'v':
                decoded += '\v';
                break;
            case 'f':
                decoded += '\f';
                break;
            default:
                decoded += escaped;
        }
    }
    if (end != nullptr) {
        *end = i + 1;
    }
    return decoded;
}

// Adds the bytes of one row of a hex dump, " | 00000  28 00 00 00 12 00 01 03  01 00 ...  ascii":
// sixteen bytes at the most, a wider gap after the eighth.
void addDumpRow(const std::string& line, std::vector<std::byte>& data) {
    for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t at = 10 + 3 * i + (i >= 8 ? 1 : 0);
        if (at + 1 >= line.size()) {
            return;
        }
        const std::optional<std::byte> b = byteOfHex(line[at], line[at + 1]);
        if (!b) {
            return;
        }
        data.push_back(*b);
    }
}

}  // namespace

long long TracedCall::returned() const {
    return std::strtoll(result.c_str(), nullptr, 0);
}

std::string TracedCall::resultWithoutDescription() const {
    return result.substr(0, result.find(" ("));
}

long TracedCall::firstNumber() const {
    return arguments.empty() || arguments[0] < '0' || arguments[0] > '9'
               ? -1
               : std::strtol(arguments.c_str(), nullptr, 10);
}

std::string TracedCall::firstString() const {
    return unquote(arguments);
}

std::string TracedCall::afterFirstString() const {
    std::size_t end = 0;
    unquote(arguments, &end);
    return end == 0 ? arguments : arguments.substr(end);
}

std::vector<std::string> straceCommand(const std::string& file, std::vector<std::string> options) {
    std::vector<std::string> command = {"strace", "-f", "-qq", "-o", file};
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

std::vector<TracedCall> readTrace(const std::string& file) {
    std::vector<TracedCall> calls;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(" | ")) {
            if (!calls.empty()) {
                addDumpRow(line, calls.back().data);
            }
            continue;
        }
        // "1234  name(arguments) = result": -f puts the thread's id first.
        TracedCall call;
        std::size_t i = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            ++i;
        }
        if (i == 0) {
            continue;
        }
        call.thread = std::strtol(line.c_str(), nullptr, 10);
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        const std::size_t open = line.find('(', i);
        const std::size_t equals = line.rfind(" = ");
        if (open == std::string::npos || equals == std::string::npos || equals < open) {
            continue;
        }
        std::size_t close = equals;
        while (close > open && line[close] != ')') {
            --close;
        }
        call.name = line.substr(i, open - i);
        call.arguments = line.substr(open + 1, close - open - 1);
        call.result = line.substr(equals + 3);
        call.line = line;
        if (call.name == "execve" && call.result == "0") {
            calls.clear();
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace ifpeer::test
