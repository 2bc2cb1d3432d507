#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kernel/attributes.hpp"
#include "kernel/result.hpp"

namespace ifpeer {

// The payloads of one dump's replies, in arrival order. Datagrams are received straight into
// areas that the list owns, so a payload that lies in such an area is kept where it is; any
// other payload is copied in. A destroyed list hands its areas back for the next dump, so that
// their memory stays mapped, as one static receive buffer would; no data is carried over.
class RoutePayloads {
  public:
    // The size of a receive area: the longest datagram that is read whole.
    static constexpr std::size_t areaSize = 65536;

    RoutePayloads() = default;
    RoutePayloads(RoutePayloads&&) = default;
    RoutePayloads& operator=(RoutePayloads&&) = default;
    ~RoutePayloads();

    std::size_t size() const { return slices_.size(); }
    bool empty() const { return slices_.empty(); }
    Bytes operator[](std::size_t i) const { return slices_[i]; }
    void append(Bytes payload);

    // Uninitialised room of areaSize bytes for the next datagram; it stays this list's. An
    // area that no payload was taken from is handed out again.
    std::span<std::byte> receiveArea();

  private:
    std::vector<std::unique_ptr<std::byte[]>> areas_;
    std::vector<std::unique_ptr<std::byte[]>> copies_;
    std::vector<Bytes> slices_;
    bool lastAreaUsed_ = false;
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
