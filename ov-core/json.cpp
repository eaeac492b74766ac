#include "ov-core/json.h"

namespace ov::core::json {

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> parse(std::string_view text) {
  auto j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace ov::core::json
