// The settings file is read at every start, whatever another program or a
// broken disk left in it. Whatever the bytes, the reader answers the settings
// section or why the file is unusable: unreadable exactly when the text is not
// one whole JSON document, "invalid data" exactly when it is not UTF-8. What
// it accepts is an object with a settings section, migrated (a file older
// than the current version gets the realtime section of today), with only
// well-formed sync stamps kept; and the settings loaded from it, written as
// the store writes them, read back to the same settings and stamps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-core/config/manager.h"
#include "ov-core/config/policy.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"
#include "ov-core/text.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::core::config;
  namespace json = ov::core::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = json::parse_document(text);
  auto content = read_settings_file_text(text);
  if (!content) {
    const auto& fault = content.error();
    if (fault.kind == SettingsFileFault::Kind::Unreadable) {
      fuzz_expect(!document);
      fuzz_expect(fault.reason == (ov::core::is_valid_utf8(text) ? "invalid JSON" : "invalid data"));
    } else {
      const Json* user = document ? json::member(*document, "user") : nullptr;
      fuzz_expect(document && !(user && user->is_object()));
    }
    return 0;
  }
  fuzz_expect(document.has_value() && text.find('\0') == std::string_view::npos);
  const Json* user = json::member(*document, "user");
  fuzz_expect(user && user->is_object() && content->user.is_object());
  if (content->version >= kSettingsFileVersion) {
    fuzz_expect(content->user == *user);
  } else if (content->version < 4) {
    const Json* realtime = json::member(content->user, "realtimeTranscription");
    fuzz_expect(realtime && realtime->size() == 2 && json::bool_member(*realtime, "enabled").has_value() &&
                json::bool_member(*realtime, "autoFormatterEnabled") == true);
  }
  if (const auto& stamp = content->sync.updated_at) {
    fuzz_expect(is_rfc3339(*stamp) && ov::core::trim_ecmascript_whitespace(*stamp) == *stamp);
  }
  if (content->sync.dictionary_dirty) {
    const Json* sync = json::member(*document, "sync");
    fuzz_expect(sync && json::bool_member(*sync, "dictionaryDirty") == true);
  }

  const UserConfig settings = merge_settings_tolerantly(default_user_config(), std::move(content->user));
  auto again = read_settings_file_text(settings_file_text(settings, content->sync));
  fuzz_expect(again.has_value() && again->version == kSettingsFileVersion && again->sync == content->sync);
  fuzz_expect(user_config_eq(merge_settings_tolerantly(default_user_config(), std::move(again->user)), settings));
  return 0;
}
