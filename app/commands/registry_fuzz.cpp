// Page commands get their arguments as a JSON object from the page. Whatever
// the document, each argument reader answers a value of its type or the
// invalid-argument text, and it answers a value exactly when the JSON value
// has that type (null counts as absent).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/registry.h"
#include "ov-core/json.h"

namespace {

using ov::core::json::Json;
using orvane::commands::optional_arg;
using orvane::commands::required_arg;

constexpr std::string_view kCommand = "fuzz_command";

void expect(bool condition) {
  if (!condition) __builtin_trap();
}

template <class T>
void check_required(const Json& args, const std::string& key, bool has_type) {
  auto value = required_arg<T>(kCommand, args, key);
  expect(value.has_value() == has_type);
  if (!value) expect(value.error().starts_with("invalid args `" + key + "` for command `fuzz_command`: "));
}

template <class T>
void check_optional(const Json& args, const std::string& key, bool absent, bool has_type) {
  auto value = optional_arg<T>(kCommand, args, key);
  expect(value.has_value() == (absent || has_type));
  if (value) expect(value->has_value() == !absent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto document = ov::core::json::parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const Json args = document->is_object() ? *document : Json{{"value", *document}};
  std::vector<std::string> keys = {"value", "missing"};
  for (const auto& [key, member] : args.items()) {
    keys.push_back(key);
    if (keys.size() > 8) break;
  }
  for (const auto& key : keys) {
    const auto it = args.find(key);
    const bool absent = it == args.end() || it->is_null();
    const bool is_text_list = !absent && it->is_array() && std::all_of(it->begin(), it->end(), [](const Json& v) {
      return v.is_string();
    });
    check_required<std::string>(args, key, !absent && it->is_string());
    check_required<bool>(args, key, !absent && it->is_boolean());
    check_required<double>(args, key, !absent && it->is_number());
    check_required<std::vector<std::string>>(args, key, is_text_list);
    check_required<Json>(args, key, !absent);
    check_optional<std::string>(args, key, absent, !absent && it->is_string());
  }
  return 0;
}
