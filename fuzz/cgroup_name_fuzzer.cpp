// Names ifpeer-all would give from arbitrary cgroup files, owners and host entries: every name
// claimed has a form a directory entry and a report line can hold, and no two are alike.
//
// Input: a byte of switches, the owners, then pieces: a host entry's name, a cgroup file, or
// mountinfo bytes, as each piece's first byte says.

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "all/container_name.hpp"
#include "fuzz_input.hpp"
#include "name_form.hpp"

namespace {

constexpr std::size_t pieceLimit = 8192;
constexpr pid_t pidLimit = 4194304;  // the kernel's highest pid_max

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ifpeer::fuzz::InputReader input(data, size);
    const auto switches = input.take<std::uint8_t>();
    const auto namespaceOwner = input.take<std::uint32_t>();
    const auto directoryOwner = input.take<std::uint32_t>();
    const std::optional<uid_t> nsOwner =
        (switches & 1U) != 0 ? std::optional<uid_t>(namespaceOwner) : std::nullopt;
    const std::optional<uid_t> dirOwner =
        (switches & 2U) != 0 ? std::optional<uid_t>(directoryOwner) : std::nullopt;

    ifpeer::NameClaims claims;
    std::set<std::string> taken;
    std::vector<std::string> claimed;
    std::vector<ifpeer::CgroupMount> mounts;
    pid_t pid = 1;
    while (!input.empty()) {
        const auto kind = input.take<std::uint8_t>();
        const auto bytes = input.takePiece(pieceLimit);
        const std::string_view piece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        switch (kind % 5) {
            case 0:  // a host entry's name, any bytes the host's directory holds
                if (!taken.contains(std::string(piece)) && claimed.empty()) {
                    claims.reserve(std::string(piece));
                    taken.emplace(piece);
                }
                break;
            case 1:  // a process ended before its bind: the last name claimed goes back
                if (!claimed.empty()) {
                    claims.release(claimed.back());
                    taken.erase(claimed.back());
                    claimed.pop_back();
                }
                break;
            case 2:
                mounts = ifpeer::parseCgroupMounts(piece);
                break;
            default: {
                pid = pid % pidLimit + 1 + static_cast<pid_t>(kind % 7);
                const std::optional<std::string_view> file =
                    (kind & 0x80U) != 0 ? std::nullopt : std::optional(piece);
                const ifpeer::CgroupName named = ifpeer::containerName(file, pid);
                const std::string fallback = "pid-" + std::to_string(pid);
                // A name from the table carries its runtime and the directory that gave it; the
                // fallback carries neither.
                check(named.runtime.empty() == (named.name == fallback));
                check(named.runtime.empty() == named.directory.empty());
                check(named.path.starts_with(named.directory));
                check(!named.path.empty() || named.hierarchy.empty());
                check(ifpeer::fuzz::permittedName(named.name));
                check(!ifpeer::cgroupDirectoryPath(mounts, named) || !named.directory.empty());
                const std::string name =
                    claims.claim(ifpeer::ownedName(named.name, nsOwner, dirOwner),
                                 ifpeer::ownedName(fallback, nsOwner, dirOwner));
                check(ifpeer::fuzz::permittedName(name));
                check(taken.insert(name).second);
                claimed.push_back(name);
                break;
            }
        }
    }
    return 0;
}
