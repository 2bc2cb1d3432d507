#pragma once

// A kernel in memory for whole runs of the report: network namespaces with their links and IPv4
// addresses, the directory of named namespaces with entries of every kind, route-netlink dumps
// answered with real message bytes, a clock that only moves when the code waits, and a fault on
// any call. It is a SystemCalls of its own, handed to the report as main hands it the real ones.
//
// It knows nothing of the test framework: whatever the code under test does that a kernel would
// not accept, or that breaks a rule of the report (a second visited handle open, the directory
// still open when an entry is opened, a request it does not understand, a descriptor left open),
// is noted in problems(); the caller fails the test on any.

#include <dirent.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/system_calls.hpp"
#include "support/netlink_messages.hpp"
#include "support/null_system_calls.hpp"

namespace ifpeer::test {

// One link as the fake's link dump sends it.
struct FakeLink {
    std::int32_t index = 0;
    std::string name{};                       // IFLA_IFNAME, sent with its NUL
    ByteVector hardwareAddress{};             // IFLA_ADDRESS as sent; empty: not sent
    std::optional<std::uint32_t> mtu = 1500;  // IFLA_MTU; nullopt: not sent
    std::uint32_t flags = 0;                  // ifi_flags
    std::string kind{};           // IFLA_INFO_KIND in IFLA_LINKINFO; empty: neither sent
    std::uint32_t peerIndex = 0;  // IFLA_LINK; 0: not sent
    ByteVector moreAttributes{};  // appended as they are
};

// One address as the fake's address dump sends it.
struct FakeAddress {
    std::uint32_t linkIndex = 0;
    std::uint8_t prefixLength = 0;
    ByteVector local{};    // IFA_LOCAL; empty: not sent
    ByteVector address{};  // IFA_ADDRESS; empty: not sent
    std::uint8_t family = AF_INET;
    ByteVector moreAttributes{};  // appended as they are
};

struct FakeNamespace {
    std::vector<FakeLink> links{};         // in dump order
    std::vector<FakeAddress> addresses{};  // in dump order
};

// An entry of /var/run/netns/ other than a named namespace of FakeKernel::namespaces.
struct FakeEntry {
    enum class Kind {
        startingNamespace,   // the starting namespace bound under this name
        regularFile,         // opens; setns refuses it
        directory,           // opens; setns refuses it
        otherNamespaceType,  // a namespace file of another type: setns(CLONE_NEWNET) refuses it
        symlink,             // to target, another name in the directory; dangling if none
        vanishing,           // listed by the directory read, gone by its lstat
        lstatFails,          // lstat fails with error
        openFails,           // lstat succeeds; open fails with error
    };
    Kind kind = Kind::regularFile;
    std::string target{};
    int error = 0;
};

// The system calls the fake answers, for faults and counts.
enum class Call {
    openSocket,
    bindSocket,
    sendTo,
    getSocketName,
    receiveFrom,
    pollFds,
    closeFd,
    openAt,
    setNamespace,
    readDirectory,
    linkStatus,
    writeFd,
    terminalAttributes,
};

// A datagram made from the dump's request sequence number and the socket's own port id.
using Crafted = std::function<ByteVector(std::uint32_t sequence, std::uint32_t portId)>;

// The source address recvfrom(2) reports for a crafted datagram.
struct Sender {
    sa_family_t family = AF_NETLINK;
    std::uint32_t portId = 0;
    socklen_t length = sizeof(sockaddr_nl);  // the address length recvfrom(2) reports
};

// Where the thread was when a visit of an entry was over: the first call after the entry's
// handle was closed (or its open failed) other than setns.
struct Visit {
    std::string entry{};
    std::string namespaceAfter{};

    bool operator==(const Visit&) const = default;
};

class FakeKernel : public NullSystemCalls {
  public:
    // The name by which the starting namespace is shown in visits() and the call log.
    static constexpr std::string_view startingName = "(start)";
    // The path of the running thread's own namespace file.
    static constexpr std::string_view ownNamespaceFile = "/proc/thread-self/ns/net";
    static constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();

    FakeKernel() = default;

    // ---- The world, set up before the run.
    FakeNamespace start;                              // where the thread starts
    std::map<std::string, FakeNamespace> namespaces;  // named: entries of /var/run/netns/
    std::map<std::string, FakeEntry> entries;         // the directory's other entries
    enum class Directory { present, missing, regularFile } directory = Directory::present;
    // The order in which the directory read gives the names; empty: descending byte order, the
    // reverse of what the report sorts them into. "." and ".." always come first.
    std::vector<std::string> readOrder;
    std::size_t entriesPerRead = 0;  // at most this many records per getdents64; 0: no limit
    // When set, the getdents64 calls give these bytes in turn, then 0, in place of the records
    // of the names above (whose entries lstat and open still find).
    std::vector<ByteVector> directoryReads;
    std::size_t datagramLimit = 4096;  // bytes of messages per reply datagram, as a dump buffer
    bool privileged = true;            // without CAP_SYS_ADMIN every setns fails with EPERM
    bool terminal = false;             // descriptor 1 answers TCGETS
    std::map<std::string, std::string> environment;
    std::int64_t pollSlackMs = 0;  // a poll that times out returns this much late, as under load
    std::size_t writeLimit = 0;    // a write takes at most this many bytes; 0: all of them
    int writeError = 0;            // every write fails with this error

    // ---- Faults. A dump is numbered by its socket: the nth socket(2) of the run is dump n.
    // Errors count calls as they are made, failed ones and EAGAIN answers included; a failed
    // close releases the descriptor all the same, as Linux does.
    // The nth call of that kind in the whole run fails with error.
    FakeKernel& fail(Call call, int error, int nth = 1);
    // The nth call of that kind on dump's socket fails with error; for openSocket, dump's own
    // socket(2).
    FakeKernel& failInDump(int dump, Call call, int error, int nth = 1);
    // receiveFrom: the nth datagram of dump is held back until ms after the code first asked
    // for it (by recvfrom or poll); sendTo: the request is refused with EAGAIN until then.
    // forever: silence. A poll that would wait past its timeout moves the clock by the timeout
    // (and pollSlackMs).
    FakeKernel& delay(int dump, Call call, std::int64_t ms, int nth = 1);
    FakeKernel& silence(int dump, Call call) { return delay(dump, call, forever); }
    // The nth datagram the code receives on dump is this one; the kernel's stay queued.
    FakeKernel& craft(int dump, Crafted datagram, int nth = 1, Sender from = {});
    // dump is answered with exactly these datagrams instead of the kernel's.
    FakeKernel& reply(int dump, std::vector<Crafted> datagrams);
    // Every message of dump's reply carries NLM_F_DUMP_INTR, as when the table changed.
    FakeKernel& interrupt(int dump);
    // getsockname on dump's socket reports this address family.
    FakeKernel& ownFamily(int dump, sa_family_t family);
    // getsockname on dump's socket reports an address of this length.
    FakeKernel& ownAddressLength(int dump, socklen_t length);

    // ---- What the run did.
    // Every call in order, one short line each ("socket = 5", "sendto 5 link 1", ...).
    const std::vector<std::string>& log() const { return log_; }
    // The bytes handed to each write(2) on descriptor 1, one entry per call.
    const std::vector<std::string>& writes() const { return writes_; }
    // The bytes standard output took, in order.
    const std::string& output() const { return output_; }
    const std::vector<Visit>& visits() const { return visits_; }
    // The time-out of every poll, in order.
    const std::vector<int>& pollTimeouts() const { return pollTimeouts_; }
    // The open descriptors, each as "FD what".
    std::vector<std::string> openDescriptors() const;
    std::string currentNamespace() const;
    std::size_t count(Call call) const;
    std::int64_t now() const { return now_; }
    std::int64_t waitedMs() const { return now_ - startTime; }
    std::uint32_t portIdOf(int dump) const;

    // Ends the run: the last visit is closed, and every descriptor still open and a thread not
    // back home are noted as problems.
    void endRun();
    const std::vector<std::string>& problems() const { return problems_; }

    // ---- The calls, as the code under test makes them.
    int openSocket(int domain, int type, int protocol) override;
    int bindSocket(int fd, const sockaddr* address, socklen_t length) override;
    ssize_t sendTo(int fd, const void* buffer, std::size_t length, int flags,
                   const sockaddr* address, socklen_t addressLength) override;
    int getSocketName(int fd, sockaddr* address, socklen_t* length) override;
    ssize_t receiveFrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* address,
                        socklen_t* addressLength) override;
    int pollFds(pollfd* fds, nfds_t count, int timeoutMs) override;
    std::int64_t nowMs() override { return now_; }
    int closeFd(int fd) override;
    int openAt(int directoryFd, const char* path, int flags, mode_t mode) override;
    int setNamespace(int fd, int namespaceType) override;
    ssize_t readDirectory(int fd, void* buffer, std::size_t length) override;
    int linkStatus(const char* path, struct stat* status) override;
    ssize_t writeFd(int fd, const void* buffer, std::size_t length) override;
    int terminalAttributes(int fd, termios* attributes) override;
    const char* getEnvironment(const char* name) override;

  private:
    static constexpr std::int64_t startTime = 1'000'000;

    struct Socket {
        int dump = 0;
        const FakeNamespace* space = nullptr;  // where it was opened: the namespace it lists
        std::uint32_t portId = 0;              // 0 until bound
        bool requested = false;
        std::uint32_t sequence = 0;
        std::deque<ByteVector> replies{};           // the kernel's datagrams still to be read
        int delivered = 0;                          // datagrams read so far
        std::optional<std::int64_t> arrival{};      // of the next datagram, once asked for
        std::optional<std::int64_t> sendArrival{};  // of the room to send, once asked for
    };
    struct Descriptor {
        enum class Kind { network, otherNamespace, file, directory, netnsDirectory, socket };
        Kind kind = Kind::file;
        const FakeNamespace* space = nullptr;  // network: the namespace it refers to
        std::string entry{};                   // opened as an entry of /var/run/netns/
        std::size_t nextName = 0;              // netnsDirectory: the next name to read
        std::vector<std::string> names{};      // netnsDirectory: what the read gives
        std::size_t nextRead = 0;              // netnsDirectory: the next of directoryReads
        Socket socket{};
    };
    struct Rule {
        Call call;
        int dump = 0;  // 0: the whole run
        int nth = 1;
        int error = 0;
        std::int64_t delayMs = 0;
        Crafted datagram{};
        Sender from{};
    };

    // Bookkeeping done first in every call; setns keeps a finished visit open.
    void enter(Call call, bool closesVisit = true);
    const Rule* errorRule(Call call, int dump);
    const Rule* datagramRule(Call call, int dump, int nth) const;
    int failWith(int error, std::string entry);
    void problem(std::string text) { problems_.push_back(std::move(text)); }
    int allocate(Descriptor descriptor);
    Descriptor* find(int fd);
    Socket* socketOf(int fd, std::string_view call);
    std::string nameOf(const FakeNamespace* space) const;
    std::string describe(const Descriptor& descriptor) const;
    bool anyOpen(Descriptor::Kind kind, bool entriesOnly = false) const;
    std::vector<std::string> directoryNames() const;
    // The entry behind a name, symbolic links followed when follow is set; nullopt when missing.
    struct Resolved {
        FakeEntry::Kind kind = FakeEntry::Kind::regularFile;
        const FakeNamespace* space = nullptr;  // a network namespace; null for other kinds
        int error = 0;
    };
    std::optional<Resolved> resolve(const std::string& name, bool follow, int& error) const;
    std::vector<ByteVector> answer(const Socket& socket, const ByteVector& request,
                                   std::string& what);
    std::optional<std::int64_t> readyToReceive(Socket& socket);
    std::optional<std::int64_t> readyToSend(Socket& socket);

    std::vector<Rule> rules_;
    std::set<int> interrupted_;
    std::map<int, sa_family_t> ownFamilies_;
    std::map<int, socklen_t> ownLengths_;
    std::map<int, std::vector<Crafted>> replies_;
    std::map<std::pair<Call, int>, int> counts_;  // calls by kind and dump (0: the whole run)

    const FakeNamespace* current_ = &start;
    std::map<int, Descriptor> open_;
    int sockets_ = 0;
    std::int64_t now_ = startTime;
    std::optional<std::string> visit_;  // an entry whose visit ended, not yet recorded

    std::vector<std::string> log_;
    std::vector<std::string> writes_;
    std::string output_;
    std::vector<Visit> visits_;
    std::vector<int> pollTimeouts_;
    std::vector<std::string> problems_;
    bool ended_ = false;
};

// Byte helpers for building a world.
ByteVector ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
// An address with IFA_LOCAL and IFA_ADDRESS both a.b.c.d, as the kernel sends one without peer.
FakeAddress inet(std::uint32_t linkIndex, const ByteVector& address, std::uint8_t prefixLength);
// One getdents64 record of name, laid out as the kernel lays it out (d_reclen rounded up to 8),
// or with d_reclen set to recordLength and the record that many bytes long (at least the header).
ByteVector directoryRecord(std::string_view name, unsigned char type = DT_REG,
                           std::optional<std::uint16_t> recordLength = std::nullopt);

}  // namespace ifpeer::test
