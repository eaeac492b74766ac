#include "ov-core/json.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace ov::core::json {
namespace {

// Nesting depth of arrays and objects, brackets inside strings not counted;
// stops counting once past `limit`. Malformed text is left to the parser.
bool nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::expected<Json, std::string> parse_document(std::string_view text, ParseOptions options) {
  if (nesting_exceeds(text, kMaxDepth)) {
    return std::unexpected(fmt::format("nested deeper than {} levels", kMaxDepth));
  }
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  Json::parser_callback_t check_keys = nullptr;
  if (options.unique_keys_depth > 0) {
    check_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
          open_objects.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          if (!open_objects.empty()) open_objects.pop_back();
          break;
        case Json::parse_event_t::key:
          if (!open_objects.empty() && depth <= options.unique_keys_depth &&
              !open_objects.back().insert(parsed.get<std::string>()).second) {
            duplicate = true;
          }
          break;
        default:
          break;
      }
      return true;
    };
  }
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), check_keys, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    // Only a failing key check could throw (out of memory); treat as unreadable.
    return std::unexpected(std::string("not valid JSON"));
  }
  if (j.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (duplicate) return std::unexpected(std::string("a key appears twice in one object"));
  return j;
}

std::optional<Json> parse(std::string_view text, ParseOptions options) {
  auto j = parse_document(text, options);
  if (!j) return std::nullopt;
  return std::move(*j);
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> bool_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m && m->is_boolean()) return m->get<bool>();
  return std::nullopt;
}

}  // namespace ov::core::json
