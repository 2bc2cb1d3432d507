#include "all/container_name.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <system_error>

namespace ifpeer {

namespace {

constexpr std::size_t idLength = 64;
constexpr std::size_t shownIdLength = 12;
// Room for the longest suffix a host can need ("-" and the digits of a pid count), so that a
// name with its suffix still fits a directory entry.
constexpr std::size_t suffixRoom = 12;

// Tried in this order on each component. A runtime's own form comes before the catch-all id.
constexpr std::array rules = {
    NamingRule{"docker-", Middle::id, ".scope", "", "docker-", "docker"},
    NamingRule{"", Middle::id, "", "docker", "docker-", "docker"},
    NamingRule{"libpod-", Middle::id, ".scope", "", "podman-", "podman"},
    NamingRule{"libpod-", Middle::id, "", "", "podman-", "podman"},
    NamingRule{"cri-containerd-", Middle::id, ".scope", "", "containerd-", "containerd"},
    NamingRule{"crio-", Middle::id, ".scope", "", "crio-", "crio"},
    NamingRule{"lxc.payload.", Middle::name, "", "", "lxc-", "lxc"},
    NamingRule{"", Middle::name, "", "lxc", "lxc-", "lxc"},
    NamingRule{"machine-", Middle::escapedName, ".scope", "", "machine-", "machine"},
    NamingRule{"", Middle::id, "", "", "ctr-", "ctr"},
};

// Ids are written by the runtimes in lower case; a digit in upper case makes no id.
bool isIdDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isId(std::string_view text) {
    return text.size() == idLength && std::all_of(text.begin(), text.end(), isIdDigit);
}

// A digit of a \xHH escape, in either case as systemd reads them; -1 for any other byte.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isPrintableAscii(int byte) {
    return byte >= 0x20 && byte < 0x7f;
}

// systemd's escaping of a unit name undone where "\xHH" gives a printable byte other than '/';
// any other escape stays as it is written, so that it can neither end a line nor a path.
std::string unescapeUnitName(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            const int high = hexValue(text[i + 2]);
            const int low = hexValue(text[i + 3]);
            const int byte = high * 16 + low;
            if (high >= 0 && low >= 0 && isPrintableAscii(byte) && byte != '/') {
                plain += static_cast<char>(byte);
                i += 3;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

// The middle of text when it starts with prefix and ends with suffix; nullopt otherwise.
std::optional<std::string_view> between(std::string_view text, std::string_view prefix,
                                        std::string_view suffix) {
    if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
        !text.ends_with(suffix)) {
        return std::nullopt;
    }
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// What rule makes of component under parent: the name's own part (the id or the name).
std::optional<std::string> ruleMatch(const NamingRule& rule, std::string_view component,
                                     std::string_view parent) {
    if (!rule.parent.empty() && parent != rule.parent) {
        return std::nullopt;
    }
    const auto middle = between(component, rule.prefix, rule.suffix);
    if (!middle || middle->empty()) {
        return std::nullopt;
    }
    switch (rule.middle) {
        case Middle::id:
            return isId(*middle) ? std::optional<std::string>(*middle) : std::nullopt;
        case Middle::name:
            return std::string(*middle);
        case Middle::escapedName:
            return unescapeUnitName(*middle);
    }
    return std::nullopt;
}

// Whether text is well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool isUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xbf;
            if (next < min || next > max) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// A name that can be a directory entry and be shown as one line: no control byte, no DEL, valid
// UTF-8, no '/', not "." or "..", and room left for a suffix.
bool usableName(std::string_view name) {
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    return !name.empty() && !control && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.size() + suffixRoom <= NAME_MAX &&
           isUtf8(name);
}

struct CgroupLine {
    std::string_view hierarchy;
    std::string_view controllers;
    std::string_view path;
};

// "hierarchy-ID:controller-list:cgroup-path"; nullopt for a line of another shape.
std::optional<CgroupLine> parseLine(std::string_view line) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    return CgroupLine{line.substr(0, first), line.substr(first + 1, second - first - 1),
                      line.substr(second + 1)};
}

// Whether item is one of the comma-separated items of list.
bool listHolds(std::string_view list, std::string_view item) {
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        if (list.substr(start, end - start) == item) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool isUnified(std::string_view hierarchy, std::string_view controllers) {
    return hierarchy == "0" && controllers.empty();
}

// The line that names the process's cgroup: the v2 line, else the v1 name=systemd line, else the
// first v1 line, each only when its path is not the root "/".
std::optional<CgroupLine> chosenLine(std::string_view file) {
    // The first line of each kind, by rank: the v2 line, the name=systemd line, another v1 line.
    // (Flags rather than three optionals: clang-tidy 16's optional-access analysis does not
    // settle on a loop that keeps three.)
    std::array<CgroupLine, 3> first{};
    std::array<bool, 3> seen{};
    while (!file.empty()) {
        const std::size_t end = std::min(file.find('\n'), file.size());
        const auto line = parseLine(file.substr(0, end));
        file.remove_prefix(std::min(end + 1, file.size()));
        if (!line || line->path.empty() || line->path == "/") {
            continue;
        }
        const std::size_t rank = isUnified(line->hierarchy, line->controllers)  ? 0
                                 : listHolds(line->controllers, "name=systemd") ? 1
                                                                                : 2;
        if (!seen.at(rank)) {
            first.at(rank) = *line;
            seen.at(rank) = true;
        }
    }
    for (std::size_t rank = 0; rank < first.size(); ++rank) {
        if (seen.at(rank)) {
            return first.at(rank);
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> componentsOf(std::string_view path) {
    std::vector<std::string_view> components;
    for (std::string_view rest = path; !rest.empty();) {
        const std::size_t end = std::min(rest.find('/'), rest.size());
        if (end > 0) {
            components.push_back(rest.substr(0, end));
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return components;
}

bool isPodUidByte(char c) {
    return isIdDigit(c) || c == '-';
}

// A pod's UID: "kubepods-QOS-pod<UID>.slice" (systemd's driver, dashes of the UID written as
// underscores) anywhere, or "pod<UID>" below a "kubepods" component (the cgroupfs driver).
std::optional<std::string> podUidOf(std::span<const std::string_view> components) {
    std::optional<std::string> found;
    bool underKubepods = false;
    for (const std::string_view component : components) {
        std::optional<std::string> uid;
        if (const auto middle = between(component, "kubepods-", ".slice")) {
            const std::size_t dash = middle->rfind('-');
            const std::string_view last =
                dash == std::string_view::npos ? *middle : middle->substr(dash + 1);
            if (last.starts_with("pod")) {
                uid = std::string(last.substr(3));
                std::replace(uid->begin(), uid->end(), '_', '-');
            }
        } else if (underKubepods && component.starts_with("pod")) {
            uid = std::string(component.substr(3));
        }
        if (uid && !uid->empty() && std::all_of(uid->begin(), uid->end(), isPodUidByte)) {
            found = std::move(uid);
        }
        underKubepods = underKubepods || component == "kubepods";
    }
    return found;
}

}  // namespace

std::span<const NamingRule> namingRules() {
    return rules;
}

CgroupName containerName(std::optional<std::string_view> cgroupFile, pid_t pid) {
    CgroupName named;
    named.name = "pid-" + std::to_string(pid);
    const auto line = cgroupFile ? chosenLine(*cgroupFile) : std::nullopt;
    if (!line) {
        return named;
    }
    named.hierarchy = line->hierarchy;
    named.controllers = line->controllers;
    named.path = line->path;
    const std::vector<std::string_view> components = componentsOf(line->path);
    named.podUid = podUidOf(components);
    for (std::size_t i = components.size(); i-- > 0;) {
        const std::string_view parent = i > 0 ? components[i - 1] : std::string_view();
        for (const NamingRule& rule : rules) {
            const auto own = ruleMatch(rule, components[i], parent);
            if (!own) {
                continue;
            }
            std::string name(rule.gives);
            name += rule.middle == Middle::id ? own->substr(0, shownIdLength) : *own;
            // The first match names the namespace even when its name cannot be used: an
            // earlier component does not stand in for it.
            if (usableName(name)) {
                named.name = std::move(name);
                named.runtime = rule.runtime;
                named.id = *own;
                const auto end = static_cast<std::size_t>(components[i].end() - line->path.begin());
                named.directory = line->path.substr(0, end);
            }
            return named;
        }
    }
    return named;
}

std::string ownedName(std::string_view name, std::optional<uid_t> namespaceOwner,
                      std::optional<uid_t> directoryOwner) {
    std::optional<uid_t> owner;
    if (namespaceOwner && *namespaceOwner != 0) {
        owner = namespaceOwner;
    } else if (directoryOwner && *directoryOwner != 0) {
        owner = directoryOwner;
    }
    if (!owner) {
        return std::string(name);
    }
    return "user-" + std::to_string(*owner) + "-" + std::string(name);
}

void NameClaims::reserve(const std::string& name) {
    taken_.insert(name);
}

std::string NameClaims::claim(const std::string& base, const std::string& fallback) {
    const std::string& chosen = base.size() + suffixRoom > NAME_MAX ? fallback : base;
    if (taken_.insert(chosen).second) {
        return chosen;
    }
    Suffixes& suffixes = suffixes_[chosen];
    for (;;) {
        std::size_t n = 0;
        if (!suffixes.freed.empty()) {
            n = *suffixes.freed.begin();
            suffixes.freed.erase(suffixes.freed.begin());
        } else {
            n = suffixes.next++;
        }
        std::string name = chosen + "-" + std::to_string(n);
        if (taken_.insert(name).second) {
            return name;
        }
    }
}

void NameClaims::release(const std::string& name) {
    if (taken_.erase(name) == 0) {
        return;
    }
    // A suffixed name goes back to its base's free suffixes, so that the next claim of that base
    // takes it again before a higher one.
    const std::size_t dash = name.rfind('-');
    if (dash == std::string::npos || dash + 1 == name.size() || name[dash + 1] == '0') {
        return;
    }
    std::size_t n = 0;
    const char* const digits = name.data() + dash + 1;
    const char* const end = name.data() + name.size();
    const auto [stop, error] = std::from_chars(digits, end, n);
    if (error != std::errc() || stop != end) {
        return;
    }
    const auto found = suffixes_.find(std::string_view(name).substr(0, dash));
    if (found != suffixes_.end() && n >= 2 && n < found->second.next) {
        found->second.freed.insert(n);
    }
}

namespace {

// A mountinfo path with its octal escapes (\040 for a space, \134 for a backslash) undone.
std::string unescapeOctal(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto isOctal = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '7'; };
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(i + 1) && isOctal(i + 2) &&
            isOctal(i + 3)) {
            const int value =
                (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            if (value <= UCHAR_MAX) {
                plain += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::string_view rest = line; !rest.empty();) {
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (end > 0) {
            fields.push_back(rest.substr(0, end));
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return fields;
}

// Whether root holds directory: equal, root "/", or a prefix that ends at a component.
bool rootHolds(std::string_view root, std::string_view directory) {
    if (root == "/" || root == directory) {
        return true;
    }
    return directory.starts_with(root) && directory.size() > root.size() &&
           directory[root.size()] == '/';
}

}  // namespace

std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    constexpr std::size_t rootField = 3;
    constexpr std::size_t mountPointField = 4;
    constexpr std::size_t firstOptionalField = 6;
    std::vector<CgroupMount> mounts;
    while (!mountinfo.empty()) {
        const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
        const std::vector<std::string_view> fields = fieldsOf(mountinfo.substr(0, end));
        mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
        std::size_t separator = firstOptionalField;
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        if (separator + 4 != fields.size()) {
            continue;
        }
        const std::string_view type = fields[separator + 1];
        if (type != "cgroup" && type != "cgroup2") {
            continue;
        }
        mounts.push_back(CgroupMount{unescapeOctal(fields[rootField]),
                                     unescapeOctal(fields[mountPointField]), type == "cgroup2",
                                     std::string(fields[separator + 3])});
    }
    return mounts;
}

std::optional<std::string> cgroupDirectoryPath(std::span<const CgroupMount> mounts,
                                               const CgroupName& name) {
    const std::string_view directory = name.directory;
    if (directory.empty() || directory.front() != '/') {
        return std::nullopt;
    }
    for (const std::string_view component : componentsOf(directory)) {
        if (component == "." || component == "..") {
            return std::nullopt;
        }
    }
    const bool unified = isUnified(name.hierarchy, name.controllers);
    for (const CgroupMount& mount : mounts) {
        if (mount.unified != unified || !rootHolds(mount.root, directory)) {
            continue;
        }
        if (!unified) {
            bool holdsAll = true;
            const std::string_view list = name.controllers;
            for (std::size_t start = 0; start <= list.size() && holdsAll;) {
                const std::size_t end = std::min(list.find(',', start), list.size());
                holdsAll = listHolds(mount.superOptions, list.substr(start, end - start));
                start = end + 1;
            }
            if (!holdsAll) {
                continue;
            }
        }
        std::string path = mount.mountPoint;
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        const std::string_view below =
            mount.root == "/" ? directory : directory.substr(mount.root.size());
        if (path == "/" && !below.empty()) {
            path.clear();
        }
        path += below;
        return path;
    }
    return std::nullopt;
}

}  // namespace ifpeer
