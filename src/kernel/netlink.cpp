#include "kernel/netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "kernel/error_text.hpp"

namespace ifpeer {

std::uint32_t requestSequence = 0;

namespace {

// Receive areas of finished dumps. All are kept: then the pool holds as many as the largest
// dump so far needed, and a large address dump, repeated for every link, allocates nothing and
// touches no fresh page.
std::vector<std::unique_ptr<std::byte[]>> spareAreas;
// The largest slice list of a finished dump, emptied: its storage serves the next dump, so
// that freeing it does not hand heap pages back to the kernel only to fault them in again.
std::vector<Bytes> spareSlices;

}  // namespace

RoutePayloads::~RoutePayloads() {
    for (auto& area : areas_) {
        if (area) {
            spareAreas.push_back(std::move(area));
        }
    }
    if (slices_.capacity() > spareSlices.capacity()) {
        slices_.clear();
        spareSlices = std::move(slices_);
    }
}

void RoutePayloads::append(Bytes payload) {
    if (!areas_.empty()) {
        const std::byte* area = areas_.back().get();
        if (payload.data() >= area && payload.data() + payload.size() <= area + areaSize) {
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

std::span<std::byte> RoutePayloads::receiveArea() {
    if (areas_.empty() && slices_.capacity() < spareSlices.capacity()) {
        slices_.swap(spareSlices);
    }
    if (areas_.empty() || lastAreaUsed_) {
        if (spareAreas.empty()) {
            areas_.push_back(std::make_unique_for_overwrite<std::byte[]>(areaSize));
        } else {
            areas_.push_back(std::move(spareAreas.back()));
            spareAreas.pop_back();
        }
        lastAreaUsed_ = false;
    }
    return {areas_.back().get(), areaSize};
}

namespace {

constexpr std::size_t headerSize = sizeof(nlmsghdr);
static_assert(headerSize == 16);

constexpr std::size_t alignTo4(std::size_t length) {
    return (length + 3U) & ~std::size_t{3};
}

// Examines the messages of a datagram whose length is a multiple of 4.
Result<DumpProgress> examineDatagram(DumpReceiver& receiver, Bytes datagram, SenderAddress sender) {
    // Check every message length first: a malformed one anywhere fails the datagram before any
    // message is looked at.
    for (Bytes rest = datagram; rest.size() >= headerSize;) {
        const auto length = loadValue<nlmsghdr>(rest).nlmsg_len;
        if (length < headerSize || alignTo4(length) > rest.size()) {
            return failure("invalid argument");
        }
        rest = rest.subspan(alignTo4(length));
    }
    if (sender.portId != 0) {
        return failure("Wrong sender portid " + std::to_string(sender.portId) + ", expected 0");
    }
    for (Bytes rest = datagram; rest.size() >= headerSize;) {
        const auto header = loadValue<nlmsghdr>(rest);
        const Bytes messagePayload = rest.subspan(headerSize, header.nlmsg_len - headerSize);
        rest = rest.subspan(alignTo4(header.nlmsg_len));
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
        receiver.payloads.append(messagePayload);
        if ((header.nlmsg_flags & NLM_F_MULTI) == 0) {
            return DumpProgress::finished;
        }
    }
    return DumpProgress::needMore;
}

std::int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Waits until fd is ready for events or the deadline passes. Gives false on time-out; errno
// holds the error when poll itself failed (and is 0 on time-out).
bool waitReady(const NetlinkCalls& calls, int fd, short events, std::int64_t deadline) {
    for (;;) {
        const std::int64_t remaining = deadline - calls.nowMs();
        if (remaining <= 0) {
            errno = 0;
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = calls.pollFds(&entry, 1, static_cast<int>(remaining));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

std::string waitFailureText() {
    return errorText(errno == 0 ? EAGAIN : errno);
}

// Closes the exchange's socket on every way out.
class SocketCloser {
  public:
    SocketCloser(const NetlinkCalls& calls, int fd) : calls_(calls), fd_(fd) {}
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;
    ~SocketCloser() { calls_.closeFd(fd_); }

  private:
    const NetlinkCalls& calls_;
    int fd_;
};

}  // namespace

Result<DumpProgress> handleDatagram(DumpReceiver& receiver, Bytes datagram, SenderAddress sender) {
    if (!sender.isNetlink) {
        return failure("Error converting to netlink sockaddr");
    }
    if (datagram.size() < headerSize) {
        return failure("Got short response from netlink");
    }
    if (datagram.size() % 4 == 0) {
        return examineDatagram(receiver, datagram, sender);
    }
    // The length is taken rounded up to 4; the kernel never sends such datagrams, so the copy
    // with zero padding costs nothing in practice and keeps every read inside the buffer.
    std::vector<std::byte> padded(datagram.begin(), datagram.end());
    padded.resize(alignTo4(datagram.size()));
    return examineDatagram(receiver, padded, sender);
}

Result<RoutePayloads> finishDump(DumpReceiver&& receiver) {
    if (receiver.interrupted) {
        return failure("results may be incomplete or inconsistent");
    }
    return std::move(receiver.payloads);
}

const NetlinkCalls systemNetlinkCalls = {
    .openSocket = ::socket,
    .bindSocket = ::bind,
    .sendTo = ::sendto,
    .getSocketName = ::getsockname,
    .receiveFrom = ::recvfrom,
    .pollFds = ::poll,
    .closeFd = ::close,
    .nowMs = monotonicMs,
};

Result<RoutePayloads> routeDump(std::uint16_t requestType, Bytes payload, std::uint16_t replyType,
                                const NetlinkCalls& calls) {
    DumpReceiver receiver;
    receiver.sequence = ++requestSequence;
    receiver.replyType = replyType;

    std::array<std::byte, 256> request{};
    if (payload.size() > request.size() - headerSize) {
        return failure("invalid argument");
    }
    const nlmsghdr header{
        .nlmsg_len = static_cast<std::uint32_t>(headerSize + payload.size()),
        .nlmsg_type = requestType,
        .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP,
        .nlmsg_seq = receiver.sequence,
        .nlmsg_pid = 0,
    };
    std::memcpy(request.data(), &header, headerSize);
    std::memcpy(request.data() + headerSize, payload.data(), payload.size());

    // Non-blocking, so that poll(2) can bound every wait; no socket option is set.
    const int fd =
        calls.openSocket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        return failure(errorText(errno));
    }
    const SocketCloser closer(calls, fd);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Port id 0 on bind lets the kernel choose ours; as a destination it is the kernel.
    if (calls.bindSocket(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return failure(errorText(errno));
    }

    const std::int64_t sendDeadline = calls.nowMs() + dumpTimeLimitMs;
    while (calls.sendTo(fd, request.data(), header.nlmsg_len, 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return failure(errorText(errno));
        }
        if (!waitReady(calls, fd, POLLOUT, sendDeadline)) {
            return failure(waitFailureText());
        }
    }

    sockaddr_nl own{};
    socklen_t ownLength = sizeof own;
    if (calls.getSocketName(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) < 0) {
        return failure(errorText(errno));
    }
    if (ownLength < sizeof own || own.nl_family != AF_NETLINK) {
        return failure("Wrong socket type");
    }
    receiver.portId = own.nl_pid;

    for (;;) {
        const std::int64_t receiveDeadline = calls.nowMs() + dumpTimeLimitMs;
        // Each datagram lands in storage of the result, so its payloads need no copy.
        const std::span<std::byte> area = receiver.payloads.receiveArea();
        sockaddr_nl source{};
        socklen_t sourceLength = sizeof source;
        ssize_t received = 0;
        while ((received = calls.receiveFrom(fd, area.data(), area.size(), 0,
                                             reinterpret_cast<sockaddr*>(&source), &sourceLength)) <
               0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return failure(errorText(errno));
            }
            if (!waitReady(calls, fd, POLLIN, receiveDeadline)) {
                return failure(waitFailureText());
            }
            sourceLength = sizeof source;
        }
        const SenderAddress sender{
            .isNetlink = sourceLength >= sizeof source && source.nl_family == AF_NETLINK,
            .portId = source.nl_pid,
        };
        const std::size_t length = std::min(static_cast<std::size_t>(received), area.size());
        auto progress = handleDatagram(receiver, Bytes(area.data(), length), sender);
        if (!progress) {
            return failure(std::move(progress.error()));
        }
        if (*progress == DumpProgress::finished) {
            return finishDump(std::move(receiver));
        }
    }
}

}  // namespace ifpeer
