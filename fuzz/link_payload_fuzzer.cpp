// Parses arbitrary bytes as the payload of one RTM_NEWLINK reply.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel/links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's length, so that AddressSanitizer sees any read past it.
    const std::vector<std::byte> payload(reinterpret_cast<const std::byte*>(data),
                                         reinterpret_cast<const std::byte*>(data) + size);
    const auto link = ifpeer::parseLinkPayload(payload);
    if (!link) {
        return 0;
    }
    // Every field comes out of the payload: nothing can be longer than it.
    if (link->name.size() + link->hardwareAddress.size() + link->kind.size() > size) {
        std::abort();
    }
    if (!link->hardwareAddress.empty() &&
        std::all_of(link->hardwareAddress.begin(), link->hardwareAddress.end(),
                    [](char c) { return c == 0; })) {
        std::abort();  // an all-zero address reads as none
    }
    return 0;
}
