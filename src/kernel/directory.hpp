#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/result.hpp"
#include "kernel/system_calls.hpp"

namespace ifpeer {

// The names of the records of one getdents64(2) read, in order ("." and ".." included): next()
// gives each in turn, false after the last. Only the record length is read from each header. A
// record that does not fit what was read is never sent by the kernel: the walk stops there, and
// malformed() tells so.
class DirectoryRecords {
  public:
    explicit DirectoryRecords(std::span<const std::byte> read) : read_(read) {}

    bool next(std::string_view& name) {
        constexpr std::size_t nameOffset = offsetof(dirent64, d_name);
        if (offset_ == read_.size() || malformed_) {
            return false;
        }
        const std::size_t left = read_.size() - offset_;
        std::uint16_t recordLength = 0;
        if (left >= nameOffset) {
            std::memcpy(&recordLength, read_.data() + offset_ + offsetof(dirent64, d_reclen),
                        sizeof recordLength);
        }
        if (left < nameOffset || recordLength <= nameOffset || recordLength > left) {
            malformed_ = true;
            return false;
        }
        const auto* bytes = reinterpret_cast<const char*>(read_.data() + offset_ + nameOffset);
        offset_ += recordLength;
        name = std::string_view(bytes, strnlen(bytes, recordLength - nameOffset));
        return true;
    }

    bool malformed() const { return malformed_; }

  private:
    std::span<const std::byte> read_;
    std::size_t offset_ = 0;
    bool malformed_ = false;
};

// The names in directory (without "." and ".."), each confirmed with lstat(2), sorted by raw
// bytes. Entries that vanish before their lstat are left out; any other failure fails the
// whole listing.
Result<std::vector<std::string>> listNamespaceEntries(DescriptorCalls& calls,
                                                      const std::string& directory);

}  // namespace ifpeer
