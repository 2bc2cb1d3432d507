// Parses arbitrary bytes as RTM_NEWADDR payloads: the whole input as one payload, and the input
// split into several payloads (u32 link index, then u16 length-prefixed payloads) as one dump.

#include <linux/if_addr.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.hpp"
#include "kernel/addresses.hpp"

namespace {

using namespace ifpeer;

void checkOne(std::span<const std::byte> bytes) {
    const std::vector<std::byte> payload(bytes.begin(), bytes.end());
    const auto parsed = parseAddressPayload(payload);
    if (!parsed) {
        return;
    }
    const auto header = loadValue<ifaddrmsg>(payload);
    if (parsed->linkIndex != header.ifa_index) {
        std::abort();
    }
    // The shown prefix is the message's own, or 32 for a local address with a peer.
    if (parsed->address && parsed->prefixLength != header.ifa_prefixlen &&
        parsed->prefixLength != 32) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkOne(std::span(reinterpret_cast<const std::byte*>(data), size));

    fuzz::InputReader input(data, size);
    const auto linkIndex = input.take<std::uint32_t>();
    ReceiveBuffers buffers;  // each payload copied to storage of its exact size
    std::size_t count = 0;
    while (!input.empty()) {
        const auto piece = input.takePiece(65536);
        checkOne(piece);
        buffers.append(piece);
        ++count;
    }
    const auto records = parseAddresses(buffers.payloads(), linkIndex);
    if (records) {
        if (records->size() > count) {
            std::abort();
        }
        for (const auto& record : *records) {
            if (record.linkIndex != linkIndex) {
                std::abort();
            }
        }
    }
    return 0;
}
