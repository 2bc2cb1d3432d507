/*
 * Answers the system calls of a network-namespace report from memory: sockets, namespace switches,
 * directory reads, polls and writes act on a world that a test sets up. Before the run the test
 * registers faults by dump or by name. During it a call is counted, looked up among those faults
 * and logged as "call = result", while misuse goes to the problem list without necessarily failing
 * the call. One descriptor table, the current namespace and a simulated clock are shared by the
 * calls. The clock moves when a poll waits or a write blocks, so time-outs cost no real time. A
 * netlink dump goes from openSocket() through sendTo(), where answer() builds the datagrams, to
 * receiveFrom(), which hands them out. endRun() must come last: it notes what was left open and
 * which faults never hit.
 */
#include "support/fake_kernel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/hex.hpp"

namespace ifpeer::test {

namespace {

constexpr std::string_view netnsDirectory = "/var/run/netns";

// Gives the symbolic name, such as "ENOENT" for ENOENT, so that log lines stay readable and do not
// depend on the locale. A number the C library has no name for becomes "errno N".
std::string errorName(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? std::string(name) : "errno " + std::to_string(error);
}

// True for a netlink address of exactly the right size with port id 0 and no multicast groups.
// sendto uses it to mean the kernel as receiver, bind to mean that the kernel picks the port id.
// The bytes are copied out first because the caller's pointer has the type of the general
// sockaddr.
bool isKernelAddress(const sockaddr* address, socklen_t length) {
    if (address == nullptr || length != sizeof(sockaddr_nl)) {
        return false;
    }
    sockaddr_nl nl{};
    std::memcpy(&nl, address, sizeof nl);
    return nl.nl_family == AF_NETLINK && nl.nl_pid == 0 && nl.nl_groups == 0;
}

// Builds the body of one RTM_NEWLINK message. A field without a value leaves its attribute out
// instead of sending an empty one, so a reader meets the same gaps as with a link that lacks the
// property. The id of the other end's namespace comes from linkNetnsIdOf(), not from the link
// itself.
ByteVector linkMessagePayload(const FakeLink& link, std::optional<std::int32_t> linkNetnsId) {
    ByteVector attributes = stringAttribute(IFLA_IFNAME, link.name);
    const auto add = [&attributes](const ByteVector& more) {
        attributes.insert(attributes.end(), more.begin(), more.end());
    };
    if (!link.hardwareAddress.empty()) {
        add(attribute(IFLA_ADDRESS, link.hardwareAddress));
    }
    if (link.mtu) {
        add(u32Attribute(IFLA_MTU, *link.mtu));
    }
    // Index 0 stands for no peer, since interface indexes start at 1; the attribute is then
    // absent.
    if (link.peerIndex != 0) {
        add(u32Attribute(IFLA_LINK, link.peerIndex));
    }
    if (linkNetnsId) {
        add(u32Attribute(IFLA_LINK_NETNSID, static_cast<std::uint32_t>(*linkNetnsId)));
    }
    if (!link.kind.empty()) {
        // The kind is nested: IFLA_INFO_KIND sits inside the payload of IFLA_LINKINFO, as route
        // netlink lays it out.
        add(attribute(IFLA_LINKINFO, stringAttribute(IFLA_INFO_KIND, link.kind)));
    }
    // Extra attributes come last, after the regular ones, so a test can also append a second copy
    // of a type that is already there.
    add(link.moreAttributes);
    return linkPayload(link.index, link.flags, {attributes});
}

// Builds the body of one RTM_NEWADDR message. IFA_ADDRESS and IFA_LOCAL are left out
// independently, so a test can give one without the other, as happens with IPv6 addresses that
// carry IFA_ADDRESS alone.
ByteVector addressMessagePayload(const FakeAddress& address) {
    ByteVector attributes;
    const auto add = [&attributes](const ByteVector& more) {
        attributes.insert(attributes.end(), more.begin(), more.end());
    };
    if (!address.address.empty()) {
        add(attribute(IFA_ADDRESS, address.address));
    }
    if (!address.local.empty()) {
        add(attribute(IFA_LOCAL, address.local));
    }
    add(address.moreAttributes);
    return addressPayload(address.family, address.prefixLength, address.linkIndex, {attributes});
}

// The directory entry type that getdents64 reports for an entry.
unsigned char directoryType(FakeEntry::Kind kind) {
    switch (kind) {
        case FakeEntry::Kind::directory:
            return DT_DIR;
        case FakeEntry::Kind::symlink:
            return DT_LNK;
        case FakeEntry::Kind::fifo:
            return DT_FIFO;
        case FakeEntry::Kind::characterDevice:
            return DT_CHR;
        // Namespace entries land here too: a bind-mounted namespace file shows up as a regular
        // file, not as a type of its own.
        default:
            return DT_REG;
    }
}

}  // namespace

// ---- Faults ---------------------------------------------------------------------------------

Dump linksOf(std::string space, int listing) {
    return {.space = std::move(space), .kind = Dump::Kind::links, .listing = listing};
}

// An empty link does not mean a dump without a link: it selects address dumps of the namespace
// whatever link they belong to, and listing then counts over all of them. See targets().
Dump addressesOf(std::string space, std::string link, int listing) {
    return {.space = std::move(space),
            .kind = Dump::Kind::addresses,
            .link = std::move(link),
            .listing = listing};
}

Dump namespaceIdsOf(std::string space, int listing) {
    return {.space = std::move(space), .kind = Dump::Kind::namespaceIds, .listing = listing};
}

namespace {

// Words for problem messages. The listing is named only when it is not the first:
// addressesOf("blue", "eth0", 2) reads "addresses of eth0 in blue (listing 2)".
std::string describeDump(const Dump& dump) {
    std::string text = dump.kind == Dump::Kind::links          ? "links of " + dump.space
                       : dump.kind == Dump::Kind::namespaceIds ? "namespace ids in " + dump.space
                       : dump.link.empty()                     ? "addresses in " + dump.space
                                           : "addresses of " + dump.link + " in " + dump.space;
    if (dump.listing != 1) {
        text += " (listing " + std::to_string(dump.listing) + ")";
    }
    return text;
}

// Tells the calls that work on a dump's socket from the rest. A rule for another call would never
// be looked up by dumpFault(), so fail() refuses it at once.
bool isDumpCall(Call call) {
    switch (call) {
        case Call::openSocket:
        case Call::bindSocket:
        case Call::sendTo:
        case Call::getSocketName:
        case Call::receiveFrom:
        case Call::pollFds:
        case Call::closeFd:
            return true;
        default:
            return false;
    }
}

// For mistakes in a test's own set-up. It aborts rather than noting a problem, because a run on
// such a world would prove nothing.
void setUpWrongly(const char* what) {
    std::fprintf(stderr, "fake kernel: %s\n", what);
    std::abort();
}

}  // namespace

// The attempt counts this call on one socket, from 1: with attempt 2 the first poll of the dump
// goes through and the second fails. Receives are refused here because they are numbered by
// datagram instead.
FakeKernel& FakeKernel::fail(const Dump& dump, Call call, int error, int attempt) {
    if (!isDumpCall(call) || call == Call::receiveFrom) {
        setUpWrongly("fail() takes a call of a dump other than recvfrom (see failReceive)");
    }
    dumpRules_.push_back(
        {.does = DumpRule::Does::fail, .dump = dump, .call = call, .nth = attempt, .error = error});
    return *this;
}

// The number is that of the datagram about to be delivered, not of the recvfrom call. Calls that
// end in EAGAIN do not advance it, so a test need not know how often the report tries.
FakeKernel& FakeKernel::failReceive(const Dump& dump, int error, int datagram) {
    dumpRules_.push_back({.does = DumpRule::Does::fail,
                          .dump = dump,
                          .call = Call::receiveFrom,
                          .nth = datagram,
                          .error = error});
    return *this;
}

// Holds a send or one datagram back by ms on the simulated clock, counted from the first time the
// fake is asked whether it is ready. The value forever holds it back for good. The datagram number
// is ignored for a send, which is held only before the first request.
FakeKernel& FakeKernel::delay(const Dump& dump, Call call, std::int64_t ms, int datagram) {
    if (call != Call::sendTo && call != Call::receiveFrom) {
        setUpWrongly("delay() holds back a send or a receive");
    }
    dumpRules_.push_back({.does = DumpRule::Does::delay,
                          .dump = dump,
                          .call = call,
                          .nth = call == Call::sendTo ? 1 : datagram,
                          .delayMs = ms});
    return *this;
}

// Puts a made-up datagram into the reply as number nth. It takes nothing out of the real reply:
// crafted as number 1, it comes first and the real first datagram follows as number 2. It can also
// follow the last real one, where a kernel would stay quiet.
FakeKernel& FakeKernel::craft(const Dump& dump, Crafted datagram, int nth, Sender from) {
    dumpRules_.push_back({.does = DumpRule::Does::craft,
                          .dump = dump,
                          .call = Call::receiveFrom,
                          .nth = nth,
                          .datagram = std::move(datagram),
                          .from = from});
    return *this;
}

// Replaces the whole reply, the closing NLMSG_DONE included, so the test must supply whatever end
// of the dump it wants the reader to see.
FakeKernel& FakeKernel::reply(const Dump& dump, std::vector<Crafted> datagrams) {
    dumpRules_.push_back(
        {.does = DumpRule::Does::reply, .dump = dump, .datagrams = std::move(datagrams)});
    return *this;
}

FakeKernel& FakeKernel::interrupt(const Dump& dump) {
    dumpRules_.push_back({.does = DumpRule::Does::interrupt, .dump = dump});
    return *this;
}

// Changes just what getsockname reports for the dump's socket; the socket itself keeps working as
// a netlink socket.
FakeKernel& FakeKernel::ownFamily(const Dump& dump, sa_family_t family) {
    dumpRules_.push_back({.does = DumpRule::Does::ownFamily, .dump = dump, .value = family});
    return *this;
}

FakeKernel& FakeKernel::ownAddressLength(const Dump& dump, socklen_t length) {
    dumpRules_.push_back(
        {.does = DumpRule::Does::ownLength, .dump = dump, .value = static_cast<int>(length)});
    return *this;
}

// The words before the name are half of the key: openAt() asks faults_ with the same "open of ",
// so the two strings must be changed together. The same holds for the other named faults below.
FakeKernel& FakeKernel::failOpen(std::string name, int error) {
    faults_.add("open of ", std::move(name), error);
    return *this;
}

FakeKernel& FakeKernel::failClose(std::string name, int error) {
    faults_.add("close of ", std::move(name), error);
    return *this;
}

FakeKernel& FakeKernel::failSwitchInto(std::string entry, int error) {
    faults_.add("switch into ", std::move(entry), error);
    return *this;
}

// The entry is the one opened last before the switch home, which openAt() keeps in lastEntry_. The
// descriptor switched to is the same after each visit and could not tell them apart.
FakeKernel& FakeKernel::failSwitchBack(std::string entry, int error) {
    faults_.add("switch back after ", std::move(entry), error);
    return *this;
}

FakeKernel& FakeKernel::failNamespaceId(std::string entry, int error) {
    faults_.add("namespace id of ", std::move(entry), error);
    return *this;
}

// An empty name hits the first read of a directory. Otherwise the fault hits the read that would
// begin with this name, or, for endOfDirectory, the one that would report the end.
FakeKernel& FakeKernel::failDirectoryRead(int error, std::string name) {
    faults_.add("read of directory at ", std::move(name), error);
    return *this;
}

FakeKernel& FakeKernel::failWrite(std::string text, int error) {
    faults_.add("write of ", std::move(text), error, true);
    return *this;
}

FakeKernel& FakeKernel::failHostname(int error) {
    faults_.add("uname", "", error);
    return *this;
}

FakeKernel& FakeKernel::failWallClock(int error) {
    faults_.add("read of the wall clock", "", error);
    return *this;
}

// The time is relative to the start of the run. The list stays sorted because pollFds() looks at
// its front alone.
FakeKernel& FakeKernel::signalAt(std::int64_t ms) {
    signals_.push_back(startTime + ms);
    std::sort(signals_.begin(), signals_.end());
    return *this;
}

// Decides whether a rule written for dump applies to this socket. For an address dump with no link
// named, the number is compared with the count over all links: the second address dump in "blue"
// matches addressesOf("blue", "", 2) even if it is the first for its own link.
bool FakeKernel::targets(const Dump& dump, const Socket& socket) {
    const Dump& is = socket.is;
    if (dump.space != is.space || dump.kind != is.kind) {
        return false;
    }
    if (dump.kind == Dump::Kind::addresses && dump.link.empty()) {
        return dump.listing == socket.listingOfAny;
    }
    return dump.link == is.link && dump.listing == is.listing;
}

// Finds the first matching rule in the order of adding, whether it has hit or not; marking it as
// hit is left to the caller. Rules that shape a whole dump ignore call and nth, which is why their
// callers pass 0.
FakeKernel::DumpRule* FakeKernel::dumpRule(DumpRule::Does does, const Socket& socket, Call call,
                                           int nth) {
    for (DumpRule& rule : dumpRules_) {
        const bool anyCall = does == DumpRule::Does::reply || does == DumpRule::Does::interrupt ||
                             does == DumpRule::Does::ownFamily || does == DumpRule::Does::ownLength;
        if (rule.does == does && (anyCall || (rule.call == call && rule.nth == nth)) &&
            targets(rule.dump, socket)) {
            return &rule;
        }
    }
    return nullptr;
}

// Gives the error a test planned for this call on this dump, or 0. A fault hits once, so a retry
// goes through.
int FakeKernel::dumpFault(Socket& socket, Call call) {
    int& tries = socket.tries[call];
    ++tries;
    // Receives count by datagrams delivered. A failed receive delivers none, so the retry finds
    // the same rule again, and its hit mark is what lets the datagram pass.
    const int nth = call == Call::receiveFrom ? socket.delivered + 1 : tries;
    DumpRule* rule = dumpRule(DumpRule::Does::fail, socket, call, nth);
    if (rule == nullptr || rule->hit) {
        return 0;
    }
    rule->hit = true;
    return rule->error;
}

// Gives the socket the name by which rules know it: namespace, kind, link, and how often such a
// dump has been made. openSocket() calls it with a guess, as nothing has been requested yet, and
// answer() calls it again when the request shows another kind.
void FakeKernel::identify(Socket& socket, Dump::Kind kind) {
    Dump& is = socket.is;
    if (socket.identified) {
        // Taken for the other kind before its request: counted again as what it is.
        --listings_[{is.space, is.kind, is.link}];
        if (is.kind == Dump::Kind::addresses) {
            --listings_[{is.space, is.kind, ""}];
        }
    }
    is.space = nameOf(socket.space);
    is.kind = kind;
    // An address request does not say which link it is made for. The link whose name was last
    // written to the output is taken for it; see noteLinkNames().
    is.link = kind == Dump::Kind::addresses ? lastLinkNamed_ : "";
    is.listing = ++listings_[{is.space, is.kind, is.link}];
    // Without a link the count just made already is the one under the empty link, so it is taken
    // over instead of being raised a second time.
    socket.listingOfAny = kind == Dump::Kind::addresses && !is.link.empty()
                              ? ++listings_[{is.space, is.kind, ""}]
                              : is.listing;
    socket.identified = true;
}

// Remembers the last link of the current namespace that the output names, so that a following
// address dump can be tied to it. Escape sequences are dropped first: "\x1b[1meth0\x1b[0m up"
// becomes "eth0 up" and matches eth0. A name counts just as a whole word between spaces or line
// ends.
void FakeKernel::noteLinkNames(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            plain += text[i];
            continue;
        }
        // An escape sequence: CSI up to its final byte, OSC up to BEL or ST.
        if (i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7e)) {
                ++i;
            }
        } else if (i + 1 < text.size() && text[i + 1] == ']') {
            // The scan starts on the ESC itself, and the byte before is read only when the current
            // one is a backslash, so the index cannot fall below 0.
            while (i < text.size() && text[i] != '\a' &&
                   (text[i] != '\\' || text[i - 1] != '\x1b')) {
                ++i;
            }
        }
    }
    std::size_t at = 0;
    while (at < plain.size()) {
        // With no separator left, find_first_of() gives npos, which the minimum turns into the end
        // of the text. Two separators in a row give an empty word, skipped below.
        const std::size_t end = std::min(plain.find_first_of(" \n", at), plain.size());
        const std::string_view word = std::string_view(plain).substr(at, end - at);
        for (const FakeLink& link : current_->links) {
            if (!word.empty() && word == link.name) {
                lastLinkNamed_ = link.name;
            }
        }
        at = end + 1;
    }
}

// ---- Bookkeeping ----------------------------------------------------------------------------

void FakeKernel::enter(Call call, bool closesVisit) {
    // Called first by the fake's system calls. A visit of an entry stays pending after its handle
    // is closed, and the next call other than setns records it with the namespace the thread is in
    // by then. A report that fails to switch back is thus caught with the wrong namespace beside
    // the entry.
    ++counts_[call];
    if (closesVisit && visit_) {
        visits_.push_back({*visit_, nameOf(current_)});
        visit_.reset();
    }
}

// The common way out of a failing call. errno is set after the log line is built, since allocating
// memory for it could change errno.
int FakeKernel::failWith(int error, std::string entry) {
    log_.push_back(std::move(entry) + " = -1 " + errorName(error));
    errno = error;
    return -1;
}

int FakeKernel::allocate(Descriptor descriptor) {
    // Descriptors 1 and 2 are always taken; 0 is free once standard input is closed.
    int fd = standardInputClosed ? 0 : 3;
    // The lowest free number is taken, as Linux does. With standard input closed, the first
    // descriptor is 0 and the next is 3, because 1 and 2 are stepped over.
    while (open_.contains(fd) || fd == STDOUT_FILENO || fd == STDERR_FILENO) {
        ++fd;
    }
    open_.emplace(fd, std::move(descriptor));
    return fd;
}

// The pointer leads into the table of open descriptors and must not be used once closeFd() has
// erased the entry.
FakeKernel::Descriptor* FakeKernel::find(int fd) {
    const auto it = open_.find(fd);
    return it == open_.end() ? nullptr : &it->second;
}

// Host descriptors share the one table, so their numbers cannot clash with the report's own, and
// one left open is noted by endRun() like the others.
int FakeKernel::holdForHost(FakeHostHandle handle) {
    return allocate({.kind = Descriptor::Kind::host, .host = std::move(handle)});
}

// Gives nullptr both for a number that is not open and for a descriptor of another kind, so the
// caller cannot tell the two apart from this alone.
FakeHostHandle* FakeKernel::hostHandle(int fd) {
    Descriptor* descriptor = find(fd);
    return descriptor == nullptr || descriptor->kind != Descriptor::Kind::host ? nullptr
                                                                               : &descriptor->host;
}

// Finds the socket behind fd for the named call, and notes a problem when there is none. The
// callers then fail with EBADF, also where fd is open but is not a socket.
FakeKernel::Socket* FakeKernel::socketOf(int fd, std::string_view call) {
    Descriptor* descriptor = find(fd);
    if (descriptor == nullptr || descriptor->kind != Descriptor::Kind::socket) {
        problem(std::string(call) + " on descriptor " + std::to_string(fd) + ", no open socket");
        return nullptr;
    }
    return &descriptor->socket;
}

// Namespaces are told apart by address, not by content: two with equal links are still two. The
// starting one is checked first because it is not in the map.
std::string FakeKernel::nameOf(const FakeNamespace* space) const {
    if (space == &start) {
        return std::string(startingName);
    }
    for (const auto& [name, named] : namespaces) {
        if (&named == space) {
            return name;
        }
    }
    return "(unknown namespace)";
}

std::string FakeKernel::describe(const Descriptor& descriptor) const {
    const std::string entry = descriptor.entry.empty() ? "" : " (entry " + descriptor.entry + ")";
    switch (descriptor.kind) {
        case Descriptor::Kind::network:
            return "network namespace " + nameOf(descriptor.space) + entry;
        case Descriptor::Kind::otherNamespace:
            return "namespace of another type" + entry;
        case Descriptor::Kind::file:
            return "file" + entry;
        case Descriptor::Kind::directory:
            return "directory" + entry;
        case Descriptor::Kind::netnsDirectory:
            return "directory " + std::string(netnsDirectory);
        case Descriptor::Kind::socket:
            return "socket of " + describeDump(descriptor.socket.is);
        case Descriptor::Kind::host:
            return "view descriptor of " + descriptor.host.what;
    }
    return "descriptor";
}

// Gives one line for each open descriptor, its number first, as in "3 network namespace blue
// (entry blue)".
std::vector<std::string> FakeKernel::openDescriptors() const {
    std::vector<std::string> described;
    described.reserve(open_.size());
    for (const auto& [fd, descriptor] : open_) {
        described.push_back(std::to_string(fd) + " " + describe(descriptor));
    }
    return described;
}

std::string FakeKernel::currentNamespace() const {
    return nameOf(current_);
}

std::size_t FakeKernel::count(Call call) const {
    const auto it = counts_.find(call);
    return it == counts_.end() ? 0 : static_cast<std::size_t>(it->second);
}

// Dumps are numbered from 1, so the first socket gets 100001. As no two sockets share an id, a
// reply made out to another port id can be recognised.
std::uint32_t FakeKernel::portIdOf(int dump) const {
    return 100'000U + static_cast<std::uint32_t>(dump);
}

// Closes the books of a run; a second call does nothing, so problems are not noted twice. A fault
// that never hit counts as a problem because the test then did not exercise what it claims to.
void FakeKernel::endRun() {
    if (ended_) {
        return;
    }
    ended_ = true;
    if (visit_) {
        visits_.push_back({*visit_, nameOf(current_)});
        visit_.reset();
    }
    for (const std::string& left : openDescriptors()) {
        problem("open at the end of the run: " + left);
    }
    if (current_ != &start) {
        problem("the run ended in namespace " + nameOf(current_));
    }
    for (const DumpRule& rule : dumpRules_) {
        if (!rule.hit) {
            problem("a fault never hit: " + describeDump(rule.dump));
        }
    }
    for (std::string& missed : faults_.missed()) {
        problem(std::move(missed));
    }
}

// Lists the names as a read of the directory will give them. Without readOrder they come in
// descending order, so a report that shows them ascending has to sort: entries a and b read as
// ".", "..", "b", "a".
std::vector<std::string> FakeKernel::directoryNames() const {
    std::vector<std::string> names;
    names.reserve(namespaces.size() + entries.size() + 2);
    for (const auto& [name, space] : namespaces) {
        names.push_back(name);
    }
    for (const auto& [name, entry] : entries) {
        if (namespaces.contains(name)) {
            // Set up wrongly: one name cannot be two entries.
            std::fprintf(stderr, "fake kernel: %s is both a namespace and an entry\n",
                         name.c_str());
            std::abort();
        }
        names.push_back(name);
    }
    if (readOrder.empty()) {
        std::sort(names.begin(), names.end(), std::greater<>());
    } else {
        std::vector<std::string> sortedOrder = readOrder;
        std::sort(sortedOrder.begin(), sortedOrder.end());
        std::sort(names.begin(), names.end());
        // Both lists are sorted, so equality means the same names the same number of times. A
        // missing, unknown or repeated name in readOrder stops the test.
        if (sortedOrder != names) {
            std::fputs("fake kernel: readOrder does not name every entry once\n", stderr);
            std::abort();
        }
        names = readOrder;
    }
    // The dot names are put in after the check, so readOrder must not contain them.
    names.insert(names.begin(), {".", ".."});
    return names;
}

std::optional<FakeKernel::Resolved> FakeKernel::resolve(const std::string& name, bool follow,
                                                        int& error) const {
    // Two kinds of failure are kept apart. A name that leads nowhere gives nullopt and sets error;
    // a file that exists but cannot be opened gives a result with its own error field, which the
    // caller must look at. With follow false, a link is reported as itself, as lstat and a
    // directory read need it.
    std::string at = name;
    for (int hops = 0;; ++hops) {
        if (at == "." || at == "..") {
            return Resolved{.kind = FakeEntry::Kind::directory};
        }
        // After a hop this tests a link's target, so links resolve only to a plain name in the
        // same directory; a target with a slash counts as missing.
        if (at.empty() || at.find('/') != std::string::npos) {
            error = ENOENT;
            return std::nullopt;
        }
        if (const auto named = namespaces.find(at); named != namespaces.end()) {
            // The kind says no more than that this is a network namespace; which one it is stands
            // in space.
            return Resolved{.kind = FakeEntry::Kind::startingNamespace, .space = &named->second};
        }
        const auto found = entries.find(at);
        if (found == entries.end()) {
            error = ENOENT;
            return std::nullopt;
        }
        const FakeEntry& entry = found->second;
        switch (entry.kind) {
            case FakeEntry::Kind::startingNamespace:
                return Resolved{.kind = entry.kind, .space = &start};
            case FakeEntry::Kind::vanishing:
                error = ENOENT;
                return std::nullopt;
            case FakeEntry::Kind::symlink:
                if (!follow) {
                    return Resolved{.kind = entry.kind};
                }
                // Forty links are followed, the limit of Linux, and the forty-first gives ELOOP. A
                // link to itself ends here instead of looping for ever.
                if (hops >= 40) {
                    error = ELOOP;
                    return std::nullopt;
                }
                at = entry.target;
                continue;
            default:
                return Resolved{.kind = entry.kind, .error = entry.error};
        }
    }
}

// ---- Route netlink --------------------------------------------------------------------------

std::vector<ByteVector> FakeKernel::answer(Socket& socket, const ByteVector& request,
                                           std::string& what) {
    // Bytes too short for a header leave it all zero. Such a request matches none of the known
    // ones and ends in the branch for unknown requests.
    nlmsghdr header{};
    if (request.size() >= sizeof header) {
        std::memcpy(&header, request.data(), sizeof header);
    }
    const std::uint32_t sequence = header.nlmsg_seq;
    // A namespace-id request is known by its type, an address dump by its complete bytes. Whatever
    // is left counts as a link dump, also when it turns out not to be understood.
    const Dump::Kind kind = header.nlmsg_type == RTM_GETNSID          ? Dump::Kind::namespaceIds
                            : request == addressDumpMessage(sequence) ? Dump::Kind::addresses
                                                                      : Dump::Kind::links;
    // The guess made when the socket was opened was wrong: count the dump as what it is before
    // looking up the rules for its reply.
    if (kind != socket.is.kind) {
        identify(socket, kind);
    }
    if (kind == Dump::Kind::namespaceIds) {
        return {answerNamespaceId(socket, header, request, what)};
    }
    DumpRule* interrupted = dumpRule(DumpRule::Does::interrupt, socket, Call::sendTo, 0);
    if (interrupted != nullptr) {
        interrupted->hit = true;
    }
    // An interrupted dump carries NLM_F_DUMP_INTR on each of its messages, the closing one too. A
    // reader has to notice it there, as the data looks complete otherwise.
    const std::uint16_t flags = NLM_F_MULTI | (interrupted != nullptr ? NLM_F_DUMP_INTR : 0);

    std::vector<ByteVector> messages;
    // The request is compared byte for byte with the expected one built from its own sequence
    // number, so a wrong flag, length or attribute makes it unknown.
    if (request == linkDumpMessage(sequence)) {
        what = "link " + std::to_string(sequence);
        for (const FakeLink& link : socket.space->links) {
            messages.push_back(
                message(RTM_NEWLINK, flags, sequence, socket.portId,
                        linkMessagePayload(link, linkNetnsIdOf(*socket.space, link))));
        }
    } else if (request == addressDumpMessage(sequence)) {
        what = "address " + std::to_string(sequence);
        for (const FakeAddress& address : socket.space->addresses) {
            messages.push_back(message(RTM_NEWADDR, flags, sequence, socket.portId,
                                       addressMessagePayload(address)));
        }
    } else {
        what = "unknown";
        problem("request not understood on dump " + std::to_string(socket.dump) + ": " +
                hexOf(request));
        // The kernel's answer to a request it cannot take: the error and the request's header.
        ByteVector error = codePayload(-EINVAL);
        appendValue(error, header);
        return {message(NLMSG_ERROR, 0, sequence, socket.portId, error)};
    }

    // Looked up after the request was recognised, so a crafted reply does not excuse a malformed
    // request. The datagrams are made with the real sequence and port id, which the test may use
    // or replace.
    if (DumpRule* crafted = dumpRule(DumpRule::Does::reply, socket, Call::sendTo, 0)) {
        crafted->hit = true;
        std::vector<ByteVector> datagrams;
        datagrams.reserve(crafted->datagrams.size());
        for (const Crafted& make : crafted->datagrams) {
            datagrams.push_back(make(sequence, socket.portId));
        }
        return datagrams;
    }

    // The messages are packed whole into datagrams of at most datagramLimit bytes. With a limit of
    // 100, messages of 60, 30 and 20 bytes give one datagram of 90 and one of 20. A message larger
    // than the limit travels alone in a datagram of its size.
    messages.push_back(message(NLMSG_DONE, flags, sequence, socket.portId, codePayload(0)));
    std::vector<ByteVector> datagrams;
    ByteVector filling;
    for (const ByteVector& m : messages) {
        if (!filling.empty() && filling.size() + m.size() > datagramLimit) {
            datagrams.push_back(std::move(filling));
            // A moved-from vector has no guaranteed content; clearing it makes it empty for
            // certain.
            filling.clear();
        }
        filling.insert(filling.end(), m.begin(), m.end());
    }
    // This last datagram is never empty, because the closing message is in the list even when a
    // namespace has no links.
    datagrams.push_back(std::move(filling));
    return datagrams;
}

// Looks up the id that space uses for the namespace called name. Ids set by the test win over the
// derived ones, and nullopt means that none is assigned. It assigns nothing itself.
std::optional<std::int32_t> FakeKernel::idFor(const FakeNamespace& space,
                                              const std::string& name) const {
    if (const auto set = space.ids.find(name); set != space.ids.end()) {
        return set->second;
    }
    if (const auto derived = derivedIds_.find(&space); derived != derivedIds_.end()) {
        if (const auto id = derived->second.find(name); id != derived->second.end()) {
            return id->second;
        }
    }
    return std::nullopt;
}

std::optional<std::int32_t> FakeKernel::linkNetnsIdOf(const FakeNamespace& space,
                                                      const FakeLink& link) {
    // An id given on the link is taken as it stands. One is derived only when the world asks for
    // it, and only for veth links.
    if (link.linkNetnsId || !derivePeerIds || link.kind != "veth") {
        return link.linkNetnsId;
    }
    // Both ends must point at each other: the other's index is this link's peer index and the
    // reverse. Comparing addresses keeps a link whose peer index is its own from being taken for
    // its own other end. The casts let the two index types be compared without a change of sign.
    const auto holdsOtherEnd = [&](const FakeNamespace& other) {
        return std::any_of(other.links.begin(), other.links.end(), [&](const FakeLink& end) {
            return &end != &link && end.kind == "veth" &&
                   static_cast<std::int64_t>(end.index) ==
                       static_cast<std::int64_t>(link.peerIndex) &&
                   static_cast<std::int64_t>(end.peerIndex) ==
                       static_cast<std::int64_t>(link.index);
        });
    };
    // The starting namespace is searched first and the named ones follow in map order. If several
    // namespaces hold a link with fitting numbers, the first one found counts.
    const FakeNamespace* otherEnd = holdsOtherEnd(start) ? &start : nullptr;
    for (const auto& [name, named] : namespaces) {
        if (otherEnd == nullptr && holdsOtherEnd(named)) {
            otherEnd = &named;
        }
    }
    // With both ends in one namespace no id is given, as the kernel leaves IFLA_LINK_NETNSID out
    // for such a pair.
    if (otherEnd == nullptr || otherEnd == &space) {
        return std::nullopt;
    }
    const std::string name = nameOf(otherEnd);
    if (const auto id = idFor(space, name)) {
        return id;
    }
    // Ids belong to the asking namespace and are handed out in order, the first 100000 and the
    // second 100001. Once stored, idFor() finds them, so a later link dump and a namespace-id
    // request give the same number for the same peer.
    auto& assigned = derivedIds_[&space];
    // Apart from any id a world sets.
    const auto id = static_cast<std::int32_t>(100'000 + assigned.size());
    assigned[name] = id;
    return id;
}

ByteVector FakeKernel::answerNamespaceId(const Socket& socket, const nlmsghdr& header,
                                         const ByteVector& request, std::string& what) {
    const std::uint32_t sequence = header.nlmsg_seq;
    const std::uint32_t portId = socket.portId;
    // The kernel's refusal: the error and the request's header.
    const auto refused = [&](int error) {
        ByteVector payload = codePayload(-error);
        appendValue(payload, header);
        return message(NLMSG_ERROR, 0, sequence, portId, payload);
    };
    std::uint32_t fd = 0;
    // The place of the descriptor number in the request: 16 bytes of netlink header, the one-byte
    // rtgenmsg padded to 4, and 4 bytes of attribute header make 24. At least 28 bytes are needed
    // to read it.
    const std::size_t fdAt = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtgenmsg)) + RTA_LENGTH(0);
    if (request.size() >= fdAt + sizeof fd) {
        std::memcpy(&fd, request.data() + fdAt, sizeof fd);
    }
    what = "nsid " + std::to_string(sequence) + " fd " + std::to_string(fd);
    // Building the request anew from the number just read and comparing all bytes also checks the
    // attribute's type, its length and the flags.
    if (request != namespaceIdMessage(sequence, fd)) {
        problem("namespace-id request not understood: " + hexOf(request));
        return refused(EINVAL);
    }
    const Descriptor* asked = find(static_cast<int>(fd));
    if (asked == nullptr) {
        return refused(EBADF);
    }
    if (const int error =
            asked->entry.empty() ? 0 : faults_.take("namespace id of ", asked->entry)) {
        return refused(error);
    }
    // An open descriptor that is not a network namespace gives EINVAL, while one that is not open
    // gave EBADF above.
    if (asked->kind != Descriptor::Kind::network) {
        return refused(EINVAL);
    }
    // Asked in the namespace the socket was opened in, wherever the thread is now.
    const FakeNamespace* asker = socket.space;
    // A namespace without an id is no error: the answer carries NETNSA_NSID_NOT_ASSIGNED, and the
    // reader must check for that value.
    const std::int32_t answered =
        idFor(*asker, nameOf(asked->space)).value_or(NETNSA_NSID_NOT_ASSIGNED);
    const ByteVector payload =
        namespaceIdPayload({u32Attribute(NETNSA_NSID, static_cast<std::uint32_t>(answered))});
    // A single message without NLM_F_MULTI. No NLMSG_DONE follows, so a reader that waits for one
    // finds the socket quiet.
    return message(RTM_NEWNSID, 0, sequence, portId, payload);
}

// Gives the time on the simulated clock at which the next datagram can be read: now or later, or
// nullopt when none will come. pollFds() and receiveFrom() both go by it, so they cannot disagree.
std::optional<std::int64_t> FakeKernel::readyToReceive(Socket& socket) {
    if (!socket.requested) {
        return std::nullopt;
    }
    const int next = socket.delivered + 1;
    if (dumpRule(DumpRule::Does::craft, socket, Call::receiveFrom, next) == nullptr &&
        socket.replies.empty()) {
        return std::nullopt;  // the reply is over: a kernel would keep the socket quiet
    }
    if (DumpRule* held = dumpRule(DumpRule::Does::delay, socket, Call::receiveFrom, next)) {
        held->hit = true;
        // The time of arrival is fixed when first asked for. With a delay of 50 asked for at 1000
        // it is 1050, and asking again at 1020 does not push it to 1070. receiveFrom() clears it
        // after a delivery, so the next datagram gets its own.
        if (!socket.arrival) {
            socket.arrival = held->delayMs == forever ? forever : now_ + held->delayMs;
        }
        return *socket.arrival == forever ? std::nullopt : socket.arrival;
    }
    return now_;
}

// The counterpart for sending. A delay holds back the first request; once one has been taken, the
// socket stays ready. Its waiting time also starts at the first poll or send, not at the opening
// of the socket.
std::optional<std::int64_t> FakeKernel::readyToSend(Socket& socket) {
    if (DumpRule* held = dumpRule(DumpRule::Does::delay, socket, Call::sendTo, 1);
        held != nullptr && !socket.requested) {
        held->hit = true;
        if (!socket.sendArrival) {
            socket.sendArrival = held->delayMs == forever ? forever : now_ + held->delayMs;
        }
        return *socket.sendArrival == forever ? std::nullopt : socket.sendArrival;
    }
    return now_;
}

int FakeKernel::openSocket(int domain, int type, int protocol) {
    enter(Call::openSocket);
    // Failed opens are counted as well, so a dump's number and the port id made from it depend on
    // the attempts before it.
    const int dump = ++sockets_;
    const std::string entry = "socket";
    Descriptor descriptor;
    descriptor.kind = Descriptor::Kind::socket;
    descriptor.socket.dump = dump;
    descriptor.socket.space = current_;
    Socket& socket = descriptor.socket;
    // Identified before the fault check, since faults are found by what the dump is. The first
    // socket after a switch is guessed to be for links and later ones for addresses; answer() puts
    // a wrong guess right.
    identify(socket, dumpedSinceSwitch_ ? Dump::Kind::addresses : Dump::Kind::links);
    dumpedSinceSwitch_ = true;
    if (const int error = dumpFault(socket, Call::openSocket)) {
        return failWith(error, entry);
    }
    const int extraFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
    // A wrong socket type is noted but still opened, so the rest of the run can be examined.
    // SOCK_NONBLOCK is optional, SOCK_CLOEXEC is required.
    if (domain != AF_NETLINK || protocol != NETLINK_ROUTE || (type & ~extraFlags) != SOCK_RAW ||
        (type & SOCK_CLOEXEC) == 0) {
        problem("dump of " + describeDump(socket.is) + " on no close-on-exec route-netlink socket");
    }
    // Holds the report to one open socket at a time. The new one is not yet in the table, so it
    // does not find itself.
    for (const auto& [fd, open] : open_) {
        if (open.kind == Descriptor::Kind::socket) {
            problem("dump of " + describeDump(socket.is) + " opened its socket while " +
                    describe(open) + " is open");
        }
    }
    const int fd = allocate(std::move(descriptor));
    log_.push_back(entry + " = " + std::to_string(fd));
    return fd;
}

int FakeKernel::bindSocket(int fd, const sockaddr* address, socklen_t length) {
    enter(Call::bindSocket);
    const std::string entry = "bind " + std::to_string(fd);
    Socket* socket = socketOf(fd, "bind");
    if (socket == nullptr) {
        return failWith(EBADF, entry);
    }
    if (const int error = dumpFault(*socket, Call::bindSocket)) {
        return failWith(error, entry);
    }
    if (!isKernelAddress(address, length)) {
        problem("bind of " + describeDump(socket->is) + " not to port id 0, no groups");
    }
    // A second bind fails as on Linux, and so does a bind after a send, which has already given
    // the socket its port id.
    if (socket->portId != 0) {
        return failWith(EINVAL, entry);
    }
    socket->portId = portIdOf(socket->dump);
    log_.push_back(entry + " = 0");
    return 0;
}

// Takes the request and builds the whole reply at once; receiveFrom() then hands it out by
// datagrams. The simulated clock does not move here.
ssize_t FakeKernel::sendTo(int fd, const void* buffer, std::size_t length, int flags,
                           const sockaddr* address, socklen_t addressLength) {
    enter(Call::sendTo);
    std::string entry = "sendto " + std::to_string(fd);
    Socket* socket = socketOf(fd, "sendto");
    if (socket == nullptr) {
        return failWith(EBADF, entry);
    }
    if (const int error = dumpFault(*socket, Call::sendTo)) {
        return failWith(error, entry);
    }
    if (flags != 0 || !isKernelAddress(address, addressLength)) {
        problem("sendto of " + describeDump(socket->is) + " with flags or not to the kernel");
    }
    // A held-back send gives EAGAIN however the socket was opened, so a caller has to poll for
    // POLLOUT and try again.
    if (const auto ready = readyToSend(*socket); !ready || *ready > now_) {
        return failWith(EAGAIN, entry);
    }
    // A dump's socket may carry one request. A namespace-id socket may be used again, provided the
    // reply before has been read to its end.
    if (socket->requested &&
        (socket->is.kind != Dump::Kind::namespaceIds || !socket->replies.empty())) {
        problem("a second request on the socket of " + describeDump(socket->is) +
                (socket->replies.empty() ? "" : " before its reply was read"));
    }
    if (socket->portId == 0) {
        socket->portId = portIdOf(socket->dump);  // sending binds an unbound socket
    }
    const auto* first = static_cast<const std::byte*>(buffer);
    const ByteVector request(first, first + length);
    std::string what;
    socket->replies = {};
    // The call may identify the socket anew. Rules for the receives that follow are therefore
    // matched against the kind that was really requested.
    for (ByteVector& datagram : answer(*socket, request, what)) {
        socket->replies.push_back(std::move(datagram));
    }
    // The sequence number is kept for crafted datagrams, which are made only when they are
    // received.
    if (request.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, request.data(), sizeof header);
        socket->sequence = header.nlmsg_seq;
    }
    socket->requested = true;
    log_.push_back(entry + " " + what + " = " + std::to_string(length));
    return static_cast<ssize_t>(length);
}

int FakeKernel::getSocketName(int fd, sockaddr* address, socklen_t* length) {
    enter(Call::getSocketName);
    const std::string entry = "getsockname " + std::to_string(fd);
    Socket* socket = socketOf(fd, "getsockname");
    if (socket == nullptr) {
        return failWith(EBADF, entry);
    }
    if (const int error = dumpFault(*socket, Call::getSocketName)) {
        return failWith(error, entry);
    }
    if (address == nullptr || length == nullptr || *length < sizeof(sockaddr_nl)) {
        problem("getsockname of " + describeDump(socket->is) + " with no room");
        return failWith(EINVAL, entry);
    }
    sockaddr_nl own{};
    // The two rules are independent: a test can give a wrong family with the right length or the
    // reverse. The whole address is copied either way, so a wrong length is a wrong report, not
    // missing data.
    DumpRule* family = dumpRule(DumpRule::Does::ownFamily, *socket, Call::getSocketName, 0);
    own.nl_family =
        family == nullptr ? sa_family_t{AF_NETLINK} : static_cast<sa_family_t>(family->value);
    own.nl_pid = socket->portId;
    std::memcpy(address, &own, sizeof own);
    DumpRule* ownLength = dumpRule(DumpRule::Does::ownLength, *socket, Call::getSocketName, 0);
    *length =
        ownLength == nullptr ? socklen_t{sizeof own} : static_cast<socklen_t>(ownLength->value);
    for (DumpRule* used : {family, ownLength}) {
        if (used != nullptr) {
            used->hit = true;
        }
    }
    log_.push_back(entry + " = 0");
    return 0;
}

ssize_t FakeKernel::receiveFrom(int fd, void* buffer, std::size_t length, int flags,
                                sockaddr* address, socklen_t* addressLength) {
    enter(Call::receiveFrom);
    const std::string entry = "recvfrom " + std::to_string(fd);
    Socket* socket = socketOf(fd, "recvfrom");
    if (socket == nullptr) {
        return failWith(EBADF, entry);
    }
    // A fault comes before anything is taken from the queue, so the datagram is still there for
    // the next call.
    if (const int error = dumpFault(*socket, Call::receiveFrom)) {
        return failWith(error, entry);
    }
    if (flags != 0 || address == nullptr || addressLength == nullptr ||
        *addressLength < sizeof(sockaddr_nl)) {
        problem("recvfrom of " + describeDump(socket->is) +
                " with flags or without room for the sender");
    }
    // EAGAIN covers a datagram that is not due yet and also a reply that is over, so reading past
    // the end never yields an empty success.
    if (const auto ready = readyToReceive(*socket); !ready || *ready > now_) {
        return failWith(EAGAIN, entry);
    }
    ByteVector datagram;
    Sender from;
    if (DumpRule* crafted =
            dumpRule(DumpRule::Does::craft, *socket, Call::receiveFrom, socket->delivered + 1)) {
        crafted->hit = true;
        datagram = crafted->datagram(socket->sequence, socket->portId);
        from = crafted->from;
    } else {
        // There is a datagram here: without a craft rule for this number, readyToReceive() reports
        // ready only if the queue is not empty.
        datagram = std::move(socket->replies.front());
        socket->replies.pop_front();
    }
    ++socket->delivered;
    socket->arrival.reset();
    socket->tries[Call::receiveFrom] = 0;

    // Only the datagram's own bytes: the rest of the buffer keeps what it held. An empty
    // datagram has no bytes to copy (and no data pointer to copy from).
    const std::size_t copied = std::min(length, datagram.size());
    if (copied > 0) {
        std::memcpy(buffer, datagram.data(), copied);
    }
    // The copy is bounded by the caller's room, by the length the sender claims and by the size of
    // the address. The claimed length is reported back even if it is larger than what was copied,
    // as recvfrom does.
    if (address != nullptr && addressLength != nullptr) {
        sockaddr_nl source{};
        source.nl_family = from.family;
        source.nl_pid = from.portId;
        std::memcpy(address, &source,
                    std::min({static_cast<std::size_t>(*addressLength),
                              static_cast<std::size_t>(from.length), sizeof source}));
        *addressLength = from.length;
    }
    // What did not fit into the buffer is lost, as for a datagram socket read without flags; the
    // result shows just the bytes copied.
    log_.push_back(entry + " = " + std::to_string(copied));
    return static_cast<ssize_t>(copied);
}

// Waits on the simulated clock: if nothing is ready, time jumps to the first of a descriptor
// becoming ready, a signal or the time-out. A poll on several descriptors takes its planned fault
// from the first socket in the list.
int FakeKernel::pollFds(pollfd* fds, nfds_t count, int timeoutMs) {
    enter(Call::pollFds);
    std::string entry = "poll";
    Socket* socket = nullptr;
    for (nfds_t i = 0; i < count; ++i) {
        entry += ' ';
        entry += std::to_string(fds[i].fd);
        if (Descriptor* d = find(fds[i].fd);
            d != nullptr && d->kind == Descriptor::Kind::socket && socket == nullptr) {
            socket = &d->socket;
        }
    }
    // Recorded before the poll can fail, so a test sees the time-outs of failed and interrupted
    // polls too.
    pollTimeouts_.push_back(timeoutMs);
    if (socket != nullptr) {
        if (const int error = dumpFault(*socket, Call::pollFds)) {
            return failWith(error, entry);
        }
    }
    if (timeoutMs < 0) {
        // It would wait for ever on a kernel that stays silent; failed here, so that the run ends.
        problem("poll with a negative time-out, which waits without a limit");
        return failWith(EINVAL, entry);
    }

    // Gives the number of ready descriptors now, and the earliest time one becomes ready.
    const auto scan = [&](std::optional<std::int64_t>& earliest) {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            pollfd& p = fds[i];
            p.revents = 0;
            Descriptor* d = find(p.fd);
            // Marks the event when its time has come and otherwise remembers the earliest future
            // time. An event that was not asked for, or that will never come, has no effect on the
            // wait.
            const auto consider = [&](short event, std::optional<std::int64_t> at) {
                if ((p.events & event) == 0 || !at) {
                    return;
                }
                if (*at <= now_) {
                    p.revents = static_cast<short>(p.revents | event);
                } else if (!earliest || *at < *earliest) {
                    earliest = at;
                }
            };
            // Standard output is not in the descriptor table unless something else holds its
            // number. It is writable when the pipe has room, and otherwise at the next read on its
            // far end.
            if (p.fd == STDOUT_FILENO && d == nullptr && !outputClosed) {
                drainPipe();
                consider(POLLOUT, pipeRoom() > 0 ? std::optional(now_) : nextRead());
            } else if (d == nullptr) {
                // Like poll on Linux: a closed descriptor counts as ready with POLLNVAL, so the
                // call returns at once instead of waiting.
                p.revents = POLLNVAL;
            } else if (d->kind == Descriptor::Kind::socket) {
                consider(POLLIN, readyToReceive(d->socket));
                consider(POLLOUT, readyToSend(d->socket));
            }
            ready += p.revents != 0 ? 1 : 0;
        }
        return ready;
    };

    std::optional<std::int64_t> earliest;
    int ready = scan(earliest);
    if (ready == 0) {
        while (!signals_.empty() && signals_.front() < now_) {
            signals_.erase(signals_.begin());  // came while no poll waited
        }
        // At 1000 with a time-out of 50, something ready at 1040 wakes the poll at 1040. Something
        // ready at 1060 does not, and the poll ends at 1050 plus pollSlackMs, late as a real one
        // may be.
        const bool readyInTime = earliest && *earliest - now_ <= timeoutMs;
        const std::int64_t wakes = readyInTime ? *earliest : now_ + timeoutMs + pollSlackMs;
        // A signal counts only if it comes strictly before the wake-up; at the same moment the
        // ready descriptor or the time-out wins. It is used up here, so the repeated poll waits on
        // from the signal's time.
        if (!signals_.empty() && signals_.front() < wakes) {
            now_ = signals_.front();
            signals_.erase(signals_.begin());
            return failWith(EINTR, entry);
        }
        now_ = wakes;
        if (readyInTime) {
            // The first scan ran before the clock moved and left revents empty. After a time-out
            // they stay so, which is the result wanted.
            ready = scan(earliest);
        }
    }
    log_.push_back(entry + " = " + std::to_string(ready));
    return ready;
}

int FakeKernel::closeFd(int fd) {
    enter(Call::closeFd);
    const std::string entry = "close " + std::to_string(fd);
    Descriptor* descriptor = find(fd);
    if (descriptor == nullptr) {
        problem("close of descriptor " + std::to_string(fd) + ", which is not open");
        return failWith(EBADF, entry);
    }
    int error = 0;
    if (descriptor->kind == Descriptor::Kind::socket) {
        error = dumpFault(descriptor->socket, Call::closeFd);
    } else if (descriptor->kind != Descriptor::Kind::host) {
        // The name under which a close fault was registered: the entry, else the directory, else
        // the starting namespace. Sockets have their own rules above, and host descriptors take no
        // fault here.
        const std::string name = !descriptor->entry.empty() ? descriptor->entry
                                 : descriptor->kind == Descriptor::Kind::netnsDirectory
                                     ? std::string(theDirectory)
                                     : std::string(startingName);
        error = faults_.take("close of ", name);
    }
    // From here on the visit is pending: the switch home may still follow, and the next other call
    // records it. See enter().
    if (!descriptor->entry.empty()) {
        visit_.emplace(descriptor->entry);
    }
    // The descriptor pointer is dead after this line; what is needed from it has been copied
    // before.
    open_.erase(fd);
    // A failed close releases the descriptor all the same, as Linux does.
    if (error != 0) {
        return failWith(error, entry);
    }
    log_.push_back(entry + " = 0");
    return 0;
}

int FakeKernel::openAt(int directoryFd, const char* path, int flags, mode_t mode) {
    enter(Call::openAt);
    const std::string file = path;
    const std::string entry = "openat " + file;
    const std::string entryPrefix = std::string(netnsDirectory) + "/";
    // The directory's path with a trailing slash is not an entry with an empty name; it is treated
    // as the directory below.
    const bool isEntry = file.starts_with(entryPrefix) && file.size() > entryPrefix.size();
    const std::string name = isEntry ? file.substr(entryPrefix.size()) : "";
    if (isEntry) {
        // Not a structured binding: clang-tidy 16's optional-access check crashes on one here.
        for (const auto& fdAndOpen : open_) {
            const Descriptor& open = fdAndOpen.second;
            if (open.kind == Descriptor::Kind::netnsDirectory) {
                problem("entry " + name + " opened while the directory is open");
            } else if (!open.entry.empty()) {
                problem("entry " + name + " opened while entry " + open.entry + " is open");
            }
        }
        // Entries are to be opened from the starting namespace, so a report that forgot to switch
        // back after the last entry shows up here.
        if (current_ != &start) {
            problem("entry " + name + " opened in namespace " + nameOf(current_));
        }
        // The visit is over at once when the open fails; otherwise at the handle's close.
        visit_.emplace(name);
        lastEntry_ = name;
    }
    const bool isDirectory = file == netnsDirectory || file == std::string(netnsDirectory) + "/";
    // The name that failOpen() uses: the bare entry, a fixed name for the directory and one for
    // the process's own namespace file, else the path itself.
    const std::string target = isEntry                    ? name
                               : isDirectory              ? std::string(theDirectory)
                               : file == ownNamespaceFile ? std::string(startingName)
                                                          : file;
    if (const int error = faults_.take("open of ", target)) {
        return failWith(error, entry);
    }
    if (directoryFd != AT_FDCWD || (flags & O_ACCMODE) != O_RDONLY || (flags & O_CLOEXEC) == 0 ||
        mode != 0) {
        problem("openat of " + file +
                " not read-only and close-on-exec from the current directory");
    }
    // Any file may be an entry: a FIFO must not block the open, a terminal must not become the
    // controlling one.
    if (isEntry && ((flags & O_NONBLOCK) == 0 || (flags & O_NOCTTY) == 0)) {
        problem("entry " + name + " opened without O_NONBLOCK and O_NOCTTY");
    }
    const bool wantsDirectory = (flags & O_DIRECTORY) != 0;
    const auto opened = [&](Descriptor descriptor) {
        const int fd = allocate(std::move(descriptor));
        log_.push_back(entry + " = " + std::to_string(fd));
        return fd;
    };

    if (file == ownNamespaceFile) {
        // Opens the namespace the thread is in at this moment, not necessarily the starting one. A
        // report that needs the way home has to open it before its first switch.
        return opened({.kind = Descriptor::Kind::network, .space = current_});
    }
    if (file.starts_with("/proc/")) {
        return failWith(ENOENT, entry);
    }
    if (isDirectory) {
        switch (directory) {
            case Directory::missing:
                return failWith(ENOENT, entry);
            case Directory::regularFile:
                if (wantsDirectory) {
                    return failWith(ENOTDIR, entry);
                }
                return opened({.kind = Descriptor::Kind::file});
            case Directory::present:
                break;
        }
        Descriptor descriptor{.kind = Descriptor::Kind::netnsDirectory};
        // The names are fixed when the directory is opened, so entries a test changes later do not
        // alter a listing under way.
        descriptor.names = directoryNames();
        return opened(std::move(descriptor));
    }
    if (!isEntry) {
        problem("openat of " + file + ", which the report never reads");
        return failWith(ENOENT, entry);
    }
    if (directory != Directory::present) {
        return failWith(directory == Directory::missing ? ENOENT : ENOTDIR, entry);
    }
    int error = 0;
    const auto resolved = resolve(name, true, error);
    if (!resolved) {
        return failWith(error, entry);
    }
    // The entry exists, but opening it fails with the error the test gave it.
    if (resolved->error != 0) {
        return failWith(resolved->error, entry);
    }
    if (resolved->kind == FakeEntry::Kind::fifo && (flags & O_NONBLOCK) == 0) {
        problem("FIFO " + name + " opened blocking: it waits for a writer for ever");
    }
    if (resolved->kind == FakeEntry::Kind::characterDevice && (flags & O_NOCTTY) == 0) {
        problem("terminal " + name + " opened without O_NOCTTY: the controlling terminal now");
    }
    // The open is about to succeed, so the visit set above is withdrawn; closeFd() starts it again
    // when the handle is closed.
    visit_.reset();
    Descriptor descriptor{.entry = name};
    if (resolved->space != nullptr) {
        descriptor.kind = Descriptor::Kind::network;
        descriptor.space = resolved->space;
    } else if (resolved->kind == FakeEntry::Kind::directory) {
        descriptor.kind = Descriptor::Kind::directory;
    } else if (resolved->kind == FakeEntry::Kind::otherNamespaceType) {
        descriptor.kind = Descriptor::Kind::otherNamespace;
    } else {
        descriptor.kind = Descriptor::Kind::file;
    }
    if (wantsDirectory && descriptor.kind != Descriptor::Kind::directory) {
        // The open fails after all, so the visit withdrawn above counts as over with this call.
        visit_.emplace(name);
        return failWith(ENOTDIR, entry);
    }
    return opened(std::move(descriptor));
}

int FakeKernel::setNamespace(int fd, int namespaceType) {
    // The switch back after a visit belongs to that visit.
    enter(Call::setNamespace, false);
    Descriptor* descriptor = find(fd);
    std::string target = "descriptor " + std::to_string(fd);
    if (descriptor != nullptr) {
        target = !descriptor->entry.empty()                      ? descriptor->entry
                 : descriptor->kind == Descriptor::Kind::network ? nameOf(descriptor->space)
                                                                 : describe(*descriptor);
    }
    const std::string entry = "setns " + target;
    // Home means the starting namespace reached through the process's own file. An entry that also
    // leads there counts as a switch into that entry, so the two kinds of fault stay apart.
    const bool home = descriptor != nullptr && descriptor->entry.empty() &&
                      descriptor->kind == Descriptor::Kind::network && descriptor->space == &start;
    if (const int error =
            home ? faults_.take("switch back after ", lastEntry_)
                 : faults_.take("switch into ",
                                descriptor != nullptr ? descriptor->entry : std::string{})) {
        return failWith(error, entry);
    }
    if (descriptor == nullptr) {
        return failWith(EBADF, entry);
    }
    // Type 0 accepts any namespace, and CLONE_NEWNET insists on a network one. Other types fail
    // before the descriptor's kind is looked at.
    if (namespaceType != CLONE_NEWNET && namespaceType != 0) {
        return failWith(EINVAL, entry);
    }
    switch (descriptor->kind) {
        case Descriptor::Kind::network:
            break;
        case Descriptor::Kind::otherNamespace:
            if (namespaceType != 0) {
                return failWith(EINVAL, entry);
            }
            // Without a type the kernel takes any namespace: the thread moves in another
            // namespace type, its network namespace stays.
            if (!privileged) {
                return failWith(EPERM, entry);
            }
            log_.push_back(entry + " = 0");
            return 0;
        default:
            return failWith(EINVAL, entry);
    }
    if (!privileged) {
        return failWith(EPERM, entry);
    }
    // A descriptor without an entry is the way home. By then the entry's own descriptor should be
    // closed, and one still open is noted.
    if (descriptor->entry.empty()) {
        for (const auto& [openFd, open] : open_) {
            if (!open.entry.empty()) {
                problem("switched to " + target + " while entry " + open.entry + " is open");
            }
        }
    }
    // Only a real change starts the dumps afresh, with links guessed first and no link named. A
    // switch into the namespace the thread is already in keeps both.
    if (current_ != descriptor->space) {
        dumpedSinceSwitch_ = false;
        lastLinkNamed_.clear();
    }
    current_ = descriptor->space;
    log_.push_back(entry + " = 0");
    return 0;
}

ssize_t FakeKernel::readDirectory(int fd, void* buffer, std::size_t length) {
    enter(Call::readDirectory);
    const std::string entry = "getdents64 " + std::to_string(fd);
    Descriptor* descriptor = find(fd);
    if (descriptor == nullptr) {
        return failWith(EBADF, entry);
    }
    if (descriptor->kind != Descriptor::Kind::netnsDirectory) {
        return failWith(ENOTDIR, entry);
    }
    const bool first = descriptor->nextName == 0 && descriptor->nextRead == 0;
    // The name this read would begin with, under which a fault may be registered. It is empty when
    // the test supplies raw reads, which have no names to go by.
    const std::string next = !directoryReads.empty() ? ""
                             : descriptor->nextName < descriptor->names.size()
                                 ? descriptor->names[descriptor->nextName]
                                 : std::string(endOfDirectory);
    // A fault on the first read, or on the read that would give this name.
    if (const int error = first ? faults_.take("read of directory at ", "") : 0) {
        return failWith(error, entry);
    }
    if (const int error = next.empty() ? 0 : faults_.take("read of directory at ", next)) {
        return failWith(error, entry);
    }
    auto* out = static_cast<std::byte*>(buffer);
    if (!directoryReads.empty()) {
        ByteVector crafted;
        // After the last supplied read nothing is left to copy and the result is 0, which is the
        // end of the directory.
        if (descriptor->nextRead < directoryReads.size()) {
            crafted = directoryReads[descriptor->nextRead++];
        }
        if (crafted.size() > length) {
            return failWith(EINVAL, entry);
        }
        std::copy(crafted.begin(), crafted.end(), out);
        log_.push_back(entry + " = " + std::to_string(crafted.size()));
        return static_cast<ssize_t>(crafted.size());
    }
    std::size_t used = 0;
    std::size_t records = 0;
    // Fills the buffer with whole records until it is full, the names run out or entriesPerRead is
    // reached. A small entriesPerRead forces a reader to call again until it gets 0.
    while (descriptor->nextName < descriptor->names.size() &&
           (entriesPerRead == 0 || records < entriesPerRead)) {
        const std::string& name = descriptor->names[descriptor->nextName];
        int ignored = 0;
        // Links are not followed, so they are listed as links. A vanishing entry does not resolve,
        // yet it is still listed, as a regular file; opening it then gives ENOENT.
        const auto resolved = resolve(name, false, ignored);
        const unsigned char type =
            resolved ? directoryType(resolved->kind) : static_cast<unsigned char>(DT_REG);
        ByteVector record = directoryRecord(name, type);
        if (used + record.size() > length) {
            // The position has not moved yet, so the record that did not fit opens the next read.
            break;
        }
        // Made-up but distinct inodes, and an offset that names the record after this one: the
        // fourth name, at position 3, gets inode 1003 and offset 4.
        const ino64_t inode = 1000 + descriptor->nextName;
        const auto offset = static_cast<off64_t>(descriptor->nextName + 1);
        std::memcpy(record.data() + offsetof(dirent64, d_ino), &inode, sizeof inode);
        std::memcpy(record.data() + offsetof(dirent64, d_off), &offset, sizeof offset);
        std::copy(record.begin(), record.end(), out + used);
        used += record.size();
        ++records;
        ++descriptor->nextName;
    }
    if (records == 0 && descriptor->nextName < descriptor->names.size()) {
        // Returning 0 here would look like the end of the directory and hide the names that
        // remain.
        return failWith(EINVAL, entry);  // not even one record fits
    }
    log_.push_back(entry + " = " + std::to_string(used));
    return static_cast<ssize_t>(used);
}

int FakeKernel::linkStatus(const char* path, struct stat* status) {
    enter(Call::linkStatus);
    const std::string file = path;
    std::string name = file.starts_with(netnsDirectory) ? file.substr(netnsDirectory.size()) : "";
    const bool inDirectory = !name.empty() && name.front() == '/';
    // Drops the slashes between directory and name: "/var/run/netns//blue" leaves "blue", and
    // "/var/run/netns/" leaves nothing, which means the directory itself. A path such as
    // "/var/run/netnsX" has no slash there and is turned away below.
    name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size()
                                                                   : name.find_first_not_of('/'));
    const std::string entry = "lstat " + (inDirectory ? name : file);
    if (!inDirectory) {
        problem("lstat of " + file + ", which the report never examines");
        return failWith(ENOENT, entry);
    }
    if (directory != Directory::present) {
        return failWith(directory == Directory::missing ? ENOENT : ENOTDIR, entry);
    }
    std::memset(status, 0, sizeof *status);
    if (name.empty()) {
        status->st_mode = S_IFDIR | 0755;
        log_.push_back(entry + " = 0");
        return 0;
    }
    int error = 0;
    const auto resolved = resolve(name, false, error);
    if (!resolved) {
        return failWith(error, entry);
    }
    // This kind alone fails on lstat. The error that other kinds carry concerns opening them and
    // is not looked at here.
    if (resolved->kind == FakeEntry::Kind::lstatFails) {
        return failWith(resolved->error, entry);
    }
    switch (resolved->kind) {
        case FakeEntry::Kind::directory:
            status->st_mode = S_IFDIR | 0755;
            break;
        case FakeEntry::Kind::symlink:
            status->st_mode = S_IFLNK | 0777;
            break;
        case FakeEntry::Kind::fifo:
            status->st_mode = S_IFIFO | 0644;
            break;
        case FakeEntry::Kind::characterDevice:
            status->st_mode = S_IFCHR | 0666;
            break;
        // Namespaces fall under this: read-only regular files to lstat, so their mode does not set
        // them apart from an ordinary file.
        default:
            status->st_mode = S_IFREG | 0444;
            break;
    }
    log_.push_back(entry + " = 0");
    return 0;
}

int FakeKernel::fileStatusFd(int fd, struct stat* status) {
    enter(Call::fileStatusFd);
    const std::string entry = "fstat " + std::to_string(fd);
    const Descriptor* descriptor = find(fd);
    if (descriptor == nullptr) {
        return failWith(EBADF, entry);
    }
    std::memset(status, 0, sizeof *status);
    status->st_mode = S_IFREG | 0444;
    status->st_dev = 4;  // every namespace file lies on the one namespace file system
    status->st_ino = 4'026'532'000U + static_cast<ino_t>(fd);
    if (descriptor->kind == Descriptor::Kind::network) {
        // The inode follows from the namespace's place in the map: 4026531840 is the starting one,
        // the first named one gets 4026531841, the next 4026531842. Two descriptors of one
        // namespace, opened through different entries, therefore show the same device and inode,
        // which is how a reader can tell they are one.
        ino_t number = 4'026'531'840U;
        for (const auto& [name, space] : namespaces) {
            ++number;
            if (&space == descriptor->space) {
                status->st_ino = number;
            }
        }
        if (descriptor->space == &start) {
            status->st_ino = 4'026'531'840U;
        }
    } else {
        // Another device number keeps a descriptor that is no network namespace from ever
        // equalling one, whatever its inode.
        status->st_dev = 9;
    }
    log_.push_back(entry + " = 0");
    return 0;
}

ssize_t FakeKernel::writeFd(int fd, const void* buffer, std::size_t length) {
    enter(Call::writeFd);
    const std::string entry = "write " + std::to_string(length);
    if (fd != 1) {
        problem("write to descriptor " + std::to_string(fd));
    }
    const std::string_view bytes(static_cast<const char*>(buffer), length);
    // The bytes are recorded as offered, before a failure or a partial write. The rest that a
    // caller sends again thus appears once more as a write of its own, while output_ holds what
    // was really taken.
    writes_.emplace_back(bytes);
    noteLinkNames(bytes);
    if (outputClosed) {
        return failWith(EBADF, entry);
    }
    if (const int error = faults_.take("write of ", bytes)) {
        return failWith(error, entry);
    }
    if (writeError != 0) {
        return failWith(writeError, entry);
    }
    drainPipe();
    // Only a full pipe makes a write wait; with any room at all it takes a part and returns. A
    // write of 0 bytes does not wait.
    while (pipeRoom() == 0 && length > 0) {
        if (outputNonBlocking) {
            return failWith(EAGAIN, entry);
        }
        const auto read = nextRead();
        if (!read) {
            problem("a blocking write to a full pipe that is never read: it waits for ever");
            return failWith(EIO, entry);
        }
        now_ = *read;  // a blocking write waits for the reader
        drainPipe();
    }
    // The smallest of length, limit and room decides. With 100 bytes to write, no limit, a
    // capacity of 64 and 40 bytes in the pipe, 24 are taken and the caller must send the other 76.
    const std::size_t taken = std::min({length, writeLimit == 0 ? length : writeLimit, pipeRoom()});
    output_.append(bytes.substr(0, taken));
    pipeHolds_ += taken;
    log_.push_back(entry + " = " + std::to_string(taken));
    return static_cast<ssize_t>(taken);
}

// The time of the reader's next read, or nullopt when there will be none. With an interval of 0
// the reader reads once. With a start of 100 and an interval of 20, the third read comes 140 ms
// after the start of the run.
std::optional<std::int64_t> FakeKernel::nextRead() const {
    if (readerStartMs == forever || (readsDone_ > 0 && readerEveryMs == 0)) {
        return std::nullopt;
    }
    return startTime + readerStartMs + std::int64_t{readsDone_} * readerEveryMs;
}

// Catches up on the reads due by now, also those that find the pipe empty. A readerBytes of 0
// empties the pipe at each read. The loop ends because a read moves the next one later or, with an
// interval of 0, leaves none.
void FakeKernel::drainPipe() {
    for (auto read = nextRead(); read && *read <= now_; read = nextRead()) {
        pipeHolds_ -= readerBytes == 0 ? pipeHolds_ : std::min(pipeHolds_, readerBytes);
        ++readsDone_;
    }
}

// A capacity of 0 means a pipe without a limit. The comparison keeps the unsigned subtraction from
// wrapping round when the pipe holds as much as its capacity or more.
std::size_t FakeKernel::pipeRoom() const {
    if (pipeCapacity == 0) {
        return std::numeric_limits<std::size_t>::max();
    }
    return pipeHolds_ < pipeCapacity ? pipeCapacity - pipeHolds_ : 0;
}

// Serves as the test for a terminal: success means it is one and ENOTTY that it is not. The
// attributes themselves are all zero.
int FakeKernel::terminalAttributes(int fd, termios* attributes) {
    enter(Call::terminalAttributes);
    const std::string entry = "tcgets " + std::to_string(fd);
    if (fd != 1) {
        problem("terminal request on descriptor " + std::to_string(fd));
    }
    if (outputClosed) {
        return failWith(EBADF, entry);
    }
    if (!terminal) {
        return failWith(ENOTTY, entry);
    }
    *attributes = termios{};
    log_.push_back(entry + " = 0");
    return 0;
}

// The pointer leads into the environment map of the test, so it holds until that variable is
// changed or removed. A variable that is set but empty gives "" and not nullptr.
const char* FakeKernel::getEnvironment(const char* name) {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
}

int FakeKernel::systemName(utsname* name) {
    enter(Call::systemName);
    if (const int error = faults_.take("uname", "")) {
        return failWith(error, "uname");
    }
    // The kernel's node name fits its field with the NUL after it.
    if (hostname.size() >= sizeof name->nodename) {
        problem("a host name of " + std::to_string(hostname.size()) + " bytes, too long for uname");
    }
    *name = utsname{};
    std::memcpy(name->sysname, "Linux", sizeof "Linux");
    std::memcpy(name->nodename, hostname.data(),
                std::min(hostname.size(), sizeof name->nodename - 1));
    log_.push_back("uname = 0 " + hostname);
    return 0;
}

int FakeKernel::wallClock(timespec* now) {
    enter(Call::wallClock);
    if (const int error = faults_.take("read of the wall clock", "")) {
        return failWith(error, "clock_gettime realtime");
    }
    // The wall clock runs with the simulated one: 1500 ms into the run it shows wallClockSeconds +
    // 1 and 500000000 ns.
    const std::int64_t sinceStart = now_ - startTime;
    *now = timespec{.tv_sec = static_cast<time_t>(wallClockSeconds + sinceStart / 1000),
                    .tv_nsec = static_cast<long>(sinceStart % 1000 * 1'000'000)};
    log_.emplace_back("clock_gettime realtime = 0");
    return 0;
}

// ---- World helpers --------------------------------------------------------------------------

ByteVector ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return bytesOf({a, b, c, d});
}

// Sets both the local address and the address to the same bytes, as the kernel reports an IPv4
// address without a point-to-point peer.
FakeAddress inet(std::uint32_t linkIndex, const ByteVector& address, std::uint8_t prefixLength) {
    return FakeAddress{
        .linkIndex = linkIndex, .prefixLength = prefixLength, .local = address, .address = address};
}

// Builds one getdents64 record, with inode and offset left at 0 for the caller to fill in. A given
// recordLength overrides the true one, so that tests can make records whose length does not fit
// their name.
ByteVector directoryRecord(std::string_view name, unsigned char type,
                           std::optional<std::uint16_t> recordLength) {
    constexpr std::size_t nameAt = offsetof(dirent64, d_name);
    // The name starts at byte 19, gets a NUL after it, and the sum is rounded up to a multiple of
    // 8: "blue" gives 24 and stays, "blue1" gives 25 and becomes 32.
    const std::size_t aligned = (nameAt + name.size() + 1 + 7) & ~std::size_t{7};
    const std::uint16_t length = recordLength.value_or(static_cast<std::uint16_t>(aligned));
    // Sized for the largest of the three, so that the name below fits even when the length claimed
    // is too short for it.
    ByteVector record(std::max<std::size_t>({length, nameAt, aligned}));
    std::memcpy(record.data() + offsetof(dirent64, d_reclen), &length, sizeof length);
    std::memcpy(record.data() + offsetof(dirent64, d_type), &type, sizeof type);
    std::memcpy(record.data() + nameAt, name.data(), name.size());
    if (recordLength) {
        // Cuts or pads the bytes to the claimed length but keeps the fixed fields: a claim of 0
        // still gives 19 bytes, in which d_reclen reads 0.
        record.resize(std::max<std::size_t>(*recordLength, nameAt));
    }
    return record;
}

}  // namespace ifpeer::test
