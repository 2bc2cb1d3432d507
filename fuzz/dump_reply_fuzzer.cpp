// Feeds arbitrary datagrams to the reply handling of a dump exchange, then parses what a finished
// exchange gives as links or addresses.
//
// Input: u32 request sequence, u32 own port id, u16 reply type, then datagrams, each a flags byte
// (bit 0: sender is no netlink address, bit 1: sender port id taken from the next u32), a u16
// length and that many bytes. The kernel's datagrams are copied into buffers of exactly their
// length, so AddressSanitizer sees every read past the end.

#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.hpp"
#include "kernel/addresses.hpp"
#include "kernel/links.hpp"
#include "kernel/netlink.hpp"

namespace {

using namespace ifpeer;

constexpr std::size_t receiveLimit = 65536;

// Every payload handed out must lie within what was received.
void checkPayloads(RoutePayloads payloads, std::size_t received) {
    std::size_t total = 0;
    for (const Bytes payload : payloads) {
        total += payload.size();
    }
    if (total > received) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    ReceiveBuffers buffers;
    DumpReceiver receiver{.buffers = buffers,
                          .sequence = input.take<std::uint32_t>(),
                          .portId = input.take<std::uint32_t>(),
                          .replyType = input.take<std::uint16_t>(),
                          .interrupted = false};
    const std::uint16_t replyType = receiver.replyType;

    std::size_t received = 0;
    while (!input.empty()) {
        const auto flags = input.take<std::uint8_t>();
        SenderAddress sender;
        sender.isNetlink = (flags & 1U) == 0;
        sender.portId = (flags & 2U) != 0 ? input.take<std::uint32_t>() : 0;
        const auto piece = input.takePiece(receiveLimit);
        const std::vector<std::byte> datagram(piece.begin(), piece.end());
        received += datagram.size() + 3;  // a padded datagram may give up to 3 bytes more

        const auto progress = handleDatagram(receiver, datagram, sender);
        if (!progress) {
            return 0;
        }
        if (*progress == DumpProgress::needMore) {
            continue;
        }
        if (receiver.interrupted) {
            if (finishDump(receiver)) {
                std::abort();  // an interrupted dump must never give its payloads
            }
            return 0;
        }
        const auto payloads = finishDump(receiver);
        if (!payloads) {
            std::abort();
        }
        checkPayloads(*payloads, received);
        if (replyType == RTM_NEWLINK) {
            [[maybe_unused]] const auto links = parseLinks(*payloads);
        } else {
            [[maybe_unused]] const auto addresses = parseAddresses(*payloads, 1);
        }
        return 0;
    }
    return 0;
}
