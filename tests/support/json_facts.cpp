/*
 * Rebuilds the text report from a parsed JSON document and compares it with the one given.
 * reportOfDocument writes the errors, then walks the links and hands each one with a peer key to
 * vethSection, which can end the report early. Where a string or the mtu is missing or of another
 * type, bytesOf and numberOf put a "document:" marker into the text instead of failing, so the
 * trouble surfaces as a difference. factsDiffer ties this together and adds a check of the peers
 * against the namespace list.
 */
#include "support/json_facts.hpp"

#include <algorithm>
#include <cstddef>

#include "support/hex.hpp"

namespace ifpeer::test {

namespace {

std::string stateOf(const JsonValue& object) {
    return object["up"].boolean ? "UP" : "DOWN";
}

// Gives an empty string when there are no addresses, so callers append the result without a check.
std::string addressLinesOf(std::size_t indent, const JsonValue& object) {
    std::string lines;
    for (const JsonValue& address : object["addresses"].items) {
        lines += std::string(indent, ' ') + address.text + "\n";
    }
    return lines;
}

// A name in a header, as the text report writes it: each tab as four spaces.
std::string headerOf(const JsonValue& object) {
    std::string name = bytesOf(object, "name");
    // The replacement holds no tab, so searching on from the same place finds the next one and the
    // loop ends.
    for (std::size_t at = name.find('\t'); at != std::string::npos; at = name.find('\t', at)) {
        name.replace(at, 1, "    ");
    }
    return name;
}

std::string numberOf(const JsonValue& value) {
    return value.type == JsonValue::Type::number ? value.text : "document: not a number";
}

// The veth section of link; stuck is set when it ends the report.
std::string vethSection(const JsonValue& link, bool& stuck) {
    std::string section = "   Veth interface\n";
    const JsonValue* error = link.find("peer_error");
    const std::string errorText = error != nullptr ? error->text : "";
    // This error alone gets a line ahead of the peer; the one that ends the report is written
    // after the peer.
    if (errorText == "Could not scan netns dir") {
        section += "   " + errorText + "\n";
    }
    const JsonValue& peer = link["peer"];
    if (!peer.isNull()) {
        const std::string entry = bytesOf(peer, "namespace");
        section += "   Peer in namespace: " + entry + " as " + bytesOf(peer, "name") + "\n" +
                   addressLinesOf(6, peer) + "   Interfaces in namespace: " + entry + "\n";
        for (const JsonValue& interface : peer["interfaces"].items) {
            section += "     " + headerOf(interface) + " " + stateOf(interface) + "\n" +
                       addressLinesOf(8, interface);
        }
    }
    // Matched by its beginning, so what follows the colon may vary. When it applies, its line
    // takes the place of the not-found line even if peer is null.
    stuck = errorText.starts_with("Error returning to the starting namespace:");
    if (stuck) {
        section += errorText + "\n";
    } else if (peer.isNull()) {
        section += "   Peer not found \xe2\x80\x94 may be deleted or hidden\n";
    }
    return section;
}

}  // namespace

std::string bytesOf(const JsonValue& object, std::string_view key) {
    // The twin wins over the plain string: a name_hex of "6574" gives "et". A pair with a
    // character that is no hex digit becomes '?'.
    if (const JsonValue* hex = object.find(std::string(key) + "_hex")) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex->text.size(); i += 2) {
            bytes += static_cast<char>(std::to_integer<unsigned char>(
                byteOfHex(hex->text[i], hex->text[i + 1]).value_or(std::byte{'?'})));
        }
        return bytes;
    }
    const JsonValue* value = object.find(key);
    return value != nullptr && value->type == JsonValue::Type::string
               ? value->text
               : "document: no string " + std::string(key);
}

std::string reportOfDocument(const JsonValue& document) {
    std::string text;
    for (const JsonValue& error : document["errors"].items) {
        text += error.text + "\n";
    }
    const std::vector<JsonValue>& links = document["links"].items;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const JsonValue& link = links[i];
        // A null mac leaves just the separators: lo with mtu 65536, up, reads "lo   65536 UP" with
        // three spaces after the name.
        const std::string mac = link["mac"].isNull() ? "" : link["mac"].text;
        text += headerOf(link) + "  " + mac + " " + numberOf(link["mtu"]) + " " + stateOf(link) +
                "\n" + addressLinesOf(3, link);
        // Asked with find because a null peer still gets a veth section, while a link without the
        // key gets none.
        if (link.find("peer") != nullptr) {
            bool stuck = false;
            text += vethSection(link, stuck);
            if (stuck) {
                // The report ends at that line: the links after it were read elsewhere.
                if (i + 1 < links.size()) {
                    // Puts the extra links on record as a difference; the break alone would drop
                    // them silently.
                    text += "document: links after the one stuck\n";
                }
                break;
            }
        }
        text += "\n";
    }
    return text;
}

std::vector<std::string> namespaceNames(const JsonValue& document) {
    std::vector<std::string> names;
    for (const JsonValue& entry : document["namespaces"].items) {
        names.push_back(bytesOf(entry, "name"));
    }
    return names;
}

// A parse failure returns at once, as there is nothing to compare. The later checks add up, so one
// result can show both a differing report and unlisted namespaces.
std::string factsDiffer(std::string_view json, const std::string& text) {
    const auto document = parseJson(json);
    if (!document) {
        return "the document does not parse: " + document.error() + "\n" + std::string(json);
    }
    std::string differences;
    if (const std::string said = reportOfDocument(*document); said != text) {
        differences += "the document says:\n" + said + "the text report says:\n" + text;
    }
    const std::vector<std::string> names = namespaceNames(*document);
    // The rebuilt report never reads the namespaces array, so a peer whose namespace is not listed
    // would pass the text comparison.
    for (const JsonValue& link : (*document)["links"].items) {
        const JsonValue& peer = link["peer"];
        if (link.find("peer") != nullptr && !peer.isNull() &&
            std::find(names.begin(), names.end(), bytesOf(peer, "namespace")) == names.end()) {
            differences += "the peer of " + bytesOf(link, "name") + " is in no namespace listed\n";
        }
    }
    return differences.empty() ? "" : differences + "document: " + std::string(json);
}

}  // namespace ifpeer::test
