#pragma once
// JSON on nlohmann::ordered_json (key order is kept). Serialisation replaces
// invalid UTF-8 instead of throwing.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::json {

using Json = nlohmann::ordered_json;

// Two-space indented, as the application's files are written.
std::string pretty(const Json& value);
// Single line, no blanks.
std::string compact(const Json& value);
// Parses `text`; nullopt (never an exception) when it is not valid JSON.
std::optional<Json> parse(std::string_view text);

// The member `name` of `value`; nullptr when `value` is not an object or has
// no such member.
const Json* member(const Json& value, std::string_view name);
// The member `name` when it is a string, else nullptr.
const std::string* string_member(const Json& value, std::string_view name);

}  // namespace ov::core::json
