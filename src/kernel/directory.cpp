#include "kernel/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kernel/error_text.hpp"

namespace ifpeer {

namespace {

// The names of one listing, kept end to end in one string: one allocation that grows
// geometrically, instead of a string and a vector slot moved about per name.
struct NamePool {
    struct Name {
        std::size_t offset;
        std::size_t length;
    };
    std::string bytes;
    std::vector<Name> names;

    void add(std::string_view name) {
        names.push_back({bytes.size(), name.size()});
        bytes.append(name);
    }
    std::string_view operator[](const Name& name) const {
        return std::string_view(bytes).substr(name.offset, name.length);
    }
};

// The shortest record getdents64(2) lays out: a one-byte name and its NUL, aligned to 8.
constexpr std::size_t smallestRecord = (offsetof(dirent64, d_name) + 2 + 7) / 8 * 8;
static_assert(sizeof(dirent64::d_reclen) == sizeof(std::uint16_t));

// Reads every name of the open directory fd into pool, "." and ".." left out.
Result<void> readNames(DescriptorCalls& calls, int fd, NamePool& pool) {
    // Left uninitialised: getdents64 fills what it returns, and zeroing it would touch 8 stack
    // pages that a short listing never needs.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
    alignas(dirent64) std::array<std::byte, 32768> buffer;
    for (;;) {
        const ssize_t length = calls.readDirectory(fd, buffer.data(), buffer.size());
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure(errorText(errno));
        }
        if (length == 0) {
            return {};
        }
        const auto total = static_cast<std::size_t>(length);
        // Room for as many names as the shortest records (a one-byte name, aligned) could hold.
        pool.names.reserve(pool.names.size() + total / smallestRecord);
        pool.bytes.reserve(pool.bytes.size() + total);
        DirectoryRecords records(std::span(buffer.data(), total));
        std::string_view entry;
        while (records.next(entry)) {
            if (entry != "." && entry != "..") {
                pool.add(entry);
            }
        }
        // A record the kernel never sends fails the listing rather than be read past.
        if (records.malformed()) {
            return failure(errorText(EINVAL));
        }
    }
}

// a before b in the order of unsigned bytes, strcmp's order, as std::string compares. Most
// names of a host share a prefix ("pod-", "cni-"), so the first eight bytes of both are
// compared as one big-endian number before memcmp is called for the rest.
struct ByteLess {
    bool operator()(std::string_view a, std::string_view b) const {
        constexpr std::size_t word = sizeof(std::uint64_t);
        if (a.size() >= word && b.size() >= word) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, a.data(), word);
            std::memcpy(&y, b.data(), word);
            if (x != y) {
                if constexpr (std::endian::native == std::endian::little) {
                    x = std::byteswap(x);
                    y = std::byteswap(y);
                }
                return x < y;
            }
        }
        return a < b;
    }
};

}  // namespace

Result<std::vector<std::string>> listNamespaceEntries(DescriptorCalls& calls,
                                                      const std::string& directory) {
    const int fd = calls.openAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return failure(errorText(errno));
    }
    NamePool pool;
    Result<void> listed = readNames(calls, fd, pool);
    // The names confirmed by lstat, in directory order; sorted below.
    std::vector<std::string_view> confirmed;
    if (listed) {
        confirmed.reserve(pool.names.size());
        std::string path;
        path.reserve(directory.size() + 1 + 256);
        path.assign(directory).append("/");
        const std::size_t prefix = path.size();
        struct stat status = {};  // only the result of lstat counts
        for (const NamePool::Name& slot : pool.names) {
            const std::string_view name = pool[slot];
            path.resize(prefix);
            path.append(name);
            if (calls.linkStatus(path.c_str(), &status) == 0) {
                confirmed.push_back(name);
            } else if (errno != ENOENT) {
                listed = failure(errorText(errno));
                break;
            }
        }
    }
    calls.closeFd(fd);
    if (!listed) {
        return failure(std::move(listed.error()));
    }
    // Views are sorted, not strings: each name is copied once, into its place in the result.
    std::sort(confirmed.begin(), confirmed.end(), ByteLess{});
    std::vector<std::string> entries;
    entries.reserve(confirmed.size());
    for (const std::string_view name : confirmed) {
        entries.emplace_back(name);
    }
    return entries;
}

}  // namespace ifpeer
