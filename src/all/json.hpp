#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ifpeer {

// Whether bytes are UTF-8 as RFC 3629 allows it: no overlong form, no surrogate, nothing past
// U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view bytes);

// Every byte as two lower-case hexadecimal digits, in order.
std::string hexBytes(std::string_view bytes);

// Appends bytes as a JSON string, quotes included. Valid UTF-8 goes in as it is, but for what a
// terminal or a JavaScript parser would take as a control: the C0 controls, DEL, the C1 controls,
// U+2028 and U+2029 are escaped (with \b \f \n \r \t where JSON has them, else \u), and so are
// '"' and '\'. Each byte that is not part of a valid UTF-8 sequence becomes U+FFFD. True when
// every byte was valid UTF-8, that is when the string holds bytes exactly.
bool appendJsonString(std::string& out, std::string_view bytes);

// seconds since the epoch as RFC 3339 in UTC ("2026-12-21T15:50:53Z"); nullopt outside the years
// 0000 to 9999, which the format cannot write.
std::optional<std::string> formatUtcTime(std::int64_t seconds);

// Writes one JSON document, compact, into a string: objects, arrays and scalars in the order the
// caller gives them. Inside an object each value follows its key(); the commas are the writer's.
class JsonWriter {
  public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);

    void string(std::string_view bytes);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void boolean(bool value);
    void null();

    // The member key with bytes as its string; bytes that are not valid UTF-8 lose nothing: the
    // next member, key + "_hex", holds them exactly.
    void name(std::string_view key, std::string_view bytes);

    // The document written so far.
    const std::string& text() const { return text_; }
    // The document, leaving the writer empty.
    std::string take() { return std::move(text_); }

  private:
    void beforeValue();
    void open(char bracket);
    void close(char bracket);

    std::string text_;
    std::vector<bool> empty_;  // per open object or array: nothing in it yet
    bool afterKey_ = false;
};

}  // namespace ifpeer
