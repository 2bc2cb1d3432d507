#pragma once

// The expected report built from its blocks, styles off: the links of the starting namespace,
// each with its address lines and its veth section, and the section of a peer that was found.
// Shared by the whole-run tests and the kernel tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ifpeer::test {

inline std::string stateWord(bool up) {
    return up ? "UP" : "DOWN";
}

inline std::string addressLines(std::size_t indent, const std::vector<std::string>& addresses) {
    std::string lines;
    for (const std::string& address : addresses) {
        lines += std::string(indent, ' ') + address + "\n";
    }
    return lines;
}

// One link of a visited namespace, as its interface list shows it.
struct Listed {
    std::string name{};
    bool up = false;
    std::vector<std::string> addresses{};
};

// The veth section of a peer found in entry: the peer's addresses come from its own row of links,
// which is the namespace's whole interface list in dump order, so the peer must be among them.
inline std::string foundSection(const std::string& entry, const std::string& peer,
                                const std::vector<Listed>& links) {
    const Listed* row = nullptr;
    for (const Listed& link : links) {
        if (link.name == peer) {
            row = &link;
        }
    }
    if (row == nullptr) {
        ADD_FAILURE() << "expected peer " << peer << " is not among the listed links";
        return {};
    }
    std::string section = "   Veth interface\n   Peer in namespace: " + entry + " as " + peer +
                          "\n" + addressLines(6, row->addresses) +
                          "   Interfaces in namespace: " + entry + "\n";
    for (const Listed& link : links) {
        section +=
            "     " + link.name + " " + stateWord(link.up) + "\n" + addressLines(8, link.addresses);
    }
    return section;
}

// One block of the starting namespace; veth is its veth section, empty for other kinds.
struct Block {
    std::string name{};
    std::string mac{};
    std::string mtu = "1500";
    bool up = false;
    std::vector<std::string> addresses{};
    std::string veth{};
};

inline std::string report(const std::vector<Block>& blocks) {
    std::string out;
    for (const Block& block : blocks) {
        out += block.name + "  " + block.mac + " " + block.mtu + " " + stateWord(block.up) + "\n" +
               addressLines(3, block.addresses) + block.veth + "\n";
    }
    return out;
}

inline Block loopbackBlock(bool up = true) {
    return {.name = "lo",
            .mtu = "65536",
            .up = up,
            .addresses = up ? std::vector<std::string>{"127.0.0.1/8"} : std::vector<std::string>{}};
}

}  // namespace ifpeer::test
