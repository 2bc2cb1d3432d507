#pragma once

// The whole report run on the fake kernel, and the expected text of its lines.

#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/netlink.hpp"
#include "report/run.hpp"
#include "support/fake_kernel.hpp"
#include "support/report_blocks.hpp"
#include "support/report_text.hpp"

namespace ifpeer::test {

// Runs the report once on kernel and gives what it printed. Fails the test on anything that
// every run must hold: no problem noted by the fake (a second visited handle, the directory
// open when an entry is opened, a descriptor left open, a request it does not understand...)
// and the thread back in the starting namespace after every entry.
inline std::string runWhole(FakeKernel& kernel) {
    runReport(kernel);
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), std::vector<std::string>{});
    for (const Visit& visit : kernel.visits()) {
        EXPECT_EQ(visit.namespaceAfter, FakeKernel::startingName) << "after entry " << visit.entry;
    }
    return kernel.output();
}

// The entries whose visit the run began, in order.
inline std::vector<std::string> visitedEntries(const FakeKernel& kernel) {
    std::vector<std::string> names;
    for (const Visit& visit : kernel.visits()) {
        names.push_back(visit.entry);
    }
    return names;
}

// One row of a table: a world, maybe with a fault, and the report it must give.
struct RunCase {
    std::string name;
    std::function<void(FakeKernel&)> world;
    std::string expected;
    // The entries the search tries, in order, where the row is about them.
    std::optional<std::vector<std::string>> visits = std::nullopt;
    // Where the row is about calls: the fake's log lines of these calls ("lstat", "setns"...),
    // in order.
    std::vector<std::string> callsOf = {};
    std::vector<std::string> calls = {};
};

inline std::ostream& operator<<(std::ostream& out, const RunCase& c) {
    return out << c.name;
}

inline std::string caseName(const testing::TestParamInfo<RunCase>& info) {
    return info.param.name;
}

// Runs one row and compares its report and, where given, its visits.
inline void expectCase(const RunCase& c) {
    FakeKernel kernel;
    c.world(kernel);
    EXPECT_EQ(runWhole(kernel), c.expected);
    if (c.visits) {
        EXPECT_EQ(visitedEntries(kernel), *c.visits);
    }
    if (!c.callsOf.empty()) {
        std::vector<std::string> calls;
        for (const std::string& line : kernel.log()) {
            const std::string call = line.substr(0, line.find(' '));
            if (std::find(c.callsOf.begin(), c.callsOf.end(), call) != c.callsOf.end()) {
                calls.push_back(line);
            }
        }
        EXPECT_EQ(calls, c.calls);
    }
}

// ---- Worlds ------------------------------------------------------------------------------------

inline ByteVector mac(unsigned char last) {
    return bytesOf({0x02, 0x00, 0x00, 0x00, 0x00, last});
}

inline FakeLink loopback(bool up = true) {
    return {.index = 1,
            .name = "lo",
            .hardwareAddress = ByteVector(6),
            .mtu = 65536,
            .flags = up ? std::uint32_t{IFF_UP} : 0U};
}

inline FakeLink vethLink(std::int32_t index, std::string name, std::uint32_t peerIndex,
                         bool up = false, ByteVector hardwareAddress = {}) {
    return {.index = index,
            .name = std::move(name),
            .hardwareAddress = std::move(hardwareAddress),
            .flags = up ? std::uint32_t{IFF_UP} : 0U,
            .kind = "veth",
            .peerIndex = peerIndex};
}

inline FakeLink bridgeLink(std::int32_t index, std::string name, bool up = false,
                           ByteVector hardwareAddress = {}) {
    return {.index = index,
            .name = std::move(name),
            .hardwareAddress = std::move(hardwareAddress),
            .flags = up ? std::uint32_t{IFF_UP} : 0U,
            .kind = "bridge"};
}

// ---- Expected text, styles off ----------------------------------------------------------------

inline const std::string vethLine = "   Veth interface\n";
inline const std::string unscannableLine = "   Could not scan netns dir\n";
inline const std::string notFoundLine = "   Peer not found \xe2\x80\x94 may be deleted or hidden\n";
inline const std::string notFound = vethLine + notFoundLine;
inline const std::string unscannable = vethLine + unscannableLine + notFoundLine;

}  // namespace ifpeer::test
