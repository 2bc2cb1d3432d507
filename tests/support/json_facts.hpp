#pragma once

// The text report that a JSON document of ifpeer-all describes, written from its facts alone
// (styles off, names as the bytes they are), so that a row can hold the document against the
// text report of the same world: the same links, addresses, peers and failure lines.

#include <string>
#include <string_view>
#include <vector>

#include "support/json_parser.hpp"

namespace ifpeer::test {

// A member's exact bytes: its _hex twin where there is one, else the string.
std::string bytesOf(const JsonValue& object, std::string_view key);

// The report the document's errors and links say, or why the document cannot be one (a member
// missing or of another type); the failure begins with "document:".
std::string reportOfDocument(const JsonValue& document);

// The names of the document's namespaces, in its order.
std::vector<std::string> namespaceNames(const JsonValue& document);

// Empty when json parses strictly, says the report that text is, and lists every peer's
// namespace among its namespaces; else what differs, with both reports. (No test framework
// here: the fuzzers use it too.)
std::string factsDiffer(std::string_view json, const std::string& text);

}  // namespace ifpeer::test
