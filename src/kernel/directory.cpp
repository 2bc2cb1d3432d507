#include "kernel/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kernel/error_text.hpp"

namespace ifpeer {

namespace {

// Reads every name of the open directory fd into names, "." and ".." left out.
Result<void> readNames(int fd, std::vector<std::string>& names) {
    alignas(dirent64) std::array<std::byte, 32768> buffer;
    for (;;) {
        const ssize_t length = getdents64(fd, buffer.data(), buffer.size());
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure(errorText(errno));
        }
        if (length == 0) {
            return {};
        }
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(length);) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
                names.emplace_back(name);
            }
            offset += entry->d_reclen;
        }
    }
}

}  // namespace

Result<std::vector<std::string>> listNamespaceEntries(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return failure(errorText(errno));
    }
    std::vector<std::string> names;
    Result<void> listed = readNames(fd, names);
    std::vector<std::string> entries;
    if (listed) {
        entries.reserve(names.size());
        std::string path;
        for (std::string& name : names) {
            path.assign(directory).append("/").append(name);
            struct stat status;
            if (lstat(path.c_str(), &status) == 0) {
                entries.push_back(std::move(name));
            } else if (errno != ENOENT) {
                listed = failure(errorText(errno));
                break;
            }
        }
    }
    close(fd);
    if (!listed) {
        return failure(std::move(listed.error()));
    }
    // std::string compares as unsigned bytes, which is strcmp's order.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace ifpeer
