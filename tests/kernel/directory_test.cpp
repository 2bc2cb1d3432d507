// The listing of the namespace directory: the order of the names, on the fake kernel, and the
// memory a large directory takes.

#include "kernel/directory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/veth.hpp"
#include "support/fake_kernel.hpp"
#include "support/null_system_calls.hpp"

namespace ifpeer {
namespace {

using Names = std::vector<std::string>;

// The listing of a directory that holds names, read in readOrder.
Names listed(const Names& names, const Names& readOrder) {
    test::FakeKernel kernel;
    for (const std::string& name : names) {
        kernel.namespaces[name] = {};
    }
    kernel.readOrder = readOrder;
    auto entries = listNamespaceEntries(kernel, std::string(netnsDir));
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), Names{});
    return entries ? *entries : Names{"failed: " + entries.error()};
}

// Names of eight bytes or more are compared eight bytes at a time first; the order must stay
// that of unsigned bytes, whatever order the directory gives them in.
TEST(NamespaceEntries, SortedByUnsignedBytes) {
    const struct {
        const char* what;
        Names sorted;
    } cases[] = {
        {"upper case before lower case", {"B", "a"}},
        {"a name ending in 10 before the one ending in 2", {"ns10", "ns2"}},
        {"a prefix before the longer name", {"ns", "ns0"}},
        {"UTF-8 after ASCII", {"z", "\xc3\xa9t\xc3\xa9"}},
        {"eight bytes or more: the first byte decides", {"aaaaaaab", "baaaaaaa"}},
        {"eight bytes or more: the eighth byte decides", {"pod-000a", "pod-000b"}},
        {"the first eight bytes alike: the rest decides", {"pod-0000a", "pod-0000b"}},
        {"eight bytes, then the same eight and more", {"ns-blue-", "ns-blue-0"}},
        {"eight bytes or more, unsigned: UTF-8 after ASCII",
         {"zzzzzzzzz", "\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9"}},
        {"a short name beside long ones", {"ns", "ns-blue-0", "zzzzzzzz"}},
    };
    for (const auto& c : cases) {
        Names descending = c.sorted;
        std::reverse(descending.begin(), descending.end());
        EXPECT_EQ(listed(c.sorted, c.sorted), c.sorted) << c.what << ", read ascending";
        EXPECT_EQ(listed(c.sorted, descending), c.sorted) << c.what << ", read descending";
    }
    // Read in this order, the bytes after "ns" in memory are those of "zzzzzzzz": a short name
    // read as eight bytes would sort after "ns-blue-0".
    EXPECT_EQ(listed({"ns", "ns-blue-0", "zzzzzzzz"}, {"ns-blue-0", "ns", "zzzzzzzz"}),
              (Names{"ns", "ns-blue-0", "zzzzzzzz"}));
}

// Left out of the sanitized build: AddressSanitizer maps its allocator's space up front and keeps
// freed blocks, so the address space says nothing of the listing there.
#if !defined(__SANITIZE_ADDRESS__)

// A directory of many names and nothing else, whose calls allocate nothing: what the address
// space gains while it is listed is the listing's own.
class LargeDirectory : public test::NullSystemCalls {
  public:
    explicit LargeDirectory(std::size_t count) {
        test::ByteVector read;
        for (std::size_t i = 0; i < count; ++i) {
            std::array<char, 16> name{};
            std::snprintf(name.data(), name.size(), "ns-%05zu", i);
            const test::ByteVector record = test::directoryRecord(name.data());
            if (read.size() + record.size() > readSize) {
                reads_.push_back(std::move(read));
                read.clear();
            }
            read.insert(read.end(), record.begin(), record.end());
        }
        reads_.push_back(std::move(read));
    }

    int openAt(int /*directoryFd*/, const char* /*path*/, int flags, mode_t /*mode*/) override {
        return (flags & O_DIRECTORY) != 0 ? directoryFd : -1;
    }
    ssize_t readDirectory(int fd, void* buffer, std::size_t length) override {
        if (fd != directoryFd || length < readSize) {
            errno = EINVAL;
            return -1;
        }
        if (next_ == reads_.size()) {
            return 0;
        }
        const test::ByteVector& read = reads_[next_++];
        std::memcpy(buffer, read.data(), read.size());
        return static_cast<ssize_t>(read.size());
    }
    int linkStatus(const char* /*path*/, struct stat* status) override {
        *status = {};
        return 0;
    }
    int closeFd(int /*fd*/) override { return 0; }

    static constexpr std::size_t readSize = 32768;  // the listing's own buffer

  private:
    static constexpr int directoryFd = 3;
    std::vector<test::ByteVector> reads_;
    std::size_t next_ = 0;
};

// 5,000 names of 8 bytes come in 160 KiB of records, 32 KiB a read; their listing takes about
// 500 KiB, and must fit in 768 KiB more address space than the process has before it starts.
// Run in a child process with its address space capped so: a failed allocation ends the child
// before it exits with 0.
TEST(NamespaceEntries, FiveThousandNamesInACappedAddressSpace) {
    constexpr std::size_t count = 5000;
    LargeDirectory directory(count);
    const auto listInCappedSpace = [&directory] {
        unsigned long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lu", &pages) != 1) {
                pages = 0;
            }
            std::fclose(statm);
        }
        if (pages == 0) {
            std::_Exit(2);
        }
        const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{768} << 10);
        const rlimit limit{cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            std::_Exit(3);
        }
        const auto entries = listNamespaceEntries(directory, std::string(netnsDir));
        std::_Exit(entries && entries->size() == count ? 0 : 1);
    };
    EXPECT_EXIT(listInCappedSpace(), testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace ifpeer
