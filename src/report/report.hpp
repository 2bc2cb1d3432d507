#pragma once

#include <string>
#include <string_view>

#include "kernel/netlink.hpp"
#include "kernel/system_calls.hpp"
#include "style/style.hpp"

namespace ifpeer {

// The one context of a run, which every step of the report borrows: the system calls, the
// route-netlink state its dumps share (receive buffers and request counter), the answer to
// whether standard output is a terminal, the six styles and the rendering context.
struct Report {
    explicit Report(ReportCalls& runCalls)
        : calls(runCalls),
          netlink{.calls = runCalls},
          output(runCalls),
          renderer(runCalls, output) {}
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    Report(Report&&) = delete;
    Report& operator=(Report&&) = delete;
    ~Report() = default;

    ReportCalls& calls;
    RouteNetlink netlink;
    StandardOutput output;
    // Built before anything is printed or asked of the kernel.
    const Styles styles = buildStyles();
    Renderer renderer;

    std::string styled(const TextStyle& style, std::string_view text) {
        return renderer.renderStyled(style, text);
    }
};

}  // namespace ifpeer
