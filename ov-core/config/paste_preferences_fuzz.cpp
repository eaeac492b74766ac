// The paste commands take an application key and a mode from the page, and
// the settings file and preference sync carry modes as text or as a one-member
// object. Whatever the document, a mode is read only from one of the four
// names and reads back from its written form; a key is the trimmed text, never
// empty nor a name the pages treat as an object's internals; and a mode stored
// for a key, written with the settings and read back, is still that key's mode.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-core/config/manager.h"
#include "ov-core/config/policy.h"
#include "ov-core/config/rules.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"
#include "ov-core/text.h"

namespace {

constexpr std::array<std::string_view, 4> kModes = {"default", "paste", "plainText", "type"};

bool is_mode_name(std::string_view text) { return std::find(kModes.begin(), kModes.end(), text) != kModes.end(); }

}  // namespace

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::core::config;
  namespace json = ov::core::json;
  auto document = json::parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;

  std::optional<PasteMode> mode;
  if (const auto* value = json::member(*document, "mode")) {
    const auto read = parse_paste_mode_value(*value);
    const bool one_null_member = value->is_object() && value->size() == 1 && value->begin().value().is_null() &&
                                 is_mode_name(value->begin().key());
    fuzz_expect(read.has_value() ==
                ((value->is_string() && is_mode_name(value->get<std::string>())) || one_null_member));
    if (value->is_string()) {
      mode = parse_paste_mode(value->get<std::string>());
      fuzz_expect(mode == read);
    }
    if (read) fuzz_expect(parse_paste_mode_value(paste_mode_to_json(*read)) == read);
  }

  const auto* app_id = json::string_member(*document, "appId");
  if (!app_id) return 0;
  const auto key = sanitize_app_key(*app_id);
  if (!key) return 0;
  fuzz_expect(!key->empty() && *key == ov::core::trim_ecmascript_whitespace(*app_id));
  fuzz_expect(*key != "__proto__" && *key != "prototype" && *key != "constructor");
  fuzz_expect(sanitize_app_key(*key) == key);
  // The store keeps that key's mode as the default instead.
  if (!mode || *key == kWaylandGenericAppKey) return 0;
  UserConfig stored = default_user_config();
  set_mode_map_entry(stored.text_insertion.mode_map, *key, *mode);
  fuzz_expect(user_config_eq(merge_settings_tolerantly(default_user_config(), user_config_to_json(stored)), stored));
  return 0;
}
