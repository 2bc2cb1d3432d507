// Records the kernel's real replies to a link dump and an address dump of the current network
// namespace as seed inputs for the fuzzers:
//   <dir>/dump_reply/<label>-links, <label>-addresses   the datagrams, in dump_reply's format
//   <dir>/link_payload/<label>-<name>                   one RTM_NEWLINK payload per link
//   <dir>/address_payload/<label>-dump                  all RTM_NEWADDR payloads, split format
// Run it inside a throwaway namespace (capture-corpus.sh builds one).

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/addresses.hpp"
#include "kernel/links.hpp"
#include "kernel/netlink.hpp"
#include "kernel/system_calls.hpp"

namespace {

using namespace ifpeer;

// The real calls, keeping each datagram received and the socket's own port id.
class RecordingCalls final : public SystemCalls {
  public:
    // The overrides that only forward keep the exchange the same as with RealSystemCalls;
    // getSocketName and receiveFrom also record, after the real call has returned.
    int openSocket(int domain, int type, int protocol) override {
        return real_.openSocket(domain, type, protocol);
    }
    int bindSocket(int fd, const sockaddr* address, socklen_t length) override {
        return real_.bindSocket(fd, address, length);
    }
    ssize_t sendTo(int fd, const void* buffer, std::size_t length, int flags,
                   const sockaddr* address, socklen_t addressLength) override {
        return real_.sendTo(fd, buffer, length, flags, address, addressLength);
    }
    // Learns the port id from the caller's own query, so it is known only if the code under
    // recording asks for its socket's name. A later successful call overwrites the earlier id.
    int getSocketName(int fd, sockaddr* address, socklen_t* length) override {
        const int result = real_.getSocketName(fd, address, length);
        // On failure the address holds nothing usable, so the id stays as it was. The copy goes by
        // the offset of nl_pid because address is typed as a plain sockaddr; it relies on the
        // socket being a netlink one.
        if (result == 0) {
            std::memcpy(&ownPortId,
                        reinterpret_cast<const char*>(address) + offsetof(sockaddr_nl, nl_pid),
                        sizeof ownPortId);
        }
        return result;
    }
    ssize_t receiveFrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* address,
                        socklen_t* addressLength) override {
        const ssize_t n = real_.receiveFrom(fd, buffer, length, flags, address, addressLength);
        // An error (-1) or an empty read adds no entry. The bytes are copied at once, since the
        // caller may reuse its buffer for the next datagram.
        if (n > 0) {
            const auto* bytes = static_cast<const std::byte*>(buffer);
            datagrams.emplace_back(bytes, bytes + n);
        }
        return n;
    }
    int pollFds(pollfd* fds, nfds_t count, int timeoutMs) override {
        return real_.pollFds(fds, count, timeoutMs);
    }
    std::int64_t nowMs() override { return real_.nowMs(); }
    int closeFd(int fd) override { return real_.closeFd(fd); }
    int openAt(int directoryFd, const char* path, int flags, mode_t mode) override {
        return real_.openAt(directoryFd, path, flags, mode);
    }
    int setNamespace(int fd, int namespaceType) override {
        return real_.setNamespace(fd, namespaceType);
    }
    ssize_t readDirectory(int fd, void* buffer, std::size_t length) override {
        return real_.readDirectory(fd, buffer, length);
    }
    int linkStatus(const char* path, struct stat* status) override {
        return real_.linkStatus(path, status);
    }
    ssize_t writeFd(int fd, const void* buffer, std::size_t length) override {
        return real_.writeFd(fd, buffer, length);
    }
    int terminalAttributes(int fd, termios* attributes) override {
        return real_.terminalAttributes(fd, attributes);
    }
    const char* getEnvironment(const char* name) override { return real_.getEnvironment(name); }
    int unshareNamespaces(int flags) override { return real_.unshareNamespaces(flags); }
    int mountFileSystem(const char* source, const char* target, const char* type,
                        unsigned long flags, const void* data) override {
        return real_.mountFileSystem(source, target, type, flags, data);
    }
    int fileStatusFd(int fd, struct stat* status) override {
        return real_.fileStatusFd(fd, status);
    }
    int fileStatus(const char* path, struct stat* status) override {
        return real_.fileStatus(path, status);
    }
    ssize_t readLink(const char* path, char* buffer, std::size_t length) override {
        return real_.readLink(path, buffer, length);
    }
    int makeNode(const char* path, mode_t mode) override { return real_.makeNode(path, mode); }
    int makeDirectory(const char* path, mode_t mode) override {
        return real_.makeDirectory(path, mode);
    }
    int makeSymlink(const char* target, const char* path) override {
        return real_.makeSymlink(target, path);
    }
    int removeEntry(const char* path, int flags) override { return real_.removeEntry(path, flags); }
    ssize_t readFd(int fd, void* buffer, std::size_t length) override {
        return real_.readFd(fd, buffer, length);
    }
    int systemName(utsname* name) override { return real_.systemName(name); }
    int wallClock(timespec* now) override { return real_.wallClock(now); }
    int owningUserNamespace(int fd) override { return real_.owningUserNamespace(fd); }
    int userNamespaceOwner(int fd, uid_t* owner) override {
        return real_.userNamespaceOwner(fd, owner);
    }

    // In order of arrival, which is the order the seed replays them in.
    std::vector<std::vector<std::byte>> datagrams;
    // Stays 0 until getSocketName succeeds.
    std::uint32_t ownPortId = 0;

  private:
    RealSystemCalls real_;
};

// Appends the value's bytes as they lie in memory, so in host byte order: a std::uint32_t 2
// becomes 02 00 00 00 on a little-endian machine. The width follows the argument's type, so that
// type is part of the seed format.
template <typename T>
void put(std::vector<std::byte>& out, T value) {
    const auto* bytes = reinterpret_cast<const std::byte*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// Writes a u16 length and then the bytes, so a piece of 3 bytes takes 5. The piece must not exceed
// 65535 bytes: 65536 would be written as length 0, and a reader would take the bytes after it for
// the next fields.
void putPiece(std::vector<std::byte>& out, Bytes piece) {
    put(out, static_cast<std::uint16_t>(piece.size()));
    out.insert(out.end(), piece.begin(), piece.end());
}

// Replaces an existing file but creates no directories. If the open fails, the stream is already
// in a failed state, the write does nothing and the result is false.
bool writeFile(const std::string& path, const std::vector<std::byte>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// Runs one dump through routeDump with recording calls; gives the dump_reply seed and the
// payloads, or false when the dump failed.
bool capture(const DumpRequest& request, std::vector<std::byte>& seed,
             std::vector<std::vector<std::byte>>& payloads) {
    // A fresh recorder for each dump keeps one dump's datagrams and port id out of the other's
    // seed.
    RecordingCalls calls;
    RouteNetlink netlink{.calls = calls};
    auto result = routeDump(netlink, request);
    if (!result) {
        std::fprintf(stderr, "dump failed: %s\n", result.error().c_str());
        return false;
    }
    // Copied into vectors of the caller's, because result and netlink end with this function.
    for (const Bytes payload : *result) {
        payloads.emplace_back(payload.begin(), payload.end());
    }
    // Read only after routeDump has run, when the port id has been recorded. The fuzzer takes the
    // sequence, port id and reply type in this order before any datagram, so a reordered or
    // resized field would shift all that follows.
    put(seed, netlink.requestSequence);
    put(seed, calls.ownPortId);
    put(seed, request.replyType);
    for (const auto& datagram : calls.datagrams) {
        // Checked before putPiece narrows the length to 16 bits. The seed is then incomplete, so
        // the caller must drop it on false.
        if (datagram.size() > UINT16_MAX) {
            std::fprintf(stderr, "datagram of %zu bytes does not fit a seed\n", datagram.size());
            return false;
        }
        put(seed, std::uint8_t{0});  // from the kernel: a netlink sender with port id 0
        // With both flag bits clear no port id follows, so the length comes straight after the
        // flags byte: a datagram of 100 bytes adds 103 to the seed.
        putPiece(seed, datagram);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CORPUS-DIR LABEL\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string label = argv[2];

    std::vector<std::byte> linkSeed;
    std::vector<std::vector<std::byte>> linkPayloads;
    if (!capture(linkDumpRequest(), linkSeed, linkPayloads)) {
        return 1;
    }
    std::vector<std::byte> addressSeed;
    std::vector<std::vector<std::byte>> addressPayloads;
    // Both dumps finish before the first file is written, so a failed dump leaves the corpus
    // untouched.
    if (!capture(addressDumpRequest(), addressSeed, addressPayloads)) {
        return 1;
    }

    // If the links seed can't be written, the addresses seed isn't tried; the writes further down
    // run either way.
    bool ok = writeFile(dir + "/dump_reply/" + label + "-links", linkSeed) &&
              writeFile(dir + "/dump_reply/" + label + "-addresses", addressSeed);
    const std::string linkPrefix = dir + "/link_payload/" + label + "-";
    for (std::size_t i = 0; i < linkPayloads.size(); ++i) {
        const auto link = parseLinkPayload(linkPayloads[i]);
        // A payload that doesn't parse is still a useful seed, so it is kept under its position,
        // such as "link3" for i = 3.
        const std::string name = link ? link->name : "link" + std::to_string(i);
        // The write stands before "&& ok" so that an earlier failure doesn't skip it, while ok
        // still remembers that failure.
        ok = writeFile(linkPrefix + name, linkPayloads[i]) && ok;
    }
    std::vector<std::byte> addressDump;
    // Goes first because the address payload fuzzer takes a u32 link index before the pieces, and
    // expects the records it gets back to carry that index.
    put(addressDump, std::uint32_t{2});  // the first link after loopback
    for (const auto& payload : addressPayloads) {
        putPiece(addressDump, payload);
    }
    ok = writeFile(dir + "/address_payload/" + label + "-dump", addressDump) && ok;
    return ok ? 0 : 1;
}
