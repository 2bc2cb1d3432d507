#include "all/container_name.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

namespace ifpeer {

namespace {

constexpr std::size_t idLength = 64;
constexpr std::size_t shownIdLength = 12;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isId(std::string_view text) {
    return text.size() == idLength && std::all_of(text.begin(), text.end(), isHexDigit);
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

// The id in the middle of text, when there is one.
std::optional<std::string_view> idBetween(std::string_view text, std::string_view prefix,
                                          std::string_view suffix) {
    const auto middle = between(text, prefix, suffix);
    if (middle && isId(*middle)) {
        return middle;
    }
    return std::nullopt;
}

// A component's name: the name it gives, the runtime and the id behind it.
struct Match {
    std::string name;
    std::string runtime;
    std::string id;
};

Match idMatch(std::string_view runtime, std::string_view id) {
    return {std::string(runtime) + "-" + std::string(id.substr(0, shownIdLength)),
            std::string(runtime), std::string(id)};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// systemd's escaping of a unit name undone: each "\\xHH" is the byte HH. Only a printable ASCII
// byte other than '/' may come of one; any other escape gives nullopt.
std::optional<std::string> unescapeUnitName(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            isHexDigit(text[i + 2]) && isHexDigit(text[i + 3])) {
            const int byte = hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]);
            if (byte < 0x20 || byte >= 0x7f || byte == '/') {
                return std::nullopt;
            }
            plain += static_cast<char>(byte);
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// The name that one path component gives, parent being the component above it ("" at the top).
std::optional<Match> componentName(std::string_view component, std::string_view parent) {
    if (const auto id = idBetween(component, "docker-", ".scope")) {
        return idMatch("docker", *id);
    }
    if (parent == "docker" && isId(component)) {
        return idMatch("docker", component);
    }
    if (const auto id = idBetween(component, "libpod-", ".scope")) {
        return idMatch("podman", *id);
    }
    if (const auto id = idBetween(component, "libpod-", "")) {
        return idMatch("podman", *id);
    }
    if (const auto id = idBetween(component, "cri-containerd-", ".scope")) {
        return idMatch("containerd", *id);
    }
    if (const auto id = idBetween(component, "crio-", ".scope")) {
        return idMatch("crio", *id);
    }
    if (const auto name = between(component, "lxc.payload.", ""); name && !name->empty()) {
        return Match{"lxc-" + std::string(*name), "lxc", std::string(*name)};
    }
    if (parent == "lxc") {
        return Match{"lxc-" + std::string(component), "lxc", std::string(component)};
    }
    if (const auto name = between(component, "machine-", ".scope")) {
        auto plain = unescapeUnitName(*name);
        if (!plain) {
            return Match{};  // an escape of a byte no name may hold: named by pid
        }
        return Match{"machine-" + *plain, "machine", *plain};
    }
    if (isId(component)) {
        return idMatch("ctr", component);
    }
    return std::nullopt;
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

bool namesSystemd(std::string_view controllers) {
    for (std::size_t start = 0; start <= controllers.size();) {
        std::size_t end = controllers.find(',', start);
        if (end == std::string_view::npos) {
            end = controllers.size();
        }
        if (controllers.substr(start, end - start) == "name=systemd") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The line that names the process's cgroup: the v2 line's, else the v1 name=systemd line's,
// else the first v1 line's, each only when its path is not the root "/".
std::optional<CgroupLine> chosenLine(std::string_view file) {
    std::optional<CgroupLine> unified;
    std::optional<CgroupLine> systemd;
    std::optional<CgroupLine> firstV1;
    while (!file.empty()) {
        const std::size_t end = std::min(file.find('\n'), file.size());
        const auto line = parseLine(file.substr(0, end));
        file.remove_prefix(std::min(end + 1, file.size()));
        if (!line || line->path.empty() || line->path == "/") {
            continue;
        }
        if (line->hierarchy == "0" && line->controllers.empty()) {
            unified = unified.value_or(*line);
        } else if (namesSystemd(line->controllers)) {
            systemd = systemd.value_or(*line);
        } else if (!firstV1) {
            firstV1 = line;
        }
    }
    if (unified) {
        return unified;
    }
    return systemd ? systemd : firstV1;
}

// Whether text is valid UTF-8 without control characters: a name that holds one could forge
// what a reader of the report sees.
bool printableText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t value = 0;
        if ((byte & 0xe0) == 0xc0) {
            length = 2;
            value = byte & 0x1f;
        } else if ((byte & 0xf0) == 0xe0) {
            length = 3;
            value = byte & 0x0f;
        } else if ((byte & 0xf8) == 0xf0) {
            length = 4;
            value = byte & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3f);
        }
        constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < least[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff) ||
            (value >= 0x80 && value < 0xa0)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool usableName(std::string_view name) {
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

CgroupName containerName(std::optional<std::string_view> cgroupFile, pid_t pid) {
    CgroupName named;
    named.name = "pid-" + std::to_string(pid);
    if (!cgroupFile) {
        return named;
    }
    const auto line = chosenLine(*cgroupFile);
    if (!line) {
        return named;
    }
    named.hierarchy = std::string(line->hierarchy);
    named.controllers = std::string(line->controllers);
    named.path = std::string(line->path);
    struct Component {
        std::string_view text;
        std::size_t end = 0;  // where it ends in the path
    };
    std::vector<Component> components;
    const std::string_view path = line->path;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            components.push_back({path.substr(at, end - at), end});
        }
        at = end + 1;
    }
    for (std::size_t i = components.size(); i-- > 0;) {
        const std::string_view parent = i > 0 ? components[i - 1].text : std::string_view();
        if (auto match = componentName(components[i].text, parent)) {
            if (!match->name.empty() && usableName(match->name) && printableText(match->name)) {
                named.name = std::move(match->name);
                named.runtime = std::move(match->runtime);
                named.id = std::move(match->id);
                named.directory = std::string(path.substr(0, components[i].end));
            }
            return named;
        }
    }
    return named;
}

std::string ownedName(std::string_view name, std::optional<uid_t> namespaceOwner,
                      std::optional<uid_t> directoryOwner) {
    const std::optional<uid_t> owner = namespaceOwner && *namespaceOwner != 0   ? namespaceOwner
                                       : directoryOwner && *directoryOwner != 0 ? directoryOwner
                                                                                : std::nullopt;
    if (!owner) {
        return std::string(name);
    }
    return "user-" + std::to_string(*owner) + "-" + std::string(name);
}

void NameClaims::reserve(const std::string& name) {
    taken_.insert(name);
}

std::string NameClaims::claim(const std::string& base, const std::string& fallback) {
    // Room for the longest suffix a host can need ("-" and the digits of a pid count).
    constexpr std::size_t suffixRoom = 12;
    const std::string& chosen = base.size() + suffixRoom > NAME_MAX ? fallback : base;
    if (taken_.insert(chosen).second) {
        claimed_[chosen] = {chosen, 1};
        return chosen;
    }
    int& next = nextSuffix_.try_emplace(chosen, 2).first->second;
    std::string name = chosen + "-" + std::to_string(next);
    while (taken_.contains(name)) {
        name = chosen + "-" + std::to_string(++next);
    }
    taken_.insert(name);
    claimed_[name] = {chosen, next};
    ++next;
    return name;
}

void NameClaims::release(const std::string& name) {
    taken_.erase(name);
    const auto found = claimed_.find(name);
    if (found == claimed_.end()) {
        return;
    }
    // The last suffix given is free again: the next claim of its base takes it.
    if (const auto next = nextSuffix_.find(found->second.base);
        next != nextSuffix_.end() && next->second == found->second.suffix + 1) {
        next->second = found->second.suffix;
    }
    claimed_.erase(found);
}

namespace {

// A field of mountinfo with its octal escapes ("\040") undone.
std::string mountField(std::string_view field) {
    std::string plain;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            plain += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        plain += field[i];
    }
    return plain;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) {
            out.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    return out;
}

bool hasOption(std::string_view options, std::string_view wanted) {
    for (std::size_t at = 0; at <= options.size();) {
        const std::size_t end = std::min(options.find(',', at), options.size());
        if (options.substr(at, end - at) == wanted) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

}  // namespace

std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo) {
    std::vector<CgroupMount> mounts;
    while (!mountinfo.empty()) {
        const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
        const std::vector<std::string_view> parts = fields(mountinfo.substr(0, end));
        mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
        std::size_t dash = 6;
        while (dash < parts.size() && parts[dash] != "-") {
            ++dash;
        }
        if (dash + 1 >= parts.size()) {
            continue;
        }
        const std::string_view type = parts[dash + 1];
        if (type != "cgroup" && type != "cgroup2") {
            continue;
        }
        mounts.push_back({.root = mountField(parts[3]),
                          .mountPoint = mountField(parts[4]),
                          .unified = type == "cgroup2",
                          .superOptions = dash + 3 < parts.size() ? std::string(parts[dash + 3])
                                                                  : std::string()});
    }
    return mounts;
}

std::optional<std::string> cgroupDirectoryPath(std::span<const CgroupMount> mounts,
                                               const CgroupName& name) {
    if (name.directory.empty()) {
        return std::nullopt;
    }
    const bool unified = name.hierarchy == "0" && name.controllers.empty();
    for (const CgroupMount& mount : mounts) {
        if (mount.unified != unified) {
            continue;
        }
        if (!unified) {
            bool all = !name.controllers.empty();
            for (std::size_t at = 0; at <= name.controllers.size();) {
                const std::size_t end =
                    std::min(name.controllers.find(',', at), name.controllers.size());
                all = all && hasOption(mount.superOptions,
                                       std::string_view(name.controllers).substr(at, end - at));
                at = end + 1;
            }
            if (!all) {
                continue;
            }
        }
        const std::string& root = mount.root;
        if (root == "/") {
            return mount.mountPoint + name.directory;
        }
        if (name.directory == root || name.directory.starts_with(root + "/")) {
            return mount.mountPoint + name.directory.substr(root.size());
        }
    }
    return std::nullopt;
}

}  // namespace ifpeer
