// Test-only LD_PRELOAD library: makes the route-netlink calls of the real ifpeer binary fail, or
// answer with crafted datagrams, as a plan in the environment says. The binary itself has no
// test switch; this library stands between it and the C library.
//
// IFPEER_FAULT_PLAN holds rules separated by ';', each "call:dump:occurrence=action":
//   call        socket, bind, sendto, getsockname or recvfrom
//   dump        which dump exchange, counted by the AF_NETLINK sockets the process asks for (the
//               first socket(2) call is dump 1, a failed one included)
//   occurrence  which call of that kind within the dump, from 1
//   action      one of
//     errno=N           the call fails with error number N
//     family=N          (getsockname) the socket's address comes back with family N
//     reply=HEX         (recvfrom) the datagram is these bytes instead of the kernel's; in HEX
//                       the letter S stands for the 4 bytes of the request's sequence number
//                       and P for the 4 bytes of the socket's own port id (host byte order)
//     reply=HEX,from=N  the same, from sender port id N
//     reply=HEX,from=unix  the same, from an address that is no netlink address
//     silent            (sendto, recvfrom) this call and every later one of the dump would block,
//                       and every wait on the socket times out on a faked monotonic clock
//     stall=MS          (sendto, recvfrom) this call would block; the next wait on the socket
//                       reports it ready after MS milliseconds of faked time
// CLOCK_MONOTONIC runs on by the faked time; nothing sleeps. IFPEER_FAULT_LOG, when set, names
// a file that gets "faked-ms N" (the total faked time) when the process exits normally.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.hpp"

namespace {

enum class Call { socket, bind, sendto, getsockname, recvfrom, count };

constexpr std::array<std::string_view, static_cast<std::size_t>(Call::count)> callNames = {
    "socket", "bind", "sendto", "getsockname", "recvfrom"};

struct Rule {
    Call call = Call::socket;
    int dump = 0;
    int occurrence = 0;
    std::string action;  // the word before '=', or the whole action without one
    std::string value;   // after '=', up to ','
    std::string from;    // the from= part of a reply, if any
};

// What one dump exchange has seen so far.
struct Dump {
    std::array<int, static_cast<std::size_t>(Call::count)> calls{};
    std::uint32_t sequence = 0;
    std::uint32_t portId = 0;
    bool silent = false;
    long stallMs = -1;  // a pending stall for the next wait, or -1
};

constexpr int maxFd = 4096;
constexpr long pollStepMs = 25'000;         // a silent wait gives up in steps, as a poll may
constexpr long fakedLimitMs = 10 * 60'000;  // a binary that waits longer than this is broken

std::vector<Rule> rules;
bool planRead = false;
std::vector<Dump> dumps;            // dumps[0] is dump 1
std::array<int, maxFd> dumpOfFd{};  // 0: not one of our netlink sockets
long fakedMs = 0;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

[[noreturn]] void broken(std::string_view what) {
    const std::string text = "fault_shim: " + std::string(what) + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
    _exit(99);
}

void readPlan() {
    if (planRead) {
        return;
    }
    planRead = true;
    const char* plan = std::getenv("IFPEER_FAULT_PLAN");
    if (plan == nullptr) {
        return;
    }
    std::string_view rest = plan;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(';'), rest.size());
        const std::string_view text = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (text.empty()) {
            continue;
        }
        Rule rule;
        const std::size_t colon1 = text.find(':');
        const std::size_t colon2 = text.find(':', colon1 + 1);
        const std::size_t equals = text.find('=', colon2 + 1);
        if (colon1 == text.npos || colon2 == text.npos) {
            broken("bad rule " + std::string(text));
        }
        const std::string_view name = text.substr(0, colon1);
        std::size_t which = 0;
        while (which < callNames.size() && callNames[which] != name) {
            ++which;
        }
        if (which == callNames.size()) {
            broken("unknown call in " + std::string(text));
        }
        rule.call = static_cast<Call>(which);
        rule.dump = std::atoi(std::string(text.substr(colon1 + 1, colon2 - colon1 - 1)).c_str());
        rule.occurrence =
            std::atoi(std::string(text.substr(colon2 + 1, equals - colon2 - 1)).c_str());
        if (equals == text.npos) {
            broken("no action in " + std::string(text));
        }
        std::string_view action = text.substr(equals + 1);
        const std::size_t comma = action.find(',');
        if (comma != action.npos) {
            const std::string_view extra = action.substr(comma + 1);
            if (extra.substr(0, 5) != "from=") {
                broken("bad option in " + std::string(text));
            }
            rule.from = std::string(extra.substr(5));
            action = action.substr(0, comma);
        }
        const std::size_t valueAt = action.find('=');
        rule.action = std::string(action.substr(0, valueAt));
        if (valueAt != action.npos) {
            rule.value = std::string(action.substr(valueAt + 1));
        }
        rules.push_back(std::move(rule));
    }
}

Dump* dumpFor(int fd) {
    if (fd < 0 || fd >= maxFd || dumpOfFd[static_cast<std::size_t>(fd)] == 0) {
        return nullptr;
    }
    return &dumps[static_cast<std::size_t>(dumpOfFd[static_cast<std::size_t>(fd)] - 1)];
}

// Counts the call and gives the rule that applies to it, if any.
const Rule* ruleFor(Call call, int dumpNumber, Dump& dump) {
    const int occurrence = ++dump.calls[static_cast<std::size_t>(call)];
    for (const Rule& rule : rules) {
        if (rule.call == call && rule.dump == dumpNumber && rule.occurrence == occurrence) {
            return &rule;
        }
    }
    return nullptr;
}

int failWith(const Rule& rule) {
    errno = std::atoi(rule.value.c_str());
    return -1;
}

void appendValue(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    std::array<std::uint8_t, sizeof value> raw{};
    std::memcpy(raw.data(), &value, sizeof value);
    bytes.insert(bytes.end(), raw.begin(), raw.end());
}

std::vector<std::uint8_t> craftedBytes(const std::string& hex, const Dump& dump) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == 'S') {
            appendValue(bytes, dump.sequence);
            ++i;
        } else if (hex[i] == 'P') {
            appendValue(bytes, dump.portId);
            ++i;
        } else if (i + 1 < hex.size()) {
            const std::optional<std::byte> b = ifpeer::test::byteOfHex(hex[i], hex[i + 1]);
            if (!b) {
                broken("not a hex digit in reply");
            }
            bytes.push_back(std::to_integer<std::uint8_t>(*b));
            i += 2;
        } else {
            broken("odd hex digits in reply");
        }
    }
    return bytes;
}

// Gives whether a blocking call should pretend to block now.
bool wouldBlock(const Rule* rule, Dump& dump) {
    if (rule != nullptr && rule->action == "silent") {
        dump.silent = true;
    }
    if (rule != nullptr && rule->action == "stall") {
        dump.stallMs = std::atol(rule->value.c_str());
        return true;
    }
    return dump.silent;
}

void advance(long ms) {
    fakedMs += ms;
    if (fakedMs > fakedLimitMs) {
        broken("the binary kept waiting past " + std::to_string(fakedLimitMs) + " ms");
    }
}

__attribute__((destructor)) void writeLog() {
    const char* path = std::getenv("IFPEER_FAULT_LOG");
    if (path == nullptr) {
        return;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const std::string text = "faked-ms " + std::to_string(fakedMs) + "\n";
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
    readPlan();
    static const auto real = next<int (*)(int, int, int)>("socket");
    if (domain != AF_NETLINK) {
        return real(domain, type, protocol);
    }
    dumps.emplace_back();
    const int number = static_cast<int>(dumps.size());
    if (const Rule* rule = ruleFor(Call::socket, number, dumps.back())) {
        return failWith(*rule);
    }
    const int fd = real(domain, type, protocol);
    if (fd >= 0 && fd < maxFd) {
        dumpOfFd[static_cast<std::size_t>(fd)] = number;
    }
    return fd;
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < maxFd) {
        dumpOfFd[static_cast<std::size_t>(fd)] = 0;
    }
    return real(fd);
}

int bind(int fd, const sockaddr* address, socklen_t length) {
    static const auto real = next<int (*)(int, const sockaddr*, socklen_t)>("bind");
    if (Dump* dump = dumpFor(fd)) {
        if (const Rule* rule = ruleFor(Call::bind, dumpOfFd[static_cast<std::size_t>(fd)], *dump)) {
            return failWith(*rule);
        }
    }
    return real(fd, address, length);
}

ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
               socklen_t addressLength) {
    static const auto real =
        next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    if (Dump* dump = dumpFor(fd)) {
        if (length >= sizeof(nlmsghdr)) {
            nlmsghdr header{};
            std::memcpy(&header, buffer, sizeof header);
            dump->sequence = header.nlmsg_seq;
        }
        const Rule* rule = ruleFor(Call::sendto, dumpOfFd[static_cast<std::size_t>(fd)], *dump);
        if (rule != nullptr && rule->action == "errno") {
            return failWith(*rule);
        }
        if (wouldBlock(rule, *dump)) {
            errno = EAGAIN;
            return -1;
        }
    }
    return real(fd, buffer, length, flags, address, addressLength);
}

int getsockname(int fd, sockaddr* address, socklen_t* length) {
    static const auto real = next<int (*)(int, sockaddr*, socklen_t*)>("getsockname");
    Dump* dump = dumpFor(fd);
    const Rule* rule = nullptr;
    if (dump != nullptr) {
        rule = ruleFor(Call::getsockname, dumpOfFd[static_cast<std::size_t>(fd)], *dump);
        if (rule != nullptr && rule->action == "errno") {
            return failWith(*rule);
        }
    }
    const int result = real(fd, address, length);
    if (result == 0 && dump != nullptr && *length >= sizeof(sockaddr_nl)) {
        sockaddr_nl own{};
        std::memcpy(&own, address, sizeof own);
        dump->portId = own.nl_pid;
        if (rule != nullptr && rule->action == "family") {
            own.nl_family = static_cast<sa_family_t>(std::atoi(rule->value.c_str()));
            std::memcpy(address, &own, sizeof own);
        }
    }
    return result;
}

ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                 socklen_t* addressLength) {
    static const auto real =
        next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    if (Dump* dump = dumpFor(fd)) {
        const Rule* rule = ruleFor(Call::recvfrom, dumpOfFd[static_cast<std::size_t>(fd)], *dump);
        if (rule != nullptr && rule->action == "errno") {
            return failWith(*rule);
        }
        if (rule != nullptr && rule->action == "reply") {
            const std::vector<std::uint8_t> bytes = craftedBytes(rule->value, *dump);
            const std::size_t copied = std::min(bytes.size(), length);
            std::memcpy(buffer, bytes.data(), copied);
            if (address != nullptr && addressLength != nullptr) {
                sockaddr_nl sender{};
                sender.nl_family = AF_NETLINK;
                if (rule->from == "unix") {
                    sender.nl_family = AF_UNIX;
                } else if (!rule->from.empty()) {
                    sender.nl_pid = static_cast<std::uint32_t>(std::atol(rule->from.c_str()));
                }
                const std::size_t room = std::min<std::size_t>(*addressLength, sizeof sender);
                std::memcpy(address, &sender, room);
                *addressLength = sizeof sender;
            }
            return static_cast<ssize_t>(copied);
        }
        if (wouldBlock(rule, *dump)) {
            errno = EAGAIN;
            return -1;
        }
    }
    return real(fd, buffer, length, flags, address, addressLength);
}

int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    if (count == 1) {
        if (Dump* dump = dumpFor(fds[0].fd)) {
            if (dump->stallMs >= 0 && timeoutMs >= 0 && dump->stallMs > timeoutMs) {
                // The socket gets ready only after this wait has given up.
                advance(timeoutMs);
                dump->stallMs -= timeoutMs;
                fds[0].revents = 0;
                return 0;
            }
            if (dump->stallMs >= 0) {
                advance(dump->stallMs);
                dump->stallMs = -1;
                fds[0].revents = fds[0].events;
                return 1;
            }
            if (dump->silent) {
                advance(timeoutMs < 0 ? pollStepMs : std::min<long>(timeoutMs, pollStepMs));
                fds[0].revents = 0;
                return 0;
            }
        }
    }
    return real(fds, count, timeoutMs);
}

int clock_gettime(clockid_t clock, timespec* now) {
    static const auto real = next<int (*)(clockid_t, timespec*)>("clock_gettime");
    const int result = real(clock, now);
    if (result == 0 && clock == CLOCK_MONOTONIC && fakedMs > 0) {
        long long nanoseconds = static_cast<long long>(now->tv_nsec) + (fakedMs % 1000) * 1'000'000;
        now->tv_sec += static_cast<time_t>(fakedMs / 1000 + nanoseconds / 1'000'000'000);
        now->tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    }
    return result;
}

}  // extern "C"
