// ifpeer: one block per network link of this namespace, following every veth into the named
// network namespaces to show where its peer lives.

#include "kernel/system_calls.hpp"
#include "report/run.hpp"

int main() {
    // The real system calls; tests hand the same report a fake kernel instead.
    ifpeer::RealSystemCalls calls;
    ifpeer::runReport(calls);
    return 0;
}
