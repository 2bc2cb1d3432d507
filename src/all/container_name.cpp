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

std::string shortId(std::string_view prefix, std::string_view id) {
    return std::string(prefix).append(id.substr(0, shownIdLength));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// systemd's escaping of a unit name undone: each "\xHH" is the byte HH.
std::string unescapeUnitName(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            isHexDigit(text[i + 2]) && isHexDigit(text[i + 3])) {
            plain += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// The name that one path component gives, parent being the component above it ("" at the top).
std::optional<std::string> componentName(std::string_view component, std::string_view parent) {
    if (const auto id = idBetween(component, "docker-", ".scope")) {
        return shortId("docker-", *id);
    }
    if (parent == "docker" && isId(component)) {
        return shortId("docker-", component);
    }
    if (const auto id = idBetween(component, "libpod-", ".scope")) {
        return shortId("podman-", *id);
    }
    if (const auto id = idBetween(component, "libpod-", "")) {
        return shortId("podman-", *id);
    }
    if (const auto id = idBetween(component, "cri-containerd-", ".scope")) {
        return shortId("containerd-", *id);
    }
    if (const auto id = idBetween(component, "crio-", ".scope")) {
        return shortId("crio-", *id);
    }
    if (const auto name = between(component, "lxc.payload.", ""); name && !name->empty()) {
        return "lxc-" + std::string(*name);
    }
    if (parent == "lxc") {
        return "lxc-" + std::string(component);
    }
    if (const auto name = between(component, "machine-", ".scope")) {
        return "machine-" + unescapeUnitName(*name);
    }
    if (isId(component)) {
        return shortId("ctr-", component);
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

// The path that names the process's cgroup: the v2 line's, else the v1 name=systemd line's,
// else the first v1 line's, each only when it is not the root "/".
std::optional<std::string_view> chosenPath(std::string_view file) {
    std::optional<std::string_view> unified;
    std::optional<std::string_view> systemd;
    std::optional<std::string_view> firstV1;
    while (!file.empty()) {
        const std::size_t end = std::min(file.find('\n'), file.size());
        const auto line = parseLine(file.substr(0, end));
        file.remove_prefix(std::min(end + 1, file.size()));
        if (!line || line->path.empty() || line->path == "/") {
            continue;
        }
        if (line->hierarchy == "0" && line->controllers.empty()) {
            unified = unified.value_or(line->path);
        } else if (namesSystemd(line->controllers)) {
            systemd = systemd.value_or(line->path);
        } else if (!firstV1) {
            firstV1 = line->path;
        }
    }
    if (unified) {
        return unified;
    }
    return systemd ? systemd : firstV1;
}

bool usableName(std::string_view name) {
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string containerName(std::optional<std::string_view> cgroupFile, pid_t pid) {
    std::string fallback = "pid-" + std::to_string(pid);
    if (!cgroupFile) {
        return fallback;
    }
    const auto path = chosenPath(*cgroupFile);
    if (!path) {
        return fallback;
    }
    std::vector<std::string_view> components;
    for (std::string_view rest = *path; !rest.empty();) {
        const std::size_t end = std::min(rest.find('/'), rest.size());
        if (end > 0) {
            components.push_back(rest.substr(0, end));
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    for (std::size_t i = components.size(); i-- > 0;) {
        const std::string_view parent = i > 0 ? components[i - 1] : std::string_view();
        if (auto name = componentName(components[i], parent)) {
            return usableName(*name) ? *name : fallback;
        }
    }
    return fallback;
}

std::string claimName(const std::string& base, const std::string& fallback,
                      std::set<std::string>& taken) {
    // Room for the longest suffix a host can need ("-" and the digits of a pid count).
    constexpr std::size_t suffixRoom = 12;
    const std::string& chosen = base.size() + suffixRoom > NAME_MAX ? fallback : base;
    std::string name = chosen;
    for (int n = 2; taken.contains(name); ++n) {
        name = chosen + "-" + std::to_string(n);
    }
    taken.insert(name);
    return name;
}

}  // namespace ifpeer
