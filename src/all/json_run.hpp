#pragma once

#include "all/json_report.hpp"
#include "all/view.hpp"
#include "kernel/system_calls.hpp"

namespace ifpeer {

// The facts of the report that runIdentityReport prints, gathered by the same search: the links
// of the calling thread's namespace with their addresses, each veth's peer (or the failure line
// its section prints, the report-wide ones in errors), the starting namespace's inode, the
// node's name and time. With a view, its entries and what it passed over, each entry with the
// id the starting namespace has for it; without one (nullptr), the entries of the directory as
// the search opened them. Returns with the thread where the report would end.
NodeFacts gatherNodeFacts(SystemCalls& calls, const View* view);

// gatherNodeFacts, then the document on standard output.
void runJsonReport(SystemCalls& calls, const View* view);

}  // namespace ifpeer
