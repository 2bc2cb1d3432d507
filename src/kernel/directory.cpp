#include "kernel/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "kernel/error_text.hpp"

namespace ifpeer {

namespace {

// Reads every name of the open directory fd into names, "." and ".." left out.
Result<void> readNames(SystemCalls& calls, int fd, std::vector<std::string>& names) {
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
        // Records as getdents64(2) lays them out; one that does not fit what was read is
        // never sent by the kernel, and fails the listing rather than be read past.
        const auto total = static_cast<std::size_t>(length);
        constexpr std::size_t nameOffset = offsetof(dirent64, d_name);
        for (std::size_t offset = 0; offset < total;) {
            dirent64 header{};
            if (total - offset < nameOffset) {
                return failure(errorText(EINVAL));
            }
            std::memcpy(&header, buffer.data() + offset, nameOffset);
            const std::size_t recordLength = header.d_reclen;
            if (recordLength <= nameOffset || recordLength > total - offset) {
                return failure(errorText(EINVAL));
            }
            const auto* name = reinterpret_cast<const char*>(buffer.data() + offset + nameOffset);
            const std::string_view entry(name, strnlen(name, recordLength - nameOffset));
            if (entry != "." && entry != "..") {
                names.emplace_back(entry);
            }
            offset += recordLength;
        }
    }
}

}  // namespace

Result<std::vector<std::string>> listNamespaceEntries(SystemCalls& calls,
                                                      const std::string& directory) {
    const int fd = calls.openAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return failure(errorText(errno));
    }
    std::vector<std::string> names;
    Result<void> listed = readNames(calls, fd, names);
    std::vector<std::string> entries;
    if (listed) {
        entries.reserve(names.size());
        std::string path;
        for (std::string& name : names) {
            path.assign(directory).append("/").append(name);
            struct stat status = {};
            if (calls.linkStatus(path.c_str(), &status) == 0) {
                entries.push_back(std::move(name));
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
    // std::string compares as unsigned bytes, which is strcmp's order.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace ifpeer
