#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kernel/attributes.hpp"
#include "kernel/result.hpp"
#include "kernel/system_calls.hpp"

namespace ifpeer {

// The payloads of one dump's replies, in arrival order. They lie in the ReceiveBuffers the dump
// was made with and stay valid until those buffers serve the next dump.
using RoutePayloads = std::span<const Bytes>;

// The storage that dumps receive their datagrams into. The run owns one and hands it to every
// dump in turn: each dump reuses the areas and the payload list of the ones before, so that a
// large address dump, repeated for every link, allocates nothing and touches no fresh page, as
// one static receive buffer would. No data is carried from one dump to the next.
class ReceiveBuffers {
  public:
    // The size of a receive area: the longest datagram that is read whole.
    static constexpr std::size_t areaSize = 65536;

    ReceiveBuffers() = default;
    ReceiveBuffers(const ReceiveBuffers&) = delete;
    ReceiveBuffers& operator=(const ReceiveBuffers&) = delete;
    ReceiveBuffers(ReceiveBuffers&&) = default;
    ReceiveBuffers& operator=(ReceiveBuffers&&) = default;
    ~ReceiveBuffers() = default;

    // A new dump begins: the payloads of the last one are forgotten, the memory is kept.
    void startDump();

    // Uninitialised room of areaSize bytes for the next datagram. An area that no payload was
    // taken from is handed out again.
    std::span<std::byte> receiveArea();

    // Adds a payload to the list. One that lies in the area handed out last is kept where it
    // is; any other is copied in.
    void append(Bytes payload);

    RoutePayloads payloads() const { return slices_; }

  private:
    std::vector<std::unique_ptr<std::byte[]>> areas_;
    std::size_t areasInUse_ = 0;  // areas handed out during this dump
    bool lastAreaUsed_ = false;   // a payload was taken from the area handed out last
    std::vector<std::unique_ptr<std::byte[]>> copies_;
    std::vector<Bytes> slices_;
};

// What the dumps of a run share: the calls they make, the storage they receive into and the
// numbering of their requests. The run owns it; with one run per process, its counter is the
// process-wide numbering, and the first request of a run carries 1.
struct RouteNetlink {
    ReportCalls& calls;
    ReceiveBuffers buffers{};
    std::uint32_t requestSequence = 0;
};

// A dump request: its message type, the payload after the header, and the type of the replies
// whose payloads are collected.
struct DumpRequest {
    std::uint16_t type = 0;
    std::uint16_t replyType = 0;
    Bytes payload;
};

// The bytes of a request message: header and payload, as sendto(2) sends them.
struct RequestMessage {
    static constexpr std::size_t maxLength = 64;
    std::array<std::byte, maxLength> bytes{};
    std::size_t length = 0;

    Bytes view() const { return Bytes(bytes).first(length); }
};

// The message of request with sequence number sequence (flags NLM_F_REQUEST | NLM_F_DUMP unless
// given, port id 0), or a failure for a payload that does not fit.
Result<RequestMessage> requestMessage(const DumpRequest& request, std::uint32_t sequence,
                                      std::uint16_t flags = NLM_F_REQUEST | NLM_F_DUMP);

// Where a datagram came from, as recvfrom(2) reported it.
struct SenderAddress {
    bool isNetlink = true;
    std::uint32_t portId = 0;
};

// The reply handling of one dump exchange, free of system calls. Payloads go to buffers.
struct DumpReceiver {
    ReceiveBuffers& buffers;
    std::uint32_t sequence = 0;
    std::uint32_t portId = 0;  // the socket's own port id
    std::uint16_t replyType = 0;
    bool interrupted = false;
};

enum class DumpProgress { needMore, finished };

// Examines one received datagram (as many bytes as were received). Gives whether the exchange
// has ended or needs another datagram, or the failure that ends it.
Result<DumpProgress> handleDatagram(DumpReceiver& receiver, Bytes datagram, SenderAddress sender);

// What a finished exchange gives: the collected payloads, unless the dump was interrupted.
Result<RoutePayloads> finishDump(const DumpReceiver& receiver);

// How long one send, and each receive, may wait for the kernel.
inline constexpr int dumpTimeLimitMs = 60'000;

// One route-netlink dump on a socket of its own: sends request with the next sequence number and
// gives the payloads of all replies of its reply type, received into the run's buffers.
Result<RoutePayloads> routeDump(RouteNetlink& netlink, const DumpRequest& request);

// A route-netlink socket, bound, for a series of questions (routeQuestion); closed with it. It
// lists the namespace it was opened in, wherever the thread goes later.
class RouteSocket {
  public:
    static Result<RouteSocket> open(ReportCalls& calls);

    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;
    RouteSocket(RouteSocket&& other) noexcept : calls_(other.calls_), fd_(other.fd_) {
        other.fd_ = -1;
    }
    RouteSocket& operator=(RouteSocket&&) = delete;
    ~RouteSocket();

    int fd() const { return fd_; }

  private:
    RouteSocket(ReportCalls& calls, int fd) : calls_(calls), fd_(fd) {}

    ReportCalls& calls_;
    int fd_;
};

// One request that is answered by one reply, not a dump (flags NLM_F_REQUEST only), on socket,
// with the next sequence number and a dump's time limits and reply checks. Gives the payload of
// the reply of request's reply type, which lies in the run's buffers until the next exchange;
// an NLMSG_ERROR reply gives its error, an acknowledgement without a reply "Got no reply from
// netlink".
Result<Bytes> routeQuestion(RouteNetlink& netlink, const RouteSocket& socket,
                            const DumpRequest& request);

}  // namespace ifpeer
