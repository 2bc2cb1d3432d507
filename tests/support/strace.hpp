#pragma once

// Traces of a run made by strace, read back call by call.

#include <cstddef>
#include <string>
#include <vector>

namespace ifpeer::test {

// One traced system call.
struct TracedCall {
    long thread = 0;
    std::string name;
    std::string arguments;        // the text between the parentheses
    std::string result;           // the text after " = ": "3", "-1 ENOENT (No such file ...)", "?"
    std::vector<std::byte> data;  // the hex dump that -e write=… puts behind a call that sent data
    std::string line;             // the call's whole line, for messages

    // The result as a number ("?" gives 0).
    long long returned() const;
    // The result without the error's description: "3", "-1 ENOENT".
    std::string resultWithoutDescription() const;
    // The leading decimal argument (a descriptor), or -1.
    long firstNumber() const;
    // The first quoted string of the arguments, decoded.
    std::string firstString() const;
    // What follows the first quoted string, e.g. ", O_RDONLY|O_CLOEXEC"; all arguments without one.
    std::string afterFirstString() const;
};

// The command put before the traced program: strace following every thread (-f) quietly (-qq),
// the trace going to file, with options such as {"-s", "256", "-e", "trace=write"}.
std::vector<std::string> straceCommand(const std::string& file, std::vector<std::string> options);

// The calls of a trace written by straceCommand, from the last successful execve on (all of them
// where execve is not traced).
std::vector<TracedCall> readTrace(const std::string& file);

}  // namespace ifpeer::test
