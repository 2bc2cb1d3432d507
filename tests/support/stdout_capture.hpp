#pragma once

// Catches what the code under test writes to descriptor 1, one entry per write(2): a
// sequenced-packet socket keeps the boundaries of the writes.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ifpeer::test {

class StdoutWrites {
  public:
    StdoutWrites() {
        std::fflush(stdout);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            ADD_FAILURE() << "socketpair failed";
            return;
        }
        reader_ = pair[1];
        saved_ = dup(STDOUT_FILENO);
        dup2(pair[0], STDOUT_FILENO);
        close(pair[0]);
    }
    StdoutWrites(const StdoutWrites&) = delete;
    StdoutWrites& operator=(const StdoutWrites&) = delete;
    ~StdoutWrites() {
        restore();
        if (reader_ >= 0) {
            close(reader_);
        }
    }

    // Puts descriptor 1 back and gives the writes made meanwhile.
    std::vector<std::string> finish() {
        restore();
        std::vector<std::string> writes;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t n = recv(reader_, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            writes.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        close(reader_);
        reader_ = -1;
        return writes;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    int saved_ = -1;
    int reader_ = -1;
};

}  // namespace ifpeer::test
