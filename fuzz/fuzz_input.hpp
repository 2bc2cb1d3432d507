#pragma once

// Reads a fuzzer's input from the front: fixed-width values, then length-prefixed pieces. Reads
// past the end give zeros and empty pieces, so every input is a valid one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ifpeer::fuzz {

class InputReader {
  public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const std::byte*>(data), size) {}

    template <typename T>
    T take() {
        T value{};
        const std::size_t n = std::min(sizeof(T), rest_.size());
        std::memcpy(&value, rest_.data(), n);
        rest_ = rest_.subspan(n);
        return value;
    }

    // A piece of at most limit bytes; its length comes from the input.
    std::span<const std::byte> takePiece(std::size_t limit) {
        const std::size_t n = std::min({std::size_t{take<std::uint16_t>()}, limit, rest_.size()});
        const auto piece = rest_.first(n);
        rest_ = rest_.subspan(n);
        return piece;
    }

    std::span<const std::byte> rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

  private:
    std::span<const std::byte> rest_;
};

}  // namespace ifpeer::fuzz
