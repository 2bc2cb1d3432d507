// Writes arbitrary bytes as a name in a JSON document, and reads the document back with the
// tests' strict parser, which checks UTF-8 by a table of its own: the document always parses,
// a name the writer keeps as it is comes back byte for byte, and any other name comes back with
// each byte that was not UTF-8 as U+FFFD and the rest as they were, its exact bytes in name_hex.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "all/json.hpp"
#include "support/json_parser.hpp"

namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd";

int hexDigit(char c) {
    return c >= 'a' ? c - 'a' + 10 : c - '0';
}

// The bytes a lower-case hex text stands for.
std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(hexDigit(hex[i]) * 16 + hexDigit(hex[i + 1]));
    }
    return bytes;
}

// Whether shown is original with some bytes each replaced by U+FFFD, and every U+FFFD that is
// not in original there stands for exactly one byte.
bool replacesBytesOneByOne(std::string_view original, std::string_view shown) {
    while (!shown.empty()) {
        if (original.starts_with(replacement) && shown.starts_with(replacement)) {
            original.remove_prefix(replacement.size());
        } else if (shown.starts_with(replacement)) {
            if (original.empty()) {
                return false;
            }
            original.remove_prefix(1);
        } else if (!original.empty() && original.front() == shown.front()) {
            original.remove_prefix(1);
        } else {
            return false;
        }
        shown.remove_prefix(shown.starts_with(replacement) ? replacement.size() : 1);
    }
    return original.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ifpeer::JsonWriter json;
    json.beginObject();
    json.name("name", bytes);
    json.key("also");
    json.beginArray();
    json.string(bytes);
    json.endArray();
    json.endObject();

    const auto document = ifpeer::test::parseJson(json.text());
    if (!document || json.text().find('\n') != std::string::npos) {
        std::abort();
    }
    const std::string& name = (*document)["name"].text;
    if ((*document)["also"].items.at(0).text != name) {
        std::abort();
    }
    const ifpeer::test::JsonValue* hex = document->find("name_hex");
    if (hex == nullptr ? name != bytes
                       : fromHex(hex->text) != bytes || ifpeer::hexBytes(bytes) != hex->text ||
                             name == bytes || !replacesBytesOneByOne(bytes, name)) {
        std::abort();
    }
    return 0;
}
