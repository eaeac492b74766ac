// Settings documents come from the settings file, the pages and preference
// sync. Whatever the bytes, the reader answers a record or an error and the
// tolerant merge never fails; a record it reads writes out and reads back to
// the same record and the same document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ov-core/config/policy.h"
#include "ov-core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::core::config;
  auto document = ov::core::json::parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  int ids = 0;
  const IdSource new_id = [&ids] { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ids++); };

  (void)merge_settings_tolerantly(default_user_config(), *document);
  auto config = user_config_from_json(*document, new_id);
  if (!config) return 0;
  const Json written = user_config_to_json(*config);
  auto again = user_config_from_json(written, new_id);
  if (!again || !user_config_eq(*config, *again) || user_config_to_json(*again) != written) __builtin_trap();
  return 0;
}
