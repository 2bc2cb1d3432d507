#pragma once

#include <string>
#include <string_view>

namespace ifpeer {

// Link names and namespace entry names are chosen by whoever administers a namespace, and the
// kernel takes control bytes in them. These two decide which bytes of a name a terminal would
// act on: C0 controls (0x00-0x1f), DEL (0x7f), both bytes of each C1 control in UTF-8
// (U+0080-U+009F), and every byte that is not part of well-formed UTF-8.

// Whether name holds at least one such byte.
bool holdsTerminalControls(std::string_view name);

// name with each such byte written as \x and two lower-case hex digits; every other byte,
// backslash included, as it is.
std::string escapeTerminalControls(std::string_view name);

struct Report;

// A link name or namespace entry name as the report writes it: escaped when standard output is a
// terminal and the name holds bytes a terminal would act on, else as it is. Only such a name
// asks whether standard output is a terminal; the run asks the kernel at most once.
std::string shownName(Report& report, std::string_view name);

}  // namespace ifpeer
