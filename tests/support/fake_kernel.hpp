#pragma once

// A kernel in memory for whole runs of the report: network namespaces with their links and IPv4
// addresses, the directory of named namespaces with entries of every kind, route-netlink dumps
// answered with real message bytes, standard output as a pipe to a reader, a clock that only
// moves when the code waits, and faults named by what they hit: a dump by its namespace and
// kind, an open, close or switch by the entry, a write by its text. It builds on the null calls,
// and is handed to the report as main hands it the real ones.
//
// It knows nothing of the test framework: whatever the code under test does that a kernel would
// not accept, or that breaks a rule of the report (a second visited handle open, the directory
// still open when an entry is opened, a request it does not understand, a descriptor left open),
// and a fault that never hit its target, is noted in problems(); the caller fails the test on any.

#include <dirent.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kernel/system_calls.hpp"
#include "support/fault_registry.hpp"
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
    // IFLA_LINK_NETNSID: the id of the peer's namespace as this one sees it; nullopt: not sent.
    std::optional<std::int32_t> linkNetnsId = std::nullopt;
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
    // The ids this namespace has for others, by name (a key of FakeKernel::namespaces, or
    // FakeKernel::startingName), as RTM_GETNSID asked here answers them; any other: not assigned.
    std::map<std::string, std::int32_t> ids{};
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
        fifo,                // a named pipe: an open without O_NONBLOCK would wait for a writer
        characterDevice,  // a terminal: an open without O_NOCTTY would make it the controlling one
    };
    Kind kind = Kind::regularFile;
    std::string target{};
    int error = 0;
};

// A descriptor of the host around the kernel (/proc, a process's directory and its files, a user
// namespace, PID 1's cgroup namespace, the host's directory held for binds), kept in the kernel's
// one descriptor table beside its own; FakeHost gives it its meaning.
struct FakeHostHandle {
    enum class Kind { hostDirectory, proc, file, process, network, user, cgroups };
    Kind kind = Kind::file;
    std::string what{};     // for the problem of a descriptor left open
    std::string content{};  // file: what is left to read
    pid_t pid = 0;          // process, network, user, file (a cgroup file): whose
    std::string space{};    // network: the namespace's label
    uid_t owner = 0;        // user: its owner
    bool endless = false;   // file: gives more at every read
    std::size_t taken = 0;  // file: bytes read so far
    std::size_t nextPid = 0;
    bool listedNames = false;  // proc: the entries before the processes are given
};

// The system calls the fake answers, for counts and for the calls of a dump that a fault hits.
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
    fileStatusFd,
    writeFd,
    terminalAttributes,
    systemName,
    wallClock,
};

// A dump, named by what it lists: the links of a namespace, or the addresses the report asks for
// one link of it. The namespace is an entry's name, or FakeKernel::startingName. The report asks
// for a link's addresses while it writes that link's line, so an address dump belongs to the
// last of the namespace's link names written to standard output before its socket was opened.
// Before its request a dump is taken for the namespace's link listing when it is the first dump
// since the thread came into that namespace, and for an address listing otherwise.
struct Dump {
    enum class Kind { links, addresses, namespaceIds };
    std::string space{};
    Kind kind = Kind::links;
    std::string link{};  // addresses: the link they are asked for; empty: any link
    int listing = 1;     // the nth such dump of the run (a peer's addresses are asked for twice)
};
Dump linksOf(std::string space, int listing = 1);
Dump addressesOf(std::string space, std::string link, int listing = 1);
// The socket on which the namespace-id questions are asked in space.
Dump namespaceIdsOf(std::string space, int listing = 1);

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
    // A veth whose linkNetnsId is not set is sent with the id a kernel would give the namespace
    // of its other end: the first namespace in byte order of names (the starting one first)
    // holding a veth at its peer index whose own peer index is its index, an id assigned then
    // by the dumping namespace, and none when that end is in the same namespace. false: only
    // the ids the world sets.
    bool derivePeerIds = true;
    bool terminal = false;  // descriptor 1 answers TCGETS
    std::map<std::string, std::string> environment;
    std::int64_t pollSlackMs = 0;  // a poll that times out returns this much late, as under load
    bool standardInputClosed = false;  // descriptor 0 is free: the first open takes it
    // Standard output, descriptor 1: a pipe (or the terminal above) to a reader.
    bool outputClosed = false;       // not open: every call on descriptor 1 fails with EBADF
    bool outputNonBlocking = false;  // a write that finds no room fails with EAGAIN
    std::size_t writeLimit = 0;      // a write takes at most this many bytes; 0: all of them
    int writeError = 0;              // every write fails with this error
    // The pipe holds this many bytes; 0: it is never full. Its reader takes readerBytes (0: all
    // it holds) readerStartMs after the run began, then every readerEveryMs (0: never again);
    // forever: it never reads.
    std::size_t pipeCapacity = 0;
    std::int64_t readerStartMs = 0;
    std::int64_t readerEveryMs = 0;
    std::size_t readerBytes = 0;
    // The node, as uname(2) and CLOCK_REALTIME give it: the clock reads wallClockSeconds when
    // the run begins and moves with the run's own clock.
    std::string hostname = "node-1";
    std::int64_t wallClockSeconds = 1'798'000'000;  // 2026-12-23T04:26:40Z

    // ---- Faults, each named by what it hits; each hits once. A fault that never hits its target
    // is a problem at the end of the run, so a fault cannot drift onto another call unseen.
    // The name of the directory of named namespaces itself; startingName names the starting
    // namespace's own handle.
    static constexpr std::string_view theDirectory = "(directory)";
    // For failDirectoryRead: the read after the last record, which would give 0.
    static constexpr std::string_view endOfDirectory = "(end)";

    // A call of dump fails with error: openSocket, bindSocket, sendTo, getSocketName, pollFds or
    // closeFd; attempt counts that call's tries within the dump, for rows about retries. A
    // failed close releases the descriptor all the same, as Linux does.
    FakeKernel& fail(const Dump& dump, Call call, int error, int attempt = 1);
    // The first try to receive the nth datagram of dump fails with error.
    FakeKernel& failReceive(const Dump& dump, int error, int datagram = 1);
    // receiveFrom: the nth datagram of dump is held back until ms after the code first asked
    // for it (by recvfrom or poll); sendTo: the request is refused with EAGAIN until then.
    // forever: silence. A poll that would wait past its timeout moves the clock by the timeout
    // (and pollSlackMs).
    FakeKernel& delay(const Dump& dump, Call call, std::int64_t ms, int datagram = 1);
    FakeKernel& silence(const Dump& dump, Call call) { return delay(dump, call, forever); }
    // The nth datagram the code receives on dump is this one; the kernel's stay queued.
    FakeKernel& craft(const Dump& dump, Crafted datagram, int nth = 1, Sender from = {});
    // dump is answered with exactly these datagrams instead of the kernel's.
    FakeKernel& reply(const Dump& dump, std::vector<Crafted> datagrams);
    // Every message of dump's reply carries NLM_F_DUMP_INTR, as when the table changed.
    FakeKernel& interrupt(const Dump& dump);
    // getsockname on dump's socket reports this address family.
    FakeKernel& ownFamily(const Dump& dump, sa_family_t family);
    // getsockname on dump's socket reports an address of this length.
    FakeKernel& ownAddressLength(const Dump& dump, socklen_t length);
    // The open, or the close, of an entry's handle (or of startingName's, of theDirectory).
    FakeKernel& failOpen(std::string name, int error);
    FakeKernel& failClose(std::string name, int error);
    // The switch into an entry's namespace; the switch back home after the visit of an entry.
    FakeKernel& failSwitchInto(std::string entry, int error);
    FakeKernel& failSwitchBack(std::string entry, int error);
    // The id question (RTM_GETNSID) about the namespace of an entry's handle is answered with
    // this error (NLMSG_ERROR), as the kernel refuses one.
    FakeKernel& failNamespaceId(std::string entry, int error);
    // The read of the directory that would give name's record first; empty: the first read.
    FakeKernel& failDirectoryRead(int error, std::string name = {});
    // The first try of the write whose bytes begin with text.
    FakeKernel& failWrite(std::string text, int error);
    // A signal arrives ms after the run began: a poll waiting then returns EINTR at that time.
    FakeKernel& signalAt(std::int64_t ms);
    // The first uname(2); the first read of the wall clock.
    FakeKernel& failHostname(int error);
    FakeKernel& failWallClock(int error);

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
    // The port id of the nth socket the run opened.
    std::uint32_t portIdOf(int dump) const;

    // Ends the run: the last visit is closed, and every descriptor still open, a thread not back
    // home and a fault that never hit are noted as problems.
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
    // A network namespace's handle gives the namespace's own device and inode, whatever name
    // opened it; any other descriptor a number of its own.
    int fileStatusFd(int fd, struct stat* status) override;
    ssize_t writeFd(int fd, const void* buffer, std::size_t length) override;
    int terminalAttributes(int fd, termios* attributes) override;
    const char* getEnvironment(const char* name) override;
    int systemName(utsname* name) override;
    int wallClock(timespec* now) override;

  protected:
    // For the host around the kernel: its descriptors go in the one table (numbered as the
    // kernel's are, and noted when left open), its calls in the one log, its faults in the one
    // registry, and what it finds wrong in the one list of problems.
    int holdForHost(FakeHostHandle handle);
    FakeHostHandle* hostHandle(int fd);  // nullptr unless fd is a host's descriptor
    void note(std::string line) { log_.push_back(std::move(line)); }
    void problem(std::string text) { problems_.push_back(std::move(text)); }
    FaultRegistry& faults() { return faults_; }

  private:
    static constexpr std::int64_t startTime = 1'000'000;

    struct Socket {
        int dump = 0;          // the nth socket of the run: its port id
        Dump is{};             // what it lists; listing counts that target
        int listingOfAny = 0;  // addresses: the nth address dump of its namespace
        bool identified = false;
        const FakeNamespace* space = nullptr;  // where it was opened: the namespace it lists
        std::uint32_t portId = 0;              // 0 until bound
        bool requested = false;
        std::uint32_t sequence = 0;
        std::deque<ByteVector> replies{};           // the kernel's datagrams still to be read
        int delivered = 0;                          // datagrams read so far
        std::optional<std::int64_t> arrival{};      // of the next datagram, once asked for
        std::optional<std::int64_t> sendArrival{};  // of the room to send, once asked for
        std::map<Call, int> tries{};                // calls made, by kind (receive: this datagram)
    };
    struct Descriptor {
        enum class Kind { network, otherNamespace, file, directory, netnsDirectory, socket, host };
        Kind kind = Kind::file;
        const FakeNamespace* space = nullptr;  // network: the namespace it refers to
        std::string entry{};                   // opened as an entry of /var/run/netns/
        std::size_t nextName = 0;              // netnsDirectory: the next name to read
        std::vector<std::string> names{};      // netnsDirectory: what the read gives
        std::size_t nextRead = 0;              // netnsDirectory: the next of directoryReads
        Socket socket{};
        FakeHostHandle host{};
    };
    // A fault on a dump.
    struct DumpRule {
        enum class Does { fail, delay, craft, reply, interrupt, ownFamily, ownLength };
        Does does = Does::fail;
        Dump dump{};
        Call call = Call::openSocket;
        int nth = 1;  // fail: the try (receive: the datagram); delay and craft: the datagram
        int error = 0;
        std::int64_t delayMs = 0;
        Crafted datagram{};
        std::vector<Crafted> datagrams{};
        Sender from{};
        int value = 0;  // ownFamily, ownLength
        bool hit = false;
    };

    // Bookkeeping done first in every call; setns keeps a finished visit open.
    void enter(Call call, bool closesVisit = true);
    static bool targets(const Dump& dump, const Socket& socket);
    DumpRule* dumpRule(DumpRule::Does does, const Socket& socket, Call call, int nth);
    // The error of a fault on a dump's call, counting the try; 0: none.
    int dumpFault(Socket& socket, Call call);
    // Gives socket what it lists: kind, and for addresses the link named last.
    void identify(Socket& socket, Dump::Kind kind);
    void noteLinkNames(std::string_view text);
    // Standard output's pipe: the reader takes what it has read by now; the room left.
    void drainPipe();
    std::size_t pipeRoom() const;
    std::optional<std::int64_t> nextRead() const;
    int failWith(int error, std::string entry);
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
    std::vector<ByteVector> answer(Socket& socket, const ByteVector& request, std::string& what);
    // The id a link of space is sent with, set or derived (derivePeerIds).
    std::optional<std::int32_t> linkNetnsIdOf(const FakeNamespace& space, const FakeLink& link);
    // The id space has for the namespace named name; nullopt: not assigned.
    std::optional<std::int32_t> idFor(const FakeNamespace& space, const std::string& name) const;
    ByteVector answerNamespaceId(const Socket& socket, const nlmsghdr& header,
                                 const ByteVector& request, std::string& what);
    std::optional<std::int64_t> readyToReceive(Socket& socket);
    std::optional<std::int64_t> readyToSend(Socket& socket);

    // The ids assigned by derivePeerIds, by the namespace that has them and the other's name.
    std::map<const FakeNamespace*, std::map<std::string, std::int32_t>> derivedIds_;
    std::vector<DumpRule> dumpRules_;
    FaultRegistry faults_;  // faults on entries, the directory, writes, the node (and the host's)
    std::vector<std::int64_t> signals_;  // when each signal still to come arrives
    std::map<Call, int> counts_;         // calls by kind
    // Dumps made so far, by namespace, kind and link (empty link: all of a namespace's address
    // dumps), for the listing number of the next.
    std::map<std::tuple<std::string, Dump::Kind, std::string>, int> listings_;
    bool dumpedSinceSwitch_ = false;  // a dump was made since the thread came where it is
    std::string lastLinkNamed_;       // of the current namespace, in the output's text
    std::string lastEntry_;           // the entry opened last: the one a switch back ends
    std::size_t pipeHolds_ = 0;       // bytes written to standard output and not yet read
    int readsDone_ = 0;               // by standard output's reader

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
