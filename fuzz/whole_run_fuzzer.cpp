// Runs the whole report on the fake kernel of the tests, from a world and faults read from the
// input: namespaces with links and addresses, entries of the namespace directory of every kind,
// standard output and its colour settings, and faults, among them crafted datagrams that stand in
// for the kernel's and go through the dump's own receive path and the parsers.
//
// Asserted with abort(): the fake notes no problem of the report's making (a descriptor left
// open, an entry opened while another is or while the directory is, a call the report never
// makes...), the thread is back in the starting namespace after every entry and at the end, and
// every short write is finished; and, where no write was lost, every line of the output has one of
// the report's line forms. Then ifpeer-all's report without the view, as text and as its JSON
// document, on the same world: the document parses and says what the text says. The bytes of a
// receive area past the datagram just received are poisoned for AddressSanitizer, so that a read
// past a datagram is reported even inside the area.
//
// Input, read from the front (past the end: zeros and empty pieces); a piece is a u16 length and
// that many bytes, cut to a bound:
//   u8 settings: bit 0 terminal, bit 1 without CAP_SYS_ADMIN, bits 2-3 the directory (2 missing,
//      3 a regular file), bit 4 names read in ascending order, bit 5 every write fails, bit 6
//      standard input closed, bit 7 standard output a non-blocking pipe of 64 bytes whose reader
//      takes 16 bytes every 5 ms
//   u8 records per directory read (mod 4; 0: no limit), u8 datagram limit (0: 4096, else 4 times
//      it), u8 bytes per write (mod 8; 0: no limit)
//   the colour variables CI, TERM, COLORTERM, TERM_PROGRAM, GOOGLE_CLOUD_SHELL: a u8 each, 0
//      unset, then a value of the variable's list, past it a piece
//   u8 named namespaces (mod 4); the starting namespace, then each named one after its name piece:
//      u8 links (mod 5), each a link; u8 addresses (mod 5), each an address
//   u8 other entries (mod 6), each: name piece, u8 kind, u8 symlink target, u8 error
//   u8 faults (mod 7), each a u8 kind and its fields (see readFault), on the names above
//   the colour overrides NO_COLOR, CLICOLOR, CLICOLOR_FORCE as the variables above; read last, so
//      that inputs written without them keep their meaning

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sanitizer/asan_interface.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "all/json_run.hpp"
#include "all/peer_search.hpp"
#include "fuzz_input.hpp"
#include "kernel/netlink.hpp"
#include "report/run.hpp"
#include "support/fake_kernel.hpp"
#include "support/json_facts.hpp"
#include "support/json_parser.hpp"
#include "support/netlink_messages.hpp"

namespace {

using namespace ifpeer;
using namespace ifpeer::test;

constexpr std::size_t nameLimit = 12;
constexpr std::size_t payloadLimit = 160;
constexpr std::size_t datagramPieceLimit = 512;

constexpr std::array errors = {EINTR, EAGAIN, ENOBUFS, EMFILE, EPERM, EACCES,  ENOENT, EINVAL,
                               EIO,   ENOMEM, EBADF,   EPIPE,  ELOOP, ENOTDIR, ENOSPC};
constexpr std::array delays = {std::int64_t{1},      std::int64_t{10},     std::int64_t{59'999},
                               std::int64_t{60'000}, std::int64_t{60'001}, FakeKernel::forever};

std::string textOf(std::span<const std::byte> piece) {
    return {reinterpret_cast<const char*>(piece.data()), piece.size()};
}

ByteVector bytesOfPiece(std::span<const std::byte> piece) {
    return {piece.begin(), piece.end()};
}

int errorFrom(fuzz::InputReader& input) {
    return errors[input.take<std::uint8_t>() % errors.size()];
}

// A name the directory can hold: no '/', no NUL, not "." or "..", and unlike every name taken.
std::string entryName(fuzz::InputReader& input, const std::vector<std::string>& taken) {
    std::string name = textOf(input.takePiece(nameLimit));
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\0', '_');
    if (name.empty() || name == "." || name == "..") {
        name += "n_";
    }
    while (std::find(taken.begin(), taken.end(), name) != taken.end()) {
        name += '_';
    }
    return name;
}

// A variable's value: unset, one of values, or a piece.
void readVariable(fuzz::InputReader& input, FakeKernel& kernel, const char* name,
                  std::initializer_list<std::string_view> values) {
    const std::size_t choice = input.take<std::uint8_t>() % (values.size() + 2);
    if (choice == 0) {
        return;
    }
    kernel.environment[name] = choice <= values.size() ? std::string(values.begin()[choice - 1])
                                                       : textOf(input.takePiece(nameLimit));
}

// u8 bits: 0 up, 1 hardware address piece, 2 MTU (u32), 3 peer index (u8), 4-5 kind (none,
// veth, bridge, a piece), 6 more attributes piece, 7 all of ifi_flags (u32); then s8 index, name
// piece and the fields the bits ask for, in that order.
FakeLink readLink(fuzz::InputReader& input) {
    const auto bits = input.take<std::uint8_t>();
    FakeLink link;
    const int indexByte = input.take<std::uint8_t>();  // as a signed byte: negative ones too
    link.index = indexByte < 128 ? indexByte : indexByte - 256;
    link.name = textOf(input.takePiece(nameLimit));
    link.flags = (bits & 1U) != 0 ? std::uint32_t{IFF_UP} : 0U;
    if ((bits & 2U) != 0) {
        link.hardwareAddress = bytesOfPiece(input.takePiece(nameLimit));
    }
    link.mtu = (bits & 4U) != 0 ? std::optional(input.take<std::uint32_t>()) : std::nullopt;
    if ((bits & 8U) != 0) {
        link.peerIndex = input.take<std::uint8_t>();
    }
    switch ((bits >> 4) & 3U) {
        case 1:
            link.kind = "veth";
            break;
        case 2:
            link.kind = "bridge";
            break;
        case 3:
            link.kind = textOf(input.takePiece(nameLimit));
            break;
        default:
            break;
    }
    if ((bits & 64U) != 0) {
        link.moreAttributes = bytesOfPiece(input.takePiece(payloadLimit));
    }
    if ((bits & 128U) != 0) {
        link.flags = input.take<std::uint32_t>();
    }
    return link;
}

// u8 bits: 0-1 the attributes (IFA_LOCAL and IFA_ADDRESS alike, IFA_LOCAL alone, IFA_ADDRESS
// alone, both and unlike), 2 family AF_INET6, 3 addresses of 3 bytes, 4 more attributes piece;
// then u8 link index, u8 prefix length, 4 address bytes, 4 more for unlike ones, the piece.
FakeAddress readAddress(fuzz::InputReader& input) {
    const auto bits = input.take<std::uint8_t>();
    FakeAddress address;
    address.linkIndex = input.take<std::uint8_t>();
    address.prefixLength = input.take<std::uint8_t>();
    address.family = (bits & 4U) != 0 ? std::uint8_t{AF_INET6} : std::uint8_t{AF_INET};
    const std::size_t length = (bits & 8U) != 0 ? 3 : 4;
    const auto readBytes = [&] {
        const auto value = input.take<std::array<std::byte, 4>>();
        return ByteVector(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length));
    };
    const ByteVector first = readBytes();
    switch (bits & 3U) {
        case 0:
            address.local = first;
            address.address = first;
            break;
        case 1:
            address.local = first;
            break;
        case 2:
            address.address = first;
            break;
        default:
            address.local = first;
            address.address = readBytes();
            break;
    }
    if ((bits & 16U) != 0) {
        address.moreAttributes = bytesOfPiece(input.takePiece(payloadLimit));
    }
    return address;
}

FakeNamespace readNamespace(fuzz::InputReader& input) {
    FakeNamespace space;
    for (int n = input.take<std::uint8_t>() % 5; n > 0; --n) {
        space.links.push_back(readLink(input));
    }
    for (int n = input.take<std::uint8_t>() % 5; n > 0; --n) {
        space.addresses.push_back(readAddress(input));
    }
    return space;
}

// One message of a crafted datagram. u8 type (RTM_NEWLINK, RTM_NEWADDR, NLMSG_DONE,
// NLMSG_ERROR, NLMSG_NOOP, any u16), u8 bits: 0 NLM_F_MULTI, 1 NLM_F_DUMP_INTR, 2 a sequence
// number one off, 3 a port id one off, 4 nlmsg_len (u16) as given; then the payload piece.
struct CraftedMessage {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t sequenceOffset = 0;
    std::uint32_t portOffset = 0;
    long long length = -1;
    ByteVector payload;
};

CraftedMessage readMessage(fuzz::InputReader& input) {
    static constexpr std::array<std::uint16_t, 5> types = {RTM_NEWLINK, RTM_NEWADDR, NLMSG_DONE,
                                                           NLMSG_ERROR, NLMSG_NOOP};
    CraftedMessage m;
    const auto type = input.take<std::uint8_t>() % (types.size() + 1);
    m.type = type < types.size() ? types[type] : input.take<std::uint16_t>();
    const auto bits = input.take<std::uint8_t>();
    m.flags = static_cast<std::uint16_t>(((bits & 1U) != 0 ? NLM_F_MULTI : 0) |
                                         ((bits & 2U) != 0 ? NLM_F_DUMP_INTR : 0));
    m.sequenceOffset = (bits >> 2) & 1U;
    m.portOffset = (bits >> 3) & 1U;
    if ((bits & 16U) != 0) {
        m.length = input.take<std::uint16_t>();
    }
    m.payload = bytesOfPiece(input.takePiece(payloadLimit));
    return m;
}

// A crafted datagram. u8 form: bit 0 the datagram is one piece as it is, else up to 3 messages
// (bits 1-2) followed by bits 3-4 bytes of zeros, so that its length need not be a multiple of 4.
Crafted readDatagram(fuzz::InputReader& input) {
    const auto form = input.take<std::uint8_t>();
    if ((form & 1U) != 0) {
        ByteVector raw = bytesOfPiece(input.takePiece(datagramPieceLimit));
        return [raw](std::uint32_t, std::uint32_t) { return raw; };
    }
    std::vector<CraftedMessage> messages;
    for (unsigned n = (form >> 1) & 3U; n > 0; --n) {
        messages.push_back(readMessage(input));
    }
    const std::size_t trailing = (form >> 3) & 3U;
    return [messages, trailing](std::uint32_t sequence, std::uint32_t portId) {
        ByteVector datagram;
        for (const CraftedMessage& m : messages) {
            const ByteVector bytes = message(m.type, m.flags, sequence + m.sequenceOffset,
                                             portId + m.portOffset, m.payload, m.length);
            datagram.insert(datagram.end(), bytes.begin(), bytes.end());
        }
        datagram.resize(datagram.size() + trailing);
        return datagram;
    };
}

// A dump named by what it lists: u8 namespace (mod named + 1; 0 the starting one), u8 bits:
// bit 0 addresses, not links; bits 1-4 the link (mod its links + 1; 0 any link), bit 5 the
// second such listing.
Dump readDump(fuzz::InputReader& input, const FakeKernel& kernel) {
    const std::size_t at = input.take<std::uint8_t>() % (kernel.namespaces.size() + 1);
    const auto bits = input.take<std::uint8_t>();
    const FakeNamespace* space = &kernel.start;
    Dump dump{.space = std::string(FakeKernel::startingName)};
    if (at > 0) {
        const auto named = std::next(kernel.namespaces.begin(), static_cast<long>(at - 1));
        dump.space = named->first;
        space = &named->second;
    }
    dump.listing = (bits & 32U) != 0 ? 2 : 1;
    if ((bits & 1U) == 0) {
        return dump;
    }
    dump.kind = Dump::Kind::addresses;
    const std::size_t link = ((bits >> 1) & 15U) % (space->links.size() + 1);
    dump.link = link == 0 ? "" : space->links[link - 1].name;
    return dump;
}

// A name a fault on an entry hits: u8 (mod names + 2), the starting namespace's own handle,
// the directory, or an entry of the directory.
std::string readTarget(fuzz::InputReader& input, const std::vector<std::string>& names) {
    const std::size_t at = input.take<std::uint8_t>() % (names.size() + 2);
    if (at == 0) {
        return std::string(FakeKernel::startingName);
    }
    return at == 1 ? std::string(FakeKernel::theDirectory) : names[at - 2];
}

// One fault; its u8 kind (mod 10), then a dump (see readDump) for kinds 0-6:
//   0 fail: u8 call (mod 6: socket, bind, send, getsockname, poll, close), u8 error, u8 attempt
//     (mod 4)
//   1 failReceive: u8 error, u8 datagram (mod 4)
//   2 delay: u8 (bit 0 sendTo, else receiveFrom; the rest the delay), u8 datagram (mod 4)
//   3 craft: u8 nth (mod 4), u8 sender (bit 0 not AF_NETLINK, bit 1 port id u32), the datagram
//   4 reply: u8 datagrams (mod 4), the datagrams
//   5 interrupt                                       6 ownFamily: u8 family
//   7 an entry: u8 (mod 4: open, close, switch into, switch back after), the target, u8 error
//   8 a directory read: the name of the target whose record it would give first, u8 error
//   9 a write: u8 (mod 4: any write, "lo", "   ", "Error"), u8 error
void readFault(fuzz::InputReader& input, FakeKernel& kernel,
               const std::vector<std::string>& names) {
    const auto kind = input.take<std::uint8_t>() % 10;
    const Dump dump = kind <= 6 ? readDump(input, kernel) : Dump{};
    switch (kind) {
        case 0: {
            static constexpr std::array calls = {Call::openSocket, Call::bindSocket,
                                                 Call::sendTo,     Call::getSocketName,
                                                 Call::pollFds,    Call::closeFd};
            const Call call = calls[input.take<std::uint8_t>() % calls.size()];
            const int error = errorFrom(input);
            kernel.fail(dump, call, error, input.take<std::uint8_t>() % 4 + 1);
            break;
        }
        case 1: {
            const int error = errorFrom(input);
            kernel.failReceive(dump, error, input.take<std::uint8_t>() % 4 + 1);
            break;
        }
        case 2: {
            const auto bits = input.take<std::uint8_t>();
            const Call call = (bits & 1U) != 0 ? Call::sendTo : Call::receiveFrom;
            kernel.delay(dump, call, delays[(bits >> 1) % delays.size()],
                         input.take<std::uint8_t>() % 4 + 1);
            break;
        }
        case 3: {
            const int nth = input.take<std::uint8_t>() % 4 + 1;
            const auto bits = input.take<std::uint8_t>();
            Sender from;
            from.family = (bits & 1U) != 0 ? sa_family_t{AF_UNIX} : sa_family_t{AF_NETLINK};
            from.portId = (bits & 2U) != 0 ? input.take<std::uint32_t>() : 0;
            kernel.craft(dump, readDatagram(input), nth, from);
            break;
        }
        case 4: {
            std::vector<Crafted> datagrams;
            for (int n = input.take<std::uint8_t>() % 4; n > 0; --n) {
                datagrams.push_back(readDatagram(input));
            }
            kernel.reply(dump, std::move(datagrams));
            break;
        }
        case 5:
            kernel.interrupt(dump);
            break;
        case 6: {
            static constexpr std::array<sa_family_t, 3> families = {AF_INET, AF_UNSPEC, AF_NETLINK};
            kernel.ownFamily(dump, families[input.take<std::uint8_t>() % families.size()]);
            break;
        }
        case 7: {
            const auto which = input.take<std::uint8_t>() % 4;
            std::string target = readTarget(input, names);
            const int error = errorFrom(input);
            switch (which) {
                case 0:
                    kernel.failOpen(std::move(target), error);
                    break;
                case 1:
                    kernel.failClose(std::move(target), error);
                    break;
                case 2:
                    kernel.failSwitchInto(std::move(target), error);
                    break;
                default:
                    kernel.failSwitchBack(std::move(target), error);
                    break;
            }
            break;
        }
        case 8: {
            std::string target = readTarget(input, names);
            kernel.failDirectoryRead(errorFrom(input), std::move(target));
            break;
        }
        default: {
            static constexpr std::array<std::string_view, 4> texts = {"", "lo", "   ", "Error"};
            const std::string_view text = texts[input.take<std::uint8_t>() % texts.size()];
            kernel.failWrite(std::string(text), errorFrom(input));
            break;
        }
    }
}

// The world into kernel, its faults into faultsOn (another kernel, for a run without them).
void readWorld(fuzz::InputReader& input, FakeKernel& kernel, FakeKernel& faultsOn) {
    const auto settings = input.take<std::uint8_t>();
    kernel.terminal = (settings & 1U) != 0;
    kernel.privileged = (settings & 2U) == 0;
    switch ((settings >> 2) & 3U) {
        case 2:
            kernel.directory = FakeKernel::Directory::missing;
            break;
        case 3:
            kernel.directory = FakeKernel::Directory::regularFile;
            break;
        default:
            break;
    }
    const bool ascending = (settings & 16U) != 0;
    if ((settings & 32U) != 0) {
        kernel.writeError = EPIPE;
    }
    kernel.standardInputClosed = (settings & 64U) != 0;
    if ((settings & 128U) != 0) {
        kernel.outputNonBlocking = true;
        kernel.pipeCapacity = 64;
        kernel.readerStartMs = 5;
        kernel.readerEveryMs = 5;
        kernel.readerBytes = 16;
    }
    kernel.entriesPerRead = input.take<std::uint8_t>() % 4;
    const auto datagramLimit = input.take<std::uint8_t>();
    kernel.datagramLimit = datagramLimit == 0 ? 4096 : std::size_t{4} * datagramLimit;
    kernel.writeLimit = input.take<std::uint8_t>() % 8;

    readVariable(input, kernel, "CI", {"true", ""});
    readVariable(input, kernel, "TERM",
                 {"xterm-256color", "xterm", "linux", "screen-256color", "screen", "xterm-kitty",
                  "dumb", "ansi", "vt100-color"});
    readVariable(input, kernel, "COLORTERM", {"truecolor", "24bit", "TrueColor", "yes", "true"});
    readVariable(input, kernel, "TERM_PROGRAM", {"tmux", "other"});
    readVariable(input, kernel, "GOOGLE_CLOUD_SHELL", {"true", "false"});

    std::vector<std::string> names;
    const int named = input.take<std::uint8_t>() % 4;
    kernel.start = readNamespace(input);
    for (int n = 0; n < named; ++n) {
        names.push_back(entryName(input, names));
        kernel.namespaces[names.back()] = readNamespace(input);
    }

    struct Pending {
        std::string name;
        FakeEntry entry;
        std::size_t target = 0;
    };
    std::vector<Pending> pending;
    for (int n = input.take<std::uint8_t>() % 6; n > 0; --n) {
        Pending p;
        p.name = entryName(input, names);
        names.push_back(p.name);
        p.entry.kind = static_cast<FakeEntry::Kind>(
            input.take<std::uint8_t>() % (static_cast<int>(FakeEntry::Kind::characterDevice) + 1));
        p.target = input.take<std::uint8_t>();
        p.entry.error = errorFrom(input);
        pending.push_back(std::move(p));
    }
    // Symbolic links point at any name, themselves included, or at none (dangling).
    for (Pending& p : pending) {
        if (p.entry.kind == FakeEntry::Kind::symlink) {
            const std::size_t at = p.target % (names.size() + 1);
            p.entry.target = at < names.size() ? names[at] : std::string();
        }
        if (p.entry.kind != FakeEntry::Kind::lstatFails &&
            p.entry.kind != FakeEntry::Kind::openFails) {
            p.entry.error = 0;
        }
        kernel.entries[p.name] = std::move(p.entry);
    }
    if (ascending) {
        kernel.readOrder = names;
        std::sort(kernel.readOrder.begin(), kernel.readOrder.end());
    }

    for (int n = input.take<std::uint8_t>() % 7; n > 0; --n) {
        readFault(input, faultsOn, names);
    }

    readVariable(input, kernel, "NO_COLOR", {"1", ""});
    readVariable(input, kernel, "CLICOLOR", {"0", "1"});
    readVariable(input, kernel, "CLICOLOR_FORCE", {"1", "0", ""});
}

// The fake kernel, which after every receive poisons the rest of the receive area: the bytes
// past the datagram are none of it, whatever an earlier datagram left there.
class PoisoningKernel : public FakeKernel {
  public:
    ssize_t receiveFrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* address,
                        socklen_t* addressLength) override {
        ASAN_UNPOISON_MEMORY_REGION(buffer, length);
        const ssize_t received =
            FakeKernel::receiveFrom(fd, buffer, length, flags, address, addressLength);
        const std::size_t kept =
            received > 0 ? std::min(static_cast<std::size_t>(received), length) : 0;
        ASAN_POISON_MEMORY_REGION(static_cast<std::byte*>(buffer) + kept, length - kept);
        return received;
    }
};

[[noreturn]] void fail(const FakeKernel& kernel, const std::string& what) {
    std::fprintf(stderr, "whole run: %s\n", what.c_str());
    for (const std::string& problem : kernel.problems()) {
        std::fprintf(stderr, "  problem: %s\n", problem.c_str());
    }
    std::fputs("  calls:\n", stderr);
    for (const std::string& line : kernel.log()) {
        std::fprintf(stderr, "    %s\n", line.c_str());
    }
    std::abort();
}

// When the switch back to the starting namespace was refused, the thread stays where it is and
// the report ends there: the end of the run away from home follows from the fault.
bool leftAwayByFault(const FakeKernel& kernel) {
    const std::string refused = "setns " + std::string(FakeKernel::startingName) + " = -1";
    return std::any_of(kernel.log().begin(), kernel.log().end(),
                       [&](const std::string& line) { return line.starts_with(refused); });
}

bool causedByLeavingHome(const std::string& problem) {
    return problem.starts_with("the run ended in namespace ");
}

// A fault drawn from the input may name what the run never reaches.
bool faultMissed(const std::string& problem) {
    return problem.starts_with("a fault never hit: ");
}

// A write cut short is made again with the bytes it did not take, and one interrupted before it
// took any with all of them; after any other failure the report may give up.
void checkWrites(const FakeKernel& kernel) {
    const auto& writes = kernel.writes();
    std::size_t i = 0;
    for (const std::string& line : kernel.log()) {
        if (!line.starts_with("write ")) {
            continue;
        }
        const std::string result = line.substr(line.find(" = ") + 3);
        const std::string& offered = writes[i++];
        std::string rest;
        if (result == "-1 EINTR") {
            rest = offered;
        } else if (result.starts_with("-1")) {
            continue;
        } else {
            rest = offered.substr(std::stoul(result));
        }
        if (!rest.empty() && (i == writes.size() || writes[i] != rest)) {
            fail(kernel, "write " + std::to_string(i) + " (" + result + ") was not finished");
        }
    }
}

// Whether a piece of the report was dropped: a write that failed for good, or one refused with
// EAGAIN and not made again with the same bytes (its wait for room failed or ran out).
bool pieceLost(const FakeKernel& kernel) {
    const auto& writes = kernel.writes();
    std::size_t i = 0;
    for (const std::string& line : kernel.log()) {
        if (!line.starts_with("write ")) {
            continue;
        }
        const std::string result = line.substr(line.find(" = ") + 3);
        const std::size_t at = i++;
        if (result == "-1 EAGAIN") {
            if (i == writes.size() || writes[i] != writes[at]) {
                return true;
            }
        } else if (result.starts_with("-1") && result != "-1 EINTR") {
            return true;
        }
    }
    return false;
}

// The output without the SGR sequences the styles add (ESC [ parameters m).
std::string withoutStyles(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with("\x1b[")) {
            std::size_t end = i + 2;
            while (end < text.size() &&
                   ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
                ++end;
            }
            if (end < text.size() && text[end] == 'm') {
                i = end + 1;
                continue;
            }
        }
        plain += text[i++];
    }
    return plain;
}

bool isDecimal(std::string_view text, std::size_t maxDigits) {
    return !text.empty() && text.size() <= maxDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isState(std::string_view text) {
    return text == "UP" || text == "DOWN";
}

// Lower-case hexadecimal pairs joined by colons, or nothing.
bool isHardwareAddress(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    if (text.size() % 3 != 2) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (i % 3 == 2 ? c != ':' : !hex) {
            return false;
        }
    }
    return true;
}

// a.b.c.d/prefix in decimal, or "<nil>".
bool isAddress(std::string_view text) {
    if (text == "<nil>") {
        return true;
    }
    for (int part = 0; part < 4; ++part) {
        const std::size_t end = text.find(part < 3 ? '.' : '/');
        if (end == std::string_view::npos || !isDecimal(text.substr(0, end), 3) ||
            std::stoi(std::string(text.substr(0, end))) > 255) {
            return false;
        }
        text.remove_prefix(end + 1);
    }
    return isDecimal(text, 2) && std::stoi(std::string(text)) <= 32;
}

// A name as the report shows it: escaped names hold no control byte; raw ones may hold any byte,
// a line feed included.
bool isName(std::string_view text, bool escaped) {
    return !escaped || std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

bool isErrorText(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Whether line, without styles, has one of the report's line forms.
bool hasLineForm(std::string_view line, bool escaped) {
    if (line.empty() || line == "   Veth interface" || line == "   Could not scan netns dir" ||
        line == "   Peer not found \xe2\x80\x94 may be deleted or hidden") {
        return true;
    }
    for (const std::string_view indent : {"   ", "      ", "        "}) {
        if (line.starts_with(indent) && isAddress(line.substr(indent.size()))) {
            return true;
        }
    }
    for (const std::string_view prefix :
         {"Error getting current namespace: ", "Error listing links: ",
          "Error returning to the starting namespace: "}) {
        if (line.starts_with(prefix) && isErrorText(line.substr(prefix.size()))) {
            return true;
        }
    }
    if (const std::string_view peer = "   Peer in namespace: "; line.starts_with(peer)) {
        const std::string_view names = line.substr(peer.size());
        return names.find(" as ") != std::string_view::npos && isName(names, escaped);
    }
    if (const std::string_view listed = "   Interfaces in namespace: "; line.starts_with(listed)) {
        return isName(line.substr(listed.size()), escaped);
    }
    // The rest end in the state word: an interface of a visited namespace ("     name state")
    // or a link line ("name  hwaddr mtu state").
    const std::size_t stateAt = line.rfind(' ');
    if (stateAt == std::string_view::npos || !isState(line.substr(stateAt + 1))) {
        return false;
    }
    const std::string_view head = line.substr(0, stateAt);
    if (head.starts_with("     ") && isName(head.substr(5), escaped)) {
        return true;
    }
    const std::size_t mtuAt = head.rfind(' ');
    if (mtuAt == std::string_view::npos || !isDecimal(head.substr(mtuAt + 1), 10)) {
        return false;
    }
    const std::string_view nameAndHardware = head.substr(0, mtuAt);
    const std::size_t hardwareAt = nameAndHardware.rfind(' ');
    return hardwareAt != std::string_view::npos && hardwareAt > 0 &&
           nameAndHardware[hardwareAt - 1] == ' ' &&
           isHardwareAddress(nameAndHardware.substr(hardwareAt + 1)) &&
           isName(nameAndHardware.substr(0, hardwareAt - 1), escaped);
}

// Every line of the output has one of the report's forms. A raw name may hold line feeds, so a
// form may span several lines; an escaped one never does.
void checkLineForms(const FakeKernel& kernel) {
    if (pieceLost(kernel)) {
        return;
    }
    const std::string plain = withoutStyles(kernel.output());
    if (!plain.empty() && plain.back() != '\n') {
        fail(kernel, "the output does not end with a line feed");
    }
    const bool escaped =
        std::find(kernel.log().begin(), kernel.log().end(), "tcgets 1 = 0") != kernel.log().end();
    // Each line as where it starts in plain and where its line feed is.
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    for (std::size_t start = 0; start < plain.size();) {
        const std::size_t end = plain.find('\n', start);
        lines.emplace_back(start, end);
        start = end + 1;
    }
    const auto formOf = [&](std::size_t first, std::size_t last) {
        const std::size_t start = lines[first].first;
        return hasLineForm(std::string_view(plain).substr(start, lines[last].second - start),
                           escaped);
    };
    bool eachLineAlone = true;
    for (std::size_t at = 0; at < lines.size() && eachLineAlone; ++at) {
        eachLineAlone = formOf(at, at);
    }
    if (eachLineAlone) {
        return;
    }
    // Some form spans lines: whether the lines can be cut into forms at all, the first n lines
    // being such a cut when cut[n] is set.
    std::vector<bool> cut(lines.size() + 1);
    cut[0] = true;
    std::size_t reached = 0;
    for (std::size_t first = 0; first < lines.size(); ++first) {
        if (!cut[first]) {
            continue;
        }
        reached = first;
        for (std::size_t last = first; last < lines.size(); ++last) {
            if (!cut[last + 1] && formOf(first, last)) {
                cut[last + 1] = true;
            }
        }
    }
    if (!cut[lines.size()]) {
        fail(kernel,
             "from line " + std::to_string(reached + 1) +
                 " on, no cut into the report's line forms: " + plain.substr(lines[reached].first));
    }
}

// Checks a run's problems and visits: only those that its faults explain.
void checkRun(const FakeKernel& kernel) {
    const bool away = leftAwayByFault(kernel);
    for (const std::string& problem : kernel.problems()) {
        if (!(away && causedByLeavingHome(problem)) && !faultMissed(problem)) {
            fail(kernel, problem);
        }
    }
    for (const Visit& visit : kernel.visits()) {
        if (!away && visit.namespaceAfter != FakeKernel::startingName) {
            fail(kernel,
                 "after entry " + visit.entry + " the thread is in " + visit.namespaceAfter);
        }
    }
}

// ifpeer-all's report without the view, as text and as a JSON document, on the world without
// its faults (an address dump's fault is told by the line written before it, and the document
// writes none before its one write) and with standard output a pipe that takes every byte, the
// text uncoloured: the document must parse and say what the text says. Then the document of the
// world with its faults: the run may note only what they explain, and, where no write failed, the
// document parses.
void checkJsonForm(const std::uint8_t* data, std::size_t size) {
    const auto faultFree = [&](FakeKernel& kernel) {
        fuzz::InputReader input(data, size);
        FakeKernel faults;
        readWorld(input, kernel, faults);
        kernel.writeError = 0;
        kernel.outputNonBlocking = false;
    };
    PoisoningKernel byText;
    faultFree(byText);
    byText.terminal = false;
    byText.environment.clear();  // no colour: the text the document stands for is plain
    runIdentityReport(byText);
    byText.endRun();
    checkRun(byText);

    PoisoningKernel byJson;
    faultFree(byJson);
    runJsonReport(byJson, nullptr);
    byJson.endRun();
    checkRun(byJson);
    checkWrites(byJson);
    // A name with a control character is written by the text's own rules (a tab in a header as
    // spaces, a line feed inside one...), which its unit tables prove: such a document only has
    // to parse.
    const std::string& json = byJson.output();
    const bool controls = json.find('\x7f') != std::string::npos;
    const bool escaped = [&] {
        for (std::size_t at = json.find('\\'); at != std::string::npos;
             at = json.find('\\', at + 2)) {
            if (at + 1 < json.size() &&
                std::string_view("ubfnrt").find(json[at + 1]) != std::string_view::npos) {
                return true;
            }
        }
        return false;
    }();
    if (escaped || controls) {
        if (const auto document = parseJson(json); !document) {
            fail(byJson, "the document does not parse: " + document.error());
        }
    } else if (const std::string differences = factsDiffer(json, byText.output());
               !differences.empty()) {
        fail(byJson, differences);
    }

    fuzz::InputReader input(data, size);
    PoisoningKernel kernel;
    readWorld(input, kernel, kernel);
    runJsonReport(kernel, nullptr);
    kernel.endRun();
    checkRun(kernel);
    checkWrites(kernel);
    const bool written =
        std::none_of(kernel.log().begin(), kernel.log().end(), [](const std::string& line) {
            return line.starts_with("write ") && line.find(" = -1 ") != std::string::npos &&
                   !line.ends_with(" EINTR") && !line.ends_with(" EAGAIN");
        });
    if (written) {
        if (const auto document = parseJson(kernel.output()); !document) {
            fail(kernel, "the document does not parse: " + document.error());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    PoisoningKernel kernel;
    readWorld(input, kernel, kernel);
    runReport(kernel);
    kernel.endRun();

    checkRun(kernel);
    checkWrites(kernel);
    checkLineForms(kernel);
    checkJsonForm(data, size);
    return 0;
}
