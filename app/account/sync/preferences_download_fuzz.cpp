// Downloaded preferences come from the API server and change the settings.
// Whatever the answer, a record is taken only from one whole JSON document
// whose data.preferences.data is an object, and applying it changes only what
// follows the user between computers: every other setting (hotkeys, hooks,
// microphone, the applications that recently received text) stays as it was,
// and a dictionary with edits not uploaded yet is kept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/account/sync/prefs_sync.h"
#include "ov-backend/api.h"
#include "ov-core/config/policy.h"
#include "ov-core/config/sync.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"

namespace {

namespace config = ov::core::config;
using ov::core::json::Json;

// This computer's settings, none of them the default.
const config::UserConfig& local_settings() {
  static const config::UserConfig local =
      config::merge_settings_tolerantly(config::default_user_config(), *ov::core::json::parse(R"({
    "language": "de", "hotkey": "Alt+F9", "inputDevice": "coreaudio:desk", "launchAtStartup": false,
    "hooks": {"enabled": true, "hooks": [{"id": "h1", "trigger": "beforeStart", "command": "say hi", "os": ["darwin"]}]},
    "dictionary": {"entries": [{"id": "d1", "incorrect": "teh", "correction": "the"}]},
    "textInsertion": {"tonePreset": "casual", "paste": {"defaultMode": "type", "modeMap": {"com.example": "paste"},
                      "recentTargets": [{"id": "com.example", "name": "Example", "lastUsed": 5}]}}})"));
  return local;
}

// The settings as JSON without those that follow the user.
Json local_only(const config::UserConfig& settings) {
  Json all = config::user_config_to_json(settings);
  for (auto key : config::kSyncedKeys) all.erase(std::string(key));
  all.erase("textInsertion");
  return all;
}

}  // namespace

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool dirty = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Json answer = ov::backend::api_answer_body(text);
  const Json* record = orvane::remote_record(answer);
  if (!record) return 0;
  fuzz_expect(text.find('\0') == std::string_view::npos && (*record)["data"].is_object());

  const auto& local = local_settings();
  const auto merged = orvane::with_remote_preferences(config::clone_user_config(local), (*record)["data"], dirty);
  fuzz_expect(config::json_value_eq(local_only(merged), local_only(local)));
  fuzz_expect(merged.text_insertion.recent_targets == local.text_insertion.recent_targets);
  if (dirty) fuzz_expect(merged.dictionary == local.dictionary);
  return 0;
}
