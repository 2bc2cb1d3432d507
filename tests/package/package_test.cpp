// The Debian package that cpack builds from this tree: its control fields, where it puts its
// files, and the binary unpacked from it, run in a sandbox.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../system/sandbox.hpp"

namespace ifpeer::test {
namespace {

// Standard output of a shell command; a failing command fails the test.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << command << " ended with status " << status;
    return out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The one .deb that the Package.Build fixture left behind.
std::string packageFile() {
    std::vector<std::string> debs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(IFPEER_PACKAGE_DIR, error)) {
        if (entry.path().extension() == ".deb") {
            debs.push_back(entry.path().string());
        }
    }
    EXPECT_EQ(debs.size(), 1u) << "expected exactly one package in " << IFPEER_PACKAGE_DIR;
    return debs.empty() ? std::string() : debs.front();
}

std::string field(const std::string& deb, const std::string& name) {
    return trimmed(capture("dpkg-deb --field '" + deb + "' " + name));
}

TEST(Package, ControlFields) {
    const std::string deb = packageFile();
    ASSERT_FALSE(deb.empty());

    const std::string architecture = trimmed(capture("dpkg --print-architecture"));
    struct Expected {
        const char* name;
        std::string value;
    };
    for (const Expected& expected : std::vector<Expected>{{"Package", "ifpeer"},
                                                          {"Version", IFPEER_VERSION},
                                                          {"Section", "net"},
                                                          {"Priority", "optional"},
                                                          {"Architecture", architecture}}) {
        EXPECT_EQ(field(deb, expected.name), expected.value) << expected.name;
    }

    // The versioned dependencies are what dpkg-shlibdeps finds in the binary; a hand-written
    // list would not carry the symbol versions. Where the C++ runtime is linked in (every build
    // but the sanitizer ones), the package must not depend on it.
    const std::string depends = field(deb, "Depends");
    EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
    if (IFPEER_CXX_RUNTIME_LINKED_IN) {
        EXPECT_EQ(depends.find("libstdc++6"), std::string::npos) << depends;
    } else {
        EXPECT_NE(depends.find("libstdc++6 (>= "), std::string::npos) << depends;
    }

    // A synopsis line that says what the tool does, then a long description.
    const std::string description = field(deb, "Description");
    const std::string synopsis = description.substr(0, description.find('\n'));
    EXPECT_NE(synopsis.find("veth"), std::string::npos) << synopsis;
    EXPECT_LT(synopsis.size(), 80u);
    EXPECT_NE(description.find("/var/run/netns/"), std::string::npos) << description;
    EXPECT_FALSE(field(deb, "Maintainer").empty());
}

// The text of a file inside the package, through dpkg-deb; gzip-compressed ones decompressed.
std::string packagedFile(const std::string& deb, const std::string& path) {
    const std::string command =
        "dpkg-deb --fsys-tarfile '" + deb + "' | tar -xOf - '." + path + "'";
    return capture(path.ends_with(".gz") ? command + " | gzip -dc" : command);
}

TEST(Package, CarriesLicenceAndChangelog) {
    const std::string deb = packageFile();
    ASSERT_FALSE(deb.empty());

    EXPECT_EQ(packagedFile(deb, "/usr/share/doc/ifpeer/changelog.gz"), readFile(IFPEER_CHANGELOG));

    // The copyright file in the machine-readable format: its Copyright field is the holder of
    // LICENSE, and its licence paragraph, read back as a field's continuation lines (a space,
    // then text, or " ." for an empty line: a blank line would end the paragraph), is LICENSE's
    // permission text.
    const std::string license = readFile(IFPEER_LICENSE);
    const std::string holderTag = "Copyright (c) ";
    const std::size_t holderAt = license.find(holderTag);
    const std::size_t permissionAt = license.find("Permission is hereby granted");
    ASSERT_NE(holderAt, std::string::npos) << IFPEER_LICENSE;
    ASSERT_NE(permissionAt, std::string::npos) << IFPEER_LICENSE;
    const std::size_t holderEnd = license.find('\n', holderAt);
    const std::string holder =
        license.substr(holderAt + holderTag.size(), holderEnd - holderAt - holderTag.size());

    const std::string copyright = packagedFile(deb, "/usr/share/doc/ifpeer/copyright");
    EXPECT_TRUE(copyright.starts_with(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        << copyright;
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: " + holder + "\nLicense: Expat\n"),
              std::string::npos)
        << copyright;
    const std::string licenseTag = "\n\nLicense: Expat\n";
    const std::size_t textAt = copyright.find(licenseTag);
    ASSERT_NE(textAt, std::string::npos) << copyright;
    std::string text;
    std::istringstream lines(copyright.substr(textAt + licenseTag.size()));
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line.starts_with(" ") && line.find_first_not_of(' ') != std::string::npos)
            << "not a continuation line: '" << line << "'";
        text += (line == " ." ? "" : line.substr(1)) + "\n";
    }
    EXPECT_EQ(text, license.substr(permissionAt));
}

#if IFPEER_HARDENED
// Hardened as a Debian binary: position-independent, relocations read-only after start-up and
// bound at once, stack protector calls. (Fortified calls and stack clash probes show only where
// the code has calls and frames that need them; the compile commands carry those flags.) Builds
// without hardening, the sanitizer ones, have no such test.
TEST(Package, BinaryIsHardened) {
    const std::string deb = packageFile();
    ASSERT_FALSE(deb.empty());
    ScratchDir root;
    ASSERT_FALSE(root.path().empty());
    capture("dpkg-deb -x '" + deb + "' '" + root.path() + "'");
    const std::string binary = "'" + root.path() + "/usr/sbin/ifpeer'";

    EXPECT_NE(capture("readelf -h " + binary).find("DYN (Position-Independent Executable file)"),
              std::string::npos);
    EXPECT_NE(capture("readelf -lW " + binary).find(" GNU_RELRO "), std::string::npos);
    // -z now sets NOW among the dynamic section's FLAGS_1.
    const std::string dynamic = capture("readelf -dW " + binary);
    const std::size_t flagsAt = dynamic.find("(FLAGS_1)");
    ASSERT_NE(flagsAt, std::string::npos) << dynamic;
    const std::string flags = dynamic.substr(flagsAt, dynamic.find('\n', flagsAt) - flagsAt);
    EXPECT_NE((flags + " ").find(" NOW "), std::string::npos) << flags;
    EXPECT_NE(capture("readelf --dyn-syms -W " + binary).find(" __stack_chk_fail@"),
              std::string::npos);
}
#endif

// The program name as the package unpacked into root holds it: an administration tool for the
// network, so in sbin (and not in bin), with its page in section 8 of the manual as manSource has
// it. Gives the program's path.
std::string expectInstalled(const std::string& root, const std::string& name,
                            const std::string& manSource) {
    std::string binary = root + "/usr/sbin/" + name;
    struct stat info {};
    EXPECT_EQ(stat(binary.c_str(), &info), 0) << binary;
    EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & S_IXOTH) != 0) << binary;
    EXPECT_FALSE(std::filesystem::exists(root + "/usr/bin/" + name));
    const std::string manPage = root + "/usr/share/man/man8/" + name + ".8.gz";
    const std::string source = readFile(manSource);
    EXPECT_FALSE(source.empty()) << manSource;
    EXPECT_TRUE(capture("gzip -dc '" + manPage + "'") == source)
        << manPage << " is not " << manSource;
    return binary;
}

TEST(Package, UnpackedBinaryRunsInSandbox) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string deb = packageFile();
    ASSERT_FALSE(deb.empty());
    ScratchDir root;
    ASSERT_FALSE(root.path().empty());
    capture("dpkg-deb -x '" + deb + "' '" + root.path() + "'");
    const std::string binary = expectInstalled(root.path(), "ifpeer", IFPEER_MANPAGE);

    // The topology of the manual page's example, and the report it shows.
    const std::string setup =
        "ip link set lo up\n"
        "ip netns add blue\n"
        "ip link add veth-blue address 02:00:00:00:00:01 type veth peer name eth0 netns blue\n"
        "ip addr add 198.51.100.1/24 dev veth-blue\n"
        "ip link set veth-blue up\n"
        "ip -n blue addr add 192.0.2.9/24 dev eth0\n"
        "ip -n blue link set lo up\n"
        "ip -n blue link set eth0 up\n";
    RunResult plain = runInSandbox({.setup = setup, .program = binary});
    EXPECT_EQ(plain.out,
              "lo   65536 UP\n"
              "   127.0.0.1/8\n"
              "\n"
              "veth-blue  02:00:00:00:00:01 1500 UP\n"
              "   198.51.100.1/24\n"
              "   Veth interface\n"
              "   Peer in namespace: blue as eth0\n"
              "      192.0.2.9/24\n"
              "   Interfaces in namespace: blue\n"
              "     lo UP\n"
              "        127.0.0.1/8\n"
              "     eth0 UP\n"
              "        192.0.2.9/24\n"
              "\n");
    EXPECT_EQ(plain.err, "");
    EXPECT_TRUE(plain.exitedWithZero());

    RunResult coloured = runInSandbox({.setup = setup,
                                       .environment = {"TERM=xterm-256color"},
                                       .onTerminal = true,
                                       .program = binary});
    EXPECT_NE(coloured.out.find("\n\x1b[1;38;5;63mveth-blue\x1b[0m \x1b[2m 02:00:00:00:00:01\x1b[0m"
                                "\x1b[2m 1500\x1b[0m \x1b[38;5;42mUP\x1b[0m\n"),
              std::string::npos)
        << coloured.out;
    EXPECT_TRUE(coloured.exitedWithZero());
}

// ifpeer-all beside ifpeer, with its own page; in a sandbox with a pid namespace and /proc of its
// own, where the one namespace is named already, it prints ifpeer's report.
TEST(Package, CarriesIfpeerAllAndItsPage) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string deb = packageFile();
    ASSERT_FALSE(deb.empty());
    ScratchDir root;
    ASSERT_FALSE(root.path().empty());
    capture("dpkg-deb -x '" + deb + "' '" + root.path() + "'");
    const std::string binary = expectInstalled(root.path(), "ifpeer-all", IFPEER_ALL_MANPAGE);
    EXPECT_EQ(capture("'" + binary + "' --version"), "ifpeer-all " IFPEER_VERSION "\n");

    const std::string setup =
        "ip netns add blue\n"
        "ip link add veth-blue address 02:00:00:00:00:01 type veth peer name eth0 netns blue\n";
    const RunResult run =
        runInSandbox({.setup = setup,
                      .wrapper = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"},
                      .program = binary});
    EXPECT_EQ(run.out,
              "lo   65536 DOWN\n"
              "\n"
              "veth-blue  02:00:00:00:00:01 1500 DOWN\n"
              "   Veth interface\n"
              "   Peer in namespace: blue as eth0\n"
              "   Interfaces in namespace: blue\n"
              "     lo DOWN\n"
              "     eth0 DOWN\n"
              "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.exitedWithZero());
}

}  // namespace
}  // namespace ifpeer::test
