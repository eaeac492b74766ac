#pragma once
// JSON on nlohmann::ordered_json (key order is kept). Serialisation replaces
// invalid UTF-8 instead of throwing. Every document from outside is parsed
// here: nesting is limited, so a hostile document cannot exhaust the stack of
// the code that later walks, copies or prints it.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parsed document may have.
inline constexpr int kMaxDepth = 512;

struct ParseOptions {
  // Objects at this depth or above (the outermost is 1) must not repeat a
  // key; 0 checks none. The reader would silently keep the last of two.
  int unique_keys_depth = 0;
};

// Two-space indented, as the application's files are written.
std::string pretty(const Json& value);
// Single line, no blanks.
std::string compact(const Json& value);

// Parses `text`, or says why it is not an acceptable document: not JSON,
// nested deeper than kMaxDepth, or a repeated key. An escaped surrogate
// without its other half ("\ud83d") reads as U+FFFD. Never throws.
std::expected<Json, std::string> parse_document(std::string_view text, ParseOptions options = {});
// The same without the reason.
std::optional<Json> parse(std::string_view text, ParseOptions options = {});

// The member `key` of `value`; nullptr when `value` is not an object or has
// no such member.
const Json* member(const Json& value, std::string_view key);
// The member's text when it is a string, else nullptr.
const std::string* string_member(const Json& value, std::string_view key);
// The member's value when it is true or false.
std::optional<bool> bool_member(const Json& value, std::string_view key);


}  // namespace ov::core::json
