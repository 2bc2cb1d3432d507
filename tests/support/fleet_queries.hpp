#pragma once

// README's jq lines for a fleet, as a user copies them: the documents of every node, one after
// another on standard input, merged into one object keyed by host name; then, over that object
// (fleet.json), the host veths whose peer is in a namespace (by node and name), the veths whose
// peer was not found, and the namespaces that ifpeer-all named after a process, with its pid.
// The fleet test runs them; a unit row holds README to them word for word.

#include <string>

namespace ifpeer::test {

inline const std::string mergeDocuments = R"jq(jq -s 'map({(.hostname): .}) | add')jq";
inline const std::string vethsOfNamespace =
    R"jq(jq -r --arg node NODE --arg namespace NAME '.[$node].links[] | select(.peer.namespace == $namespace) | .name' fleet.json)jq";
inline const std::string vethsWithoutPeer =
    R"jq(jq -r 'to_entries[] | .key as $node | .value.links[] | select(.kind == "veth" and .peer == null) | "\($node) \(.name)"' fleet.json)jq";
inline const std::string processNamespaces =
    R"jq(jq -r --arg node NODE '.[$node].namespaces[] | select(.source == "process") | "\(.name) \(.pid)"' fleet.json)jq";

}  // namespace ifpeer::test
