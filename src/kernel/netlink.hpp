#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kernel/attributes.hpp"
#include "kernel/result.hpp"

namespace ifpeer {

// The payloads of one dump's replies, in arrival order, kept back to back in one buffer.
class RoutePayloads {
  public:
    std::size_t size() const { return slices_.size(); }
    bool empty() const { return slices_.empty(); }
    Bytes operator[](std::size_t i) const {
        return Bytes(bytes_).subspan(slices_[i].first, slices_[i].second);
    }
    void append(Bytes payload);

  private:
    std::vector<std::byte> bytes_;
    std::vector<std::pair<std::size_t, std::size_t>> slices_;
};

// Process-wide numbering of route-netlink requests: the first request of a run carries 1.
extern std::uint32_t requestSequence;

// Where a datagram came from, as recvfrom(2) reported it.
struct SenderAddress {
    bool isNetlink = true;
    std::uint32_t portId = 0;
};

// The reply handling of one dump exchange, free of system calls.
struct DumpReceiver {
    std::uint32_t sequence = 0;
    std::uint32_t portId = 0;  // the socket's own port id
    std::uint16_t replyType = 0;
    bool interrupted = false;
    RoutePayloads payloads;
};

enum class DumpProgress { needMore, finished };

// Examines one received datagram (as many bytes as were received). Gives whether the exchange
// has ended or needs another datagram, or the failure that ends it.
Result<DumpProgress> handleDatagram(DumpReceiver& receiver, Bytes datagram, SenderAddress sender);

// What a finished exchange gives: the collected payloads, unless the dump was interrupted.
Result<RoutePayloads> finishDump(DumpReceiver&& receiver);

// The system calls of a dump exchange. Tests substitute their own to reach every failure path.
struct NetlinkCalls {
    int (*openSocket)(int domain, int type, int protocol);
    int (*bindSocket)(int fd, const sockaddr* address, socklen_t length);
    ssize_t (*sendTo)(int fd, const void* buffer, std::size_t length, int flags,
                      const sockaddr* address, socklen_t addressLength);
    int (*getSocketName)(int fd, sockaddr* address, socklen_t* length);
    ssize_t (*receiveFrom)(int fd, void* buffer, std::size_t length, int flags, sockaddr* address,
                           socklen_t* addressLength);
    int (*pollFds)(pollfd* fds, nfds_t count, int timeoutMs);
    int (*closeFd)(int fd);
    std::int64_t (*nowMs)();  // a monotonic clock for the time limits
};

extern const NetlinkCalls systemNetlinkCalls;

// How long one send, and each receive, may wait for the kernel.
inline constexpr int dumpTimeLimitMs = 60'000;

// One route-netlink dump: sends a request of requestType with payload on a socket of its own
// and gives the payloads of all replies of replyType.
Result<RoutePayloads> routeDump(std::uint16_t requestType, Bytes payload, std::uint16_t replyType,
                                const NetlinkCalls& calls = systemNetlinkCalls);

}  // namespace ifpeer
