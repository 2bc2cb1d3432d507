#pragma once

#include <utility>

#include "kernel/system_calls.hpp"

namespace ifpeer {

// An open descriptor and the calls that close it: closed when its owner goes, moved but never
// copied, so each descriptor is closed once on every path. An empty one holds -1.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    FileDescriptor(DescriptorCalls& calls, int fd) : calls_(&calls), fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept
        : calls_(other.calls_), fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            calls_ = other.calls_;
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it: the caller owns it now.
    int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor now, if one is held; a failed close releases it all the same, as
    // Linux does, so the result only tells.
    int reset() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 && calls_ != nullptr ? calls_->closeFd(fd) : 0;
    }

  private:
    DescriptorCalls* calls_ = nullptr;
    int fd_ = -1;
};

}  // namespace ifpeer
