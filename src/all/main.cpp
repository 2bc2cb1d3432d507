// ifpeer-all: ifpeer's report in a private view where every network namespace of the host is
// named, so that each container's veth finds its peer.

#include <string_view>
#include <vector>

#include "all/command.hpp"
#include "kernel/system_calls.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    ifpeer::RealSystemCalls calls;
    return ifpeer::runAllCommand(calls, arguments);
}
