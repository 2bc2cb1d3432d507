// ifpeer-all's whole view on the fake host of the tests, from a small host the input describes:
// processes with cgroup files of any bytes, unnamed and named network namespaces, the owners of
// their user namespaces and of cgroup directories, processes that end or move at a step of their
// examination, a failing step, entries of the host's directory, and one failing call of the view.
// It checks that every name the view makes has a permitted form, and user-UID- only where that
// uid owns the namespace or a cgroup directory and is not root; that nothing reaches the host
// (the fake's problems); that every live unnamed namespace has exactly one entry, named from the
// lowest pid that the scan could examine in it; and that the command's standard error is one line
// per message, a failure exactly one.
//
// Input: a byte of switches, the number of unnamed and named namespaces and their owners, the
// host's entries, the processes (pid step, namespace, cgroup file, end, move, failing step), the
// cgroup directories' owners, a fault on one call of the view, mountinfo; see decode().

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "all/command.hpp"
#include "all/view.hpp"
#include "fuzz_input.hpp"
#include "name_form.hpp"
#include "support/fake_host.hpp"

namespace {

using ifpeer::test::FakeEntry;
using ifpeer::test::FakeHost;
using ifpeer::test::FakeKernel;
using ifpeer::test::FakeProcess;
using ifpeer::test::HostCall;
using ifpeer::test::Step;

constexpr std::size_t pieceLimit = 1024;
constexpr int errorChoices[] = {EACCES, EPERM, ENOENT, ESRCH, EIO, ELOOP, ENOSPC, EINVAL};
constexpr int stepCount = static_cast<int>(Step::bind) + 1;
constexpr HostCall hostCalls[] = {HostCall::unshare,       HostCall::mount,  HostCall::stat,
                                  HostCall::readlink,      HostCall::mknod,  HostCall::mkdir,
                                  HostCall::symlink,       HostCall::unlink, HostCall::open,
                                  HostCall::readDirectory, HostCall::setns};
constexpr const char* hostPaths[] = {"",
                                     "/",
                                     "/var/run",
                                     "/var/run/netns",
                                     "/proc",
                                     "/proc/self/mountinfo",
                                     "/proc/1/ns/cgroup",
                                     "/sys/fs/cgroup",
                                     "/var/run/netns/n0",
                                     "/var/run/netns/h1",
                                     "/var/run/netns/pid-2"};

// A rule broken: the line of the check on standard error, then an abort libFuzzer reports.
void check(bool holds, std::source_location where = std::source_location::current()) {
    if (!holds) {
        std::fprintf(stderr, "view fuzzer: the check at line %u does not hold\n", where.line());
        std::abort();
    }
}

// The input's world, to be set up on as many fake hosts as the checks need.
struct World {
    std::uint8_t switches = 0;
    std::vector<std::string> unnamed;  // "u0", "u1"...
    std::vector<std::string> named;    // "n0", ...: host entries that bind a namespace
    std::map<std::string, uid_t> owners;
    std::map<std::string, FakeEntry> entries;
    std::map<pid_t, FakeProcess> processes;
    std::map<pid_t, std::pair<Step, int>> stepFaults;
    std::map<std::string, uid_t> cgroupOwners;
    std::optional<std::pair<HostCall, std::pair<std::string, int>>> hostFault;
    std::optional<std::string> mountinfo;

    // A namespace label by a byte: the starting one, a named one or an unnamed one.
    std::string label(std::uint8_t byte) const {
        const std::size_t choice = byte % (1 + named.size() + unnamed.size());
        if (choice == 0) {
            return std::string(FakeKernel::startingName);
        }
        return choice <= named.size() ? named[choice - 1] : unnamed[choice - 1 - named.size()];
    }

    void setUp(FakeHost& host) const {
        host.ownCgroupNamespace = (switches & 1U) != 0;
        host.privileged = (switches & 0x0eU) != 0x0eU;  // rarely: no CAP_SYS_ADMIN
        for (const std::string& name : named) {
            host.namespaces[name] = {};
        }
        for (const std::string& name : unnamed) {
            host.unnamed[name] = {};
        }
        host.namespaceOwners = owners;
        host.entries = entries;
        host.processes = processes;
        // No structured bindings beside an optional: clang-tidy 16's optional-access analysis
        // crashes on them (see .clang-tidy).
        for (const auto& stepFault : stepFaults) {
            host.failStep(stepFault.first, stepFault.second.first, stepFault.second.second);
        }
        host.cgroupOwners = cgroupOwners;
        if (hostFault) {
            host.fail(hostFault->first, hostFault->second.first, hostFault->second.second);
        }
        if (mountinfo) {
            host.mountinfo = *mountinfo;
        }
    }
};

std::string pieceText(ifpeer::fuzz::InputReader& input, std::size_t limit) {
    const auto bytes = input.takePiece(limit);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

uid_t ownerOf(std::uint8_t byte) {
    return byte < 0x80 ? 0 : byte == 0xff ? 65534 : 1000U + (byte & 0x7fU);
}

World decode(const std::uint8_t* data, std::size_t size) {
    ifpeer::fuzz::InputReader input(data, size);
    World world;
    world.switches = input.take<std::uint8_t>();
    const auto counts = input.take<std::uint8_t>();
    for (unsigned i = 0; i < 1U + (counts & 7U); ++i) {
        world.unnamed.push_back("u" + std::to_string(i));
    }
    for (unsigned i = 0; i < ((counts >> 3U) & 3U); ++i) {
        world.named.push_back("n" + std::to_string(i));
    }
    for (const std::string& name : world.unnamed) {
        if (const uid_t owner = ownerOf(input.take<std::uint8_t>()); owner != 0) {
            world.owners[name] = owner;
        }
    }
    // The host's other entries: files, directories, links to a name that may or may not be.
    const unsigned entries = (counts >> 5U) & 3U;
    for (unsigned i = 0; i < entries; ++i) {
        const auto kind = input.take<std::uint8_t>();
        const std::string name = "h" + std::to_string(i);
        switch (kind % 4) {
            case 0:
                world.entries[name] = {.kind = FakeEntry::Kind::regularFile};
                break;
            case 1:
                world.entries[name] = {.kind = FakeEntry::Kind::directory};
                break;
            case 2:
                world.entries[name] = {.kind = FakeEntry::Kind::symlink,
                                       .target = (kind & 0x10U) != 0 ? "n0" : "h0"};
                break;
            default:
                world.entries[name] = {.kind = FakeEntry::Kind::startingNamespace};
                break;
        }
    }
    const unsigned processes = input.take<std::uint8_t>() % 17;
    pid_t pid = 0;
    for (unsigned i = 0; i < processes; ++i) {
        pid += 1 + input.take<std::uint8_t>() % 8;
        FakeProcess process{.space = world.label(input.take<std::uint8_t>())};
        const auto cgroup = input.take<std::uint8_t>();
        const std::string file = pieceText(input, pieceLimit);
        if (cgroup % 8 == 0) {
            process.cgroup.reset();
        } else if (cgroup % 8 == 1) {
            process.endlessCgroup = true;
        } else {
            process.cgroup = file;
        }
        const auto events = input.take<std::uint8_t>();
        if ((events & 0x0fU) != 0 && (events & 0x0fU) <= stepCount) {
            process.endsBefore = static_cast<Step>((events & 0x0fU) - 1);
        }
        const auto moveTo = input.take<std::uint8_t>();
        if ((events >> 4U) != 0 && (events >> 4U) <= stepCount) {
            process.movesBefore = static_cast<Step>((events >> 4U) - 1);
            process.movesTo = world.label(moveTo);
        }
        const auto fault = input.take<std::uint8_t>();
        if (fault >= 0x80) {
            world.stepFaults[pid] = {static_cast<Step>(fault % stepCount),
                                     errorChoices[(fault >> 3U) % std::size(errorChoices)]};
        }
        world.processes[pid] = std::move(process);
    }
    const unsigned owned = input.take<std::uint8_t>() % 4;
    for (unsigned i = 0; i < owned; ++i) {
        const uid_t owner = ownerOf(input.take<std::uint8_t>() | 0x80U);
        world.cgroupOwners["/sys/fs/cgroup" + pieceText(input, 256)] = owner;
    }
    const auto fault = input.take<std::uint8_t>();
    if (fault >= 0xc0) {
        const auto where = input.take<std::uint8_t>();
        world.hostFault = {hostCalls[fault % std::size(hostCalls)],
                           {hostPaths[where % std::size(hostPaths)],
                            errorChoices[(where >> 4U) % std::size(errorChoices)]}};
    }
    if ((world.switches & 0x10U) != 0) {
        world.mountinfo = pieceText(input, pieceLimit);
    }
    return world;
}

// What the scan makes of one process's examination in its namespace: passed over (ended,
// denied, or its bind's source gone: the next process names the namespace), its namespace
// named by it, its bind refused (the namespace gets no entry), or the view failed.
enum class Outcome { passedOver, names, refused, failed };

Outcome examination(const World& world, pid_t pid, const FakeProcess& process) {
    const auto fault = world.stepFaults.find(pid);
    const auto gone = [](int error) { return error == ENOENT || error == ESRCH; };
    const auto denied = [](int error) { return error == EACCES || error == EPERM; };
    // A cgroup file that cannot be opened is never read: the namespace is named by the pid.
    bool unopened = !process.cgroup && !process.endlessCgroup;
    // Plain values before the loop: clang-tidy 16's optional-access analysis does not settle on
    // a loop that reads an optional.
    const int endsAt = process.endsBefore ? static_cast<int>(*process.endsBefore) : stepCount;
    for (int at = 0; at < stepCount; ++at) {
        const auto step = static_cast<Step>(at);
        if (step == Step::readCgroup && unopened) {
            continue;
        }
        const bool looksUp = step == Step::openProcess || step == Step::openNamespace ||
                             step == Step::openCgroup || step == Step::readCgroup;
        if (looksUp && at >= endsAt) {
            return Outcome::passedOver;
        }
        if (fault == world.stepFaults.end() || fault->second.first != step) {
            continue;
        }
        const int error = fault->second.second;
        switch (step) {
            case Step::openProcess:
            case Step::openNamespace:
                return gone(error) || denied(error) ? Outcome::passedOver : Outcome::failed;
            case Step::statNamespace:
                return Outcome::failed;
            case Step::openCgroup:
            case Step::readCgroup:
                if (gone(error)) {
                    return Outcome::passedOver;
                }
                unopened = true;  // read as empty: named by its pid
                break;
            case Step::userNamespace:
            case Step::ownerUid:
                break;  // its owner unchecked
            case Step::bind:
                return gone(error) ? Outcome::passedOver : Outcome::refused;
        }
    }
    return Outcome::names;
}

// The namespace a process is examined in: where it is when its ns/net is opened.
std::string examinedIn(const FakeProcess& process) {
    return process.movesBefore && *process.movesBefore <= Step::openNamespace ? process.movesTo
                                                                              : process.space;
}

void checkView(const World& world) {
    FakeHost host;
    world.setUp(host);
    const auto view = ifpeer::buildView(host);
    host.endRun();
    for (const std::string& problem : host.problems()) {
        // A fault on a step of a process that ended before it, or on a call the view never
        // makes on this host, misses; anything else would reach the host or is a broken rule.
        if (!problem.starts_with("a fault never hit: ")) {
            std::fprintf(stderr, "view fuzzer: %s\n", problem.c_str());
        }
        check(problem.starts_with("a fault never hit: "));
    }
    if (!view) {
        check(!view.error().empty());
        return;
    }
    std::map<ino_t, const ifpeer::ViewEntry*> made;
    for (const ifpeer::ViewEntry& entry : view->entries) {
        if (entry.source == ifpeer::ViewEntry::Source::named) {
            check(world.entries.contains(entry.name) ||
                  std::find(world.named.begin(), world.named.end(), entry.name) !=
                      world.named.end());
            continue;
        }
        check(ifpeer::fuzz::permittedName(entry.name));
        check(made.emplace(entry.inode, &entry).second);  // one entry per namespace
        if (entry.name.starts_with("user-")) {
            const std::size_t dash = entry.name.find('-', 5);
            check(dash != std::string::npos && dash > 5);
            const std::string uid = entry.name.substr(5, dash - 5);
            check(uid != "0" && uid.front() != '0');
            bool owns = false;
            for (const auto& owned : world.owners) {
                owns = owns || std::to_string(owned.second) == uid;
            }
            for (const auto& owned : world.cgroupOwners) {
                owns = owns || std::to_string(owned.second) == uid;
            }
            check(owns);
        }
    }
    // A named namespace whose host entry could not be bound has no name in the view: the scan
    // names it as an unnamed one. Unless a link of the host's points to that entry: the link is
    // made again all the same, and the namespace known by it, so either may be.
    std::vector<std::string> nameless = world.unnamed;
    std::set<std::string> either;
    for (const std::string& label : world.named) {
        if (!world.hostFault || world.hostFault->first != HostCall::mount ||
            world.hostFault->second.first != "/var/run/netns/" + label) {
            continue;
        }
        const bool linked =
            std::any_of(world.entries.begin(), world.entries.end(), [&](const auto& e) {
                return e.second.kind == FakeEntry::Kind::symlink && e.second.target == label;
            });
        if (linked) {
            either.insert(label);
        } else {
            nameless.push_back(label);
        }
    }
    // Every nameless namespace: the lowest pid examined in it names it, or, refused, none does.
    for (const std::string& label : nameless) {
        const auto inode = host.namespaceInode(label);
        check(inode.has_value());
        pid_t namer = 0;  // 0: none
        bool refused = false;
        for (const auto& numbered : world.processes) {
            const pid_t pid = numbered.first;
            const FakeProcess& process = numbered.second;
            if (examinedIn(process) != label) {
                continue;
            }
            const Outcome outcome = examination(world, pid, process);
            if (outcome == Outcome::names) {
                namer = pid;
                break;
            }
            if (outcome == Outcome::refused) {
                refused = true;
                break;
            }
        }
        const auto entry = made.find(*inode);
        if (namer != 0 && !refused) {
            check(entry != made.end());
            check(entry->second->pid == namer);
        } else {
            check(entry == made.end());
        }
    }
    for (const auto& madeEntry : made) {
        const ino_t inode = madeEntry.first;
        bool known = false;
        for (const std::string& label : nameless) {
            known = known || host.namespaceInode(label) == inode;
        }
        for (const std::string& label : either) {
            known = known || host.namespaceInode(label) == inode;
        }
        check(known);  // no entry for the starting namespace or a named one
    }
}

// The command's standard error: one line per message, each "ifpeer-all: " and no control byte;
// a failure exactly one, a report with what it passed over at most three.
void checkCommand(const World& world) {
    FakeHost host;
    world.setUp(host);
    const int status = ifpeer::runAllCommand(host, {});
    host.endRun();
    const std::string& errors = host.errorOutput();
    std::size_t lines = 0;
    for (std::size_t at = 0; at < errors.size();) {
        const std::size_t end = errors.find('\n', at);
        check(end != std::string::npos);
        const std::string_view line(errors.data() + at, end - at);
        check(line.starts_with("ifpeer-all: "));
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            check(byte >= 0x20 && byte != 0x7f);
        }
        ++lines;
        at = end + 1;
    }
    check(status == 0 || status == 1 || status == 3);
    check(status != 0 || lines == 0);
    check(status != 1 || lines == 1);
    check(status != 3 || (lines >= 1 && lines <= 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const World world = decode(data, size);
    checkView(world);
    checkCommand(world);
    return 0;
}
