#include "kernel/netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "kernel/error_text.hpp"
#include "kernel/wait.hpp"

namespace ifpeer {

void ReceiveBuffers::startDump() {
    areasInUse_ = 0;
    lastAreaUsed_ = false;
    copies_.clear();
    slices_.clear();
}

std::span<std::byte> ReceiveBuffers::receiveArea() {
    // The area handed out last is handed out again while no payload was taken from it.
    if (areasInUse_ == 0 || lastAreaUsed_) {
        if (areasInUse_ == areas_.size()) {
            areas_.push_back(std::make_unique_for_overwrite<std::byte[]>(areaSize));
        }
        ++areasInUse_;
        lastAreaUsed_ = false;
    }
    return {areas_[areasInUse_ - 1].get(), areaSize};
}

void ReceiveBuffers::append(Bytes payload) {
    if (areasInUse_ > 0) {
        // std::less orders pointers into unrelated storage too, where <= is undefined.
        const std::byte* area = areas_[areasInUse_ - 1].get();
        const std::less<const std::byte*> before;
        if (!before(payload.data(), area) &&
            !before(area + areaSize, payload.data() + payload.size())) {
            if (!lastAreaUsed_) {
                // Room for the slices of a datagram of small messages, grown geometrically.
                constexpr std::size_t room = areaSize / 64;
                if (slices_.capacity() - slices_.size() < room) {
                    slices_.reserve(std::max(2 * slices_.capacity(), slices_.size() + room));
                }
                lastAreaUsed_ = true;
            }
            slices_.push_back(payload);
            return;
        }
    }
    auto& copy = copies_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(payload.size()));
    std::memcpy(copy.get(), payload.data(), payload.size());
    slices_.emplace_back(copy.get(), payload.size());
}

Result<RequestMessage> requestMessage(const DumpRequest& request, std::uint32_t sequence,
                                      std::uint16_t flags) {
    RequestMessage message;
    if (request.payload.size() > RequestMessage::maxLength - NLMSG_HDRLEN) {
        return failure("invalid argument");
    }
    const nlmsghdr header{
        .nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(request.payload.size())),
        .nlmsg_type = request.type,
        .nlmsg_flags = flags,
        .nlmsg_seq = sequence,
        .nlmsg_pid = 0,
    };
    std::memcpy(message.bytes.data(), &header, sizeof header);
    // An empty payload may have no storage at all: memcpy must not see its null pointer.
    if (!request.payload.empty()) {
        std::memcpy(message.bytes.data() + NLMSG_HDRLEN, request.payload.data(),
                    request.payload.size());
    }
    message.length = header.nlmsg_len;
    return message;
}

namespace {

constexpr std::size_t headerSize = NLMSG_HDRLEN;
static_assert(headerSize == sizeof(nlmsghdr));

// The room a message of length takes, when it fits in the remaining bytes; 0 when it does not.
// The raw length is checked first, so that the rounding cannot wrap around.
std::size_t messageRoom(std::uint32_t length, std::size_t remaining) {
    if (length < headerSize || length > remaining || NLMSG_ALIGN(length) > remaining) {
        return 0;
    }
    return NLMSG_ALIGN(length);
}

// Examines the messages of a datagram whose length is a multiple of 4.
Result<DumpProgress> examineDatagram(DumpReceiver& receiver, Bytes datagram, SenderAddress sender) {
    // Check every message length first: a malformed one anywhere fails the datagram before any
    // message is looked at.
    for (Bytes rest = datagram; rest.size() >= headerSize;) {
        const std::size_t room = messageRoom(loadValue<nlmsghdr>(rest).nlmsg_len, rest.size());
        if (room == 0) {
            return failure("invalid argument");
        }
        rest = rest.subspan(room);
    }
    if (sender.portId != 0) {
        return failure("Wrong sender portid " + std::to_string(sender.portId) + ", expected 0");
    }
    for (Bytes rest = datagram; rest.size() >= headerSize;) {
        const auto header = loadValue<nlmsghdr>(rest);
        const Bytes messagePayload = rest.subspan(headerSize, header.nlmsg_len - headerSize);
        rest = rest.subspan(NLMSG_ALIGN(header.nlmsg_len));
        if (header.nlmsg_seq != receiver.sequence) {
            return failure("Wrong Seq nr " + std::to_string(header.nlmsg_seq) + ", expected " +
                           std::to_string(receiver.sequence));
        }
        if (header.nlmsg_pid != receiver.portId) {
            continue;
        }
        // The flag counts on every message that got this far, NLMSG_DONE included.
        if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
            receiver.interrupted = true;
        }
        if (header.nlmsg_type == NLMSG_DONE && messagePayload.empty()) {
            return DumpProgress::finished;
        }
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
            if (messagePayload.size() < sizeof(std::int32_t)) {
                return failure("invalid argument");
            }
            const auto code = loadValue<std::int32_t>(messagePayload);
            if (code == 0) {
                return DumpProgress::finished;
            }
            return failure(errorText(-static_cast<long long>(code)));
        }
        if (header.nlmsg_type != receiver.replyType) {
            continue;
        }
        receiver.buffers.append(messagePayload);
        if ((header.nlmsg_flags & NLM_F_MULTI) == 0) {
            return DumpProgress::finished;
        }
    }
    return DumpProgress::needMore;
}

// Makes one send or receive on the non-blocking socket fd: retries it after EINTR and, while
// the socket would block, after waiting for events, until the time limit passes, counted from
// this call. Gives the call's result or the text of its failure ("resource temporarily
// unavailable" on time-out).
template <typename Call>
Result<ssize_t> retryWithinLimit(ReportCalls& calls, int fd, short events, Call&& call) {
    const std::int64_t deadline = calls.nowMs() + dumpTimeLimitMs;
    for (;;) {
        const ssize_t result = call();
        if (result >= 0) {
            return result;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return failure(errorText(errno));
        }
        if (!waitReady(calls, fd, events, deadline)) {
            return failure(errorText(errno == 0 ? EAGAIN : errno));
        }
    }
}

// The kernel's netlink address; as a bind address, port id 0 lets the kernel choose ours.
sockaddr_nl kernelAddress() {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return kernel;
}

Result<void> bindSocket(ReportCalls& calls, int fd) {
    const sockaddr_nl kernel = kernelAddress();
    if (calls.bindSocket(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return failure(errorText(errno));
    }
    return {};
}

Result<void> sendRequest(ReportCalls& calls, int fd, Bytes message) {
    const sockaddr_nl kernel = kernelAddress();
    const auto sent = retryWithinLimit(calls, fd, POLLOUT, [&] {
        return calls.sendTo(fd, message.data(), message.size(), 0,
                            reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    });
    if (!sent) {
        return failure(sent.error());
    }
    return {};
}

Result<std::uint32_t> ownPortId(ReportCalls& calls, int fd) {
    sockaddr_nl own{};
    socklen_t ownLength = sizeof own;
    if (calls.getSocketName(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) < 0) {
        return failure(errorText(errno));
    }
    if (ownLength < sizeof own || own.nl_family != AF_NETLINK) {
        return failure("Wrong socket type");
    }
    return own.nl_pid;
}

// Receives datagrams until the exchange ends; each lands in storage of the result, so that its
// payloads need no copy.
Result<RoutePayloads> receiveReplies(ReportCalls& calls, int fd, DumpReceiver& receiver) {
    for (;;) {
        const std::span<std::byte> area = receiver.buffers.receiveArea();
        sockaddr_nl source{};
        socklen_t sourceLength = 0;
        const auto received = retryWithinLimit(calls, fd, POLLIN, [&] {
            sourceLength = sizeof source;
            return calls.receiveFrom(fd, area.data(), area.size(), 0,
                                     reinterpret_cast<sockaddr*>(&source), &sourceLength);
        });
        if (!received) {
            return failure(received.error());
        }
        const SenderAddress sender{
            .isNetlink = sourceLength >= sizeof source && source.nl_family == AF_NETLINK,
            .portId = source.nl_pid,
        };
        // A longer datagram is cut to the area's size.
        const std::size_t length = std::min(static_cast<std::size_t>(*received), area.size());
        const auto progress = handleDatagram(receiver, Bytes(area.data(), length), sender);
        if (!progress) {
            return failure(progress.error());
        }
        if (*progress == DumpProgress::finished) {
            return finishDump(receiver);
        }
    }
}

// Sends message on fd and receives its replies: the exchange of a dump or of a question.
Result<RoutePayloads> exchange(ReportCalls& calls, int fd, Bytes message, DumpReceiver& receiver) {
    if (auto sent = sendRequest(calls, fd, message); !sent) {
        return failure(std::move(sent.error()));
    }
    const auto portId = ownPortId(calls, fd);
    if (!portId) {
        return failure(portId.error());
    }
    receiver.portId = *portId;
    return receiveReplies(calls, fd, receiver);
}

// The receiver of a new exchange: the buffers emptied, the next sequence number taken.
DumpReceiver startExchange(RouteNetlink& netlink, const DumpRequest& request) {
    netlink.buffers.startDump();
    return DumpReceiver{.buffers = netlink.buffers,
                        .sequence = ++netlink.requestSequence,
                        .portId = 0,
                        .replyType = request.replyType,
                        .interrupted = false};
}

}  // namespace

Result<DumpProgress> handleDatagram(DumpReceiver& receiver, Bytes datagram, SenderAddress sender) {
    if (!sender.isNetlink) {
        return failure("Error converting to netlink sockaddr");
    }
    if (datagram.size() < headerSize) {
        return failure("Got short response from netlink");
    }
    if (datagram.size() == NLMSG_ALIGN(datagram.size())) {
        return examineDatagram(receiver, datagram, sender);
    }
    // The length is taken rounded up to 4; the kernel never sends such datagrams, so the copy
    // with zero padding costs nothing in practice and keeps every read inside the buffer. Its
    // payloads are copied into the buffers, as they lie outside the receive area.
    std::vector<std::byte> padded(datagram.begin(), datagram.end());
    padded.resize(NLMSG_ALIGN(datagram.size()));
    return examineDatagram(receiver, padded, sender);
}

Result<RoutePayloads> finishDump(const DumpReceiver& receiver) {
    if (receiver.interrupted) {
        return failure("results may be incomplete or inconsistent");
    }
    return receiver.buffers.payloads();
}

Result<RoutePayloads> routeDump(RouteNetlink& netlink, const DumpRequest& request) {
    ReportCalls& calls = netlink.calls;
    DumpReceiver receiver = startExchange(netlink, request);
    const auto message = requestMessage(request, receiver.sequence);
    if (!message) {
        return failure(message.error());
    }
    const auto socket = RouteSocket::open(calls);
    if (!socket) {
        return failure(socket.error());
    }
    return exchange(calls, socket->fd(), message->view(), receiver);
}

Result<RouteSocket> RouteSocket::open(ReportCalls& calls) {
    // Non-blocking, so that poll(2) can bound every wait; no socket option is set.
    const int fd =
        calls.openSocket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        return failure(errorText(errno));
    }
    RouteSocket socket(calls, fd);
    if (auto bound = bindSocket(calls, fd); !bound) {
        return failure(std::move(bound.error()));
    }
    return socket;
}

RouteSocket::~RouteSocket() {
    if (fd_ >= 0) {
        calls_.closeFd(fd_);
    }
}

Result<Bytes> routeQuestion(RouteNetlink& netlink, const RouteSocket& socket,
                            const DumpRequest& request) {
    DumpReceiver receiver = startExchange(netlink, request);
    const auto message = requestMessage(request, receiver.sequence, NLM_F_REQUEST);
    if (!message) {
        return failure(message.error());
    }
    const auto payloads = exchange(netlink.calls, socket.fd(), message->view(), receiver);
    if (!payloads) {
        return failure(payloads.error());
    }
    // One reply of its type: an acknowledgement alone answers nothing.
    if (payloads->empty()) {
        return failure("Got no reply from netlink");
    }
    if (payloads->size() > 1) {
        return failure("invalid argument");
    }
    return payloads->front();
}

}  // namespace ifpeer
