#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/netlink.hpp"
#include "kernel/system_calls.hpp"
#include "style/style.hpp"

namespace ifpeer {

// What every step of the report borrows from the run that owns it: the system calls, the
// storage the dumps receive into, the six styles and the rendering context of standard output.
struct Report {
    const SystemCalls& calls;
    ReceiveBuffers& buffers;
    const Styles& styles;
    Renderer& renderer;

    // Whether standard output is a terminal, for the names: asked once a name needs it.
    std::optional<bool> namesGoToTerminal = std::nullopt;

    std::string styled(const TextStyle& style, std::string_view text) {
        return renderer.renderStyled(style, text);
    }
};

}  // namespace ifpeer
