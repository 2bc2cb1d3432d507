#pragma once

// Link names and a namespace entry name that hold terminal controls, and the whole report of the
// topology that the kernel tests and the whole-run tests build from them:
//   starting namespace: lo (down); clearScreen, a veth (index 2, 02:00:00:00:00:02, 192.0.2.1/24)
//     whose peer eightBitCsi (index 7) lives in the namespace named title; the bridges utf8Csi,
//     del (up), notUtf8 and plain (indexes 3 to 6, hardware addresses 02:00:00:00:00:03 to 06);
//   title: lo, eightBitCsi (198.51.100.7/24), eraseAbove (up, 203.0.113.9/24), truncated and
//     plain (indexes 8 to 10).

#include <string>

#include "support/report_text.hpp"

namespace ifpeer::test {

// A name as the kernel or the directory holds it, and as a terminal must be shown it.
struct Name {
    std::string raw;
    std::string escaped;
};

// Adjacent literals keep a hex escape from swallowing the character after it.
inline const Name clearScreen{"e\x1b[2J", "e\\x1b[2J"};
inline const Name eightBitCsi{"p\x9b", "p\\x9b"};
inline const Name utf8Csi{"c\xc2\x9b", "c\\xc2\\x9b"};
inline const Name del{"d\x7f", "d\\x7f"};
inline const Name notUtf8{"f\xff", "f\\xff"};
inline const Name plain{"caf\xc3\xa9\xe2\x80\x94\\x", "caf\xc3\xa9\xe2\x80\x94\\x"};
// Cursor up and erase the line: what a forged line would start with.
inline const Name eraseAbove{"\x1b[1A\x1b[2K", "\\x1b[1A\\x1b[2K"};
inline const Name truncated{"t\xe2\x80", "t\\xe2\\x80"};
// The namespace entry: sets the window title.
inline const Name title{"n\x1b]0;title\x07", "n\\x1b]0;title\\x07"};

// The whole report of that topology, with names as shown on a terminal or as they are.
inline std::string expectedReport(const Palette& p, bool escaped) {
    const auto shown = [escaped](const Name& name) { return escaped ? name.escaped : name.raw; };
    const auto state = [&p](bool up) { return up ? paint(p.up, "UP") : paint(p.down, "DOWN"); };
    const auto linkLine = [&](const std::string& name, const std::string& hw, const char* mtu,
                              bool up) {
        return paint(p.header, name) + " " + paint(p.addr, " " + hw) +
               paint(p.addr, std::string(" ") + mtu) + " " + state(up) + "\n";
    };
    const auto address = [&p](std::size_t indent, const char* text) {
        return std::string(indent, ' ') + paint(p.ip, text) + "\n";
    };
    const auto listed = [&](const std::string& name, bool up) {
        return "     " + paint(p.header, name) + " " + state(up) + "\n";
    };
    const auto bridge = [&](const Name& name, const char* hw, bool up) {
        return linkLine(shown(name), hw, "1500", up) + "\n";
    };
    return linkLine("lo", "", "65536", false) + "\n" +
           linkLine(shown(clearScreen), "02:00:00:00:00:02", "1500", false) +
           address(3, "192.0.2.1/24") + "   " + paint(p.info, "Veth interface") + "\n" + "   " +
           paint(p.info, "Peer in namespace:") + " " + shown(title) + " as " + shown(eightBitCsi) +
           "\n" + address(6, "198.51.100.7/24") + "   " +
           paint(p.info, "Interfaces in namespace:") + " " + shown(title) + "\n" +
           listed("lo", false) + listed(shown(eightBitCsi), false) + address(8, "198.51.100.7/24") +
           listed(shown(eraseAbove), true) + address(8, "203.0.113.9/24") +
           listed(shown(truncated), false) + listed(shown(plain), false) + "\n" +
           bridge(utf8Csi, "02:00:00:00:00:03", false) + bridge(del, "02:00:00:00:00:04", true) +
           bridge(notUtf8, "02:00:00:00:00:05", false) + bridge(plain, "02:00:00:00:00:06", false);
}

}  // namespace ifpeer::test
