/*
 * Keeps the synchronised settings in step with the server. download_preferences fetches the remote
 * record, compares its updatedAt with the local stamp, then applies it through apply_remote or
 * uploads the local record. Uploads build their body from the locked settings and clear the
 * dictionary's dirty mark only if the dictionary is unchanged afterwards.
 * schedule_preference_upload debounces local changes with a generation counter. Downloads and
 * uploads serialise on prefs_upload_lock, which upload_preferences expects its caller to hold.
 */
#include "app/account/sync/prefs_sync.h"

#include "app/speech/dictionary.h"
#include "app/indicator/indicator.h"
#include "app/ui/tray.h"
#include "app/ui/window.h"
#include "ov-backend/api.h"
#include "ov-core/audio/store.h"
#include "ov-core/config/policy.h"
#include "ov-core/config/sync.h"
#include "ov-core/log.h"
#include "ov-core/memory.h"

namespace orvane {
namespace {

namespace config = ov::core::config;
namespace log = ov::core::log;
namespace backend = ov::backend;

constexpr std::string_view kTarget = "orvane_lib::sync";

Json text_insertion_json(const config::TextInsertionConfig& t) {
  Json paste = Json::object();
  paste["defaultMode"] = config::paste_mode_to_json(t.default_mode);
  paste["modeMap"] = config::mode_map_to_json(t.mode_map);
  Json out = Json::object();
  out["tonePreset"] = config::tone_preset_to_json(t.tone_preset);
  out["paste"] = std::move(paste);
  return out;
}

// Runs with prefs_upload_lock already held by download_preferences, which is why it may call
// upload_preferences directly.
void apply_remote(App& app, const Json& record, const std::optional<std::string>& remote_time, bool dirty) {
  auto& store = *app.settings_store;
  // Read before the merge, so recordings are pruned only when history goes from enabled to
  // disabled.
  const bool history_off_before = store.local_transcription_history_disabled();
  bool saved = false;
  {
    auto locked = store.lock();
    auto& user = locked.user();
    user = with_remote_preferences(std::move(user), record["data"], dirty);
    // The remote stamp is stored only if it parses as RFC 3339; otherwise the old stamp stays.
    if (remote_time && config::parse_rfc3339_ms(*remote_time)) locked.sync().updated_at = *remote_time;
    saved = locked.save();
  }
  // When saving fails, the pruning, the announcements and the upload below are all skipped.
  if (!saved) return;
  if (!history_off_before && store.local_transcription_history_disabled())
    ov::core::audio::prune_recordings(app.data_dir / "recordings", {});
  apply_synced_preferences(app);
  // With dirty edits the merge kept the local dictionary, so a fresh stamp and an upload send it
  // up as the newer side.
  if (dirty) {
    (void)store.touch_updated_at();
    (void)upload_preferences(app, false);
  }
}

}  // namespace

// Each step stops at a missing member: {"data":{"preferences":{"data":[]}}} gives null because the
// inner data is an array, while {"data":{"preferences":{"data":{}}}} gives the preferences object.
const Json* remote_record(const Json& answer) {
  const Json* data = ov::core::json::member(answer, "data");
  const Json* record = data ? ov::core::json::member(*data, "preferences") : nullptr;
  const Json* record_data = record ? ov::core::json::member(*record, "data") : nullptr;
  return record_data && record_data->is_object() ? record : nullptr;
}

config::UserConfig with_remote_preferences(config::UserConfig user, Json data, bool dirty) {
  // Local dictionary edits not uploaded yet win over the server's list.
  if (dirty) data["dictionary"] = config::dictionary_to_json(user.dictionary);
  Json patch = Json::object();
  // Remote keys outside kSyncedKeys are dropped here, so a server record cannot reach local-only
  // settings such as hotkeys or hooks.
  for (auto key : config::kSyncedKeys) {
    if (auto it = data.find(key); it != data.end()) patch[std::string(key)] = *it;
  }
  if (auto it = data.find("textInsertion"); it != data.end())
    patch["textInsertion"] = config::merge_text_insertion_patch(user.text_insertion, *it);
  return config::merge_settings_tolerantly(std::move(user), patch);
}

Json preference_upload_body(config::ConfigManager::Locked& locked, const std::string& updated_at) {
  const auto& user = locked.user();
  Json all = config::user_config_to_json(user);
  Json data = Json::object();
  for (auto key : config::kSyncedKeys) {
    if (auto it = all.find(key); it != all.end()) data[std::string(key)] = std::move(*it);
  }
  const bool dirty = locked.sync().dictionary_dirty.value_or(false);
  // A clean, empty dictionary is left out of the body; a dirty one is sent even when empty, so
  // deleting every entry still reaches the server.
  if (!dirty && user.dictionary.entries.empty()) data.erase("dictionary");
  data["textInsertion"] = text_insertion_json(user.text_insertion);
  Json record = Json::object();
  record["version"] = 1;
  record["updatedAt"] = updated_at;
  record["data"] = std::move(data);
  return Json{{"preferences", std::move(record)}};
}

std::optional<std::string> upload_preferences(App& app, bool report) {
  if (!backend::is_signed_in(app.auth())) {
    if (report) return std::string("Cannot upload preferences without an API service");
    return std::nullopt;
  }
  auto& store = *app.settings_store;
  std::string updated_at;
  // An existing stamp is reused; only a record that was never stamped gets the current time.
  if (auto stamp = store.sync_updated_at().updated_at)
    updated_at = *stamp;
  else
    updated_at = store.touch_updated_at();

  auto request = backend::ApiRequest::to(backend::endpoints::kPutPreferences);
  // The dictionary as sent: its dirty mark may go only while it is unchanged,
  // so an edit made during the upload is uploaded by the next one.
  std::optional<config::DictionaryConfig> sent_dictionary;
  {
    auto locked = store.lock();
    request.body = preference_upload_body(locked, updated_at);
    // Copied under the same lock that built the body, so it matches exactly what is sent.
    if (locked.sync().dictionary_dirty.value_or(false)) sent_dictionary = locked.user().dictionary;
  }
  auto answer = backend::api_request(*app.backend, request);
  if (answer) {
    if (sent_dictionary) {
      auto locked = store.lock();
      // An entry added while the request was in flight makes the dictionaries differ, so the mark
      // stays for the next upload.
      if (locked.sync().dictionary_dirty.value_or(false) && locked.user().dictionary == *sent_dictionary) {
        locked.sync().dictionary_dirty.reset();
        (void)locked.save();
      }
    }
    // A success re-arms the failure log, so the next failure after it is logged again.
    app.prefs_sync.prefs_upload_failure_logged.store(false);
    return std::nullopt;
  }
  std::string text = backend::api_error_text(answer.error());
  // exchange lets only the first of a run of failures be logged.
  if (!app.prefs_sync.prefs_upload_failure_logged.exchange(true))
    log::warn(kTarget, "Settings sync (upload) failed ({}) [E-ACC-03]", text);
  if (report) return text;
  return std::nullopt;
}

void download_preferences(App& app) {
  // The settings' JSON forms, sent and received, are as large as the settings
  // file; their pages go back once they are gone.
  ov::core::memory::ReleaseFreeMemoryOnExit release;
  // Taken before the signed-in check and held through any apply or upload below.
  std::lock_guard sync_lock(app.prefs_sync.prefs_upload_lock);
  if (!backend::is_signed_in(app.auth())) return;
  auto answer = backend::api_request(*app.backend, backend::ApiRequest::to(backend::endpoints::kGetPreferences));
  if (!answer) {
    log::warn(kTarget, "Settings sync (download) failed ({}) [E-ACC-02]", backend::api_error_text(answer.error()));
    return;
  }
  const Json* record = remote_record(*answer);
  std::optional<std::string> remote_time;
  if (record) {
    if (const auto* t = ov::core::json::string_member(*record, "updatedAt")) remote_time = *t;
  }
  auto& store = *app.settings_store;
  const auto local = store.sync_updated_at();
  const bool dirty = local.dictionary_dirty.value_or(false);
  // Local settings customised before any stamp existed count as newer than the server, whatever
  // the remote time.
  const bool local_custom = !local.updated_at && store.has_custom_preferences();
  // Times are compared only when both parse; the comparison is strict.
  int order = 0;
  if (remote_time && local.updated_at) {
    const auto remote_ms = config::parse_rfc3339_ms(*remote_time);
    const auto local_ms = config::parse_rfc3339_ms(*local.updated_at);
    // order is 1 when the remote time is later, -1 when it is earlier, and 0 when the times are
    // equal or either does not parse; remote 10:00:01 against local 10:00:00 gives 1.
    if (remote_ms.has_value() && local_ms.has_value()) order = (*remote_ms > *local_ms) - (*remote_ms < *local_ms);
  }

  // Never-stamped custom settings are stamped and uploaded; a record with no local stamp or a
  // later time is applied; no record or an older one means upload. Equal or unparsable times, and
  // a record without updatedAt, change nothing.
  if (record && remote_time && local_custom) {
    (void)store.touch_updated_at();
    (void)upload_preferences(app, false);
  } else if (record && remote_time && (!local.updated_at || order > 0)) {
    apply_remote(app, *record, remote_time, dirty);
  } else if (!record || order < 0) {
    (void)upload_preferences(app, false);
  }
}

void schedule_preference_upload(const std::shared_ptr<App>& app) {
  (void)app->settings_store->touch_updated_at();
  // Three changes within 750 ms raise the generation to n+1, n+2 and n+3, and only the timer
  // carrying n+3 gets past the check.
  const uint64_t generation = ++app->prefs_sync.prefs_upload_generation;
  std::weak_ptr<App> weak = app;
  app->runtime->schedule_after(kPreferenceUploadQuietTime, [weak, generation] {
    auto app = weak.lock();
    if (!app || app->prefs_sync.prefs_upload_generation.load() != generation) return;
    // The network call runs on the blocking pool, under the sync lock that upload_preferences
    // requires.
    app->runtime->spawn_blocking([weak] {
      auto app = weak.lock();
      if (!app) return;
      ov::core::memory::ReleaseFreeMemoryOnExit release;
      std::lock_guard sync_lock(app->prefs_sync.prefs_upload_lock);
      (void)upload_preferences(*app, false);
    });
  });
}

namespace {

// The tray's and the command layer's way to ask for an upload.
class AppPreferenceSync final : public PreferenceSync {
 public:
  explicit AppPreferenceSync(std::weak_ptr<App> app) : app_(std::move(app)) {}
  void schedule_preferences_upload() override {
    // Does nothing once App is gone.
    if (auto app = app_.lock()) schedule_preference_upload(app);
  }

 private:
  std::weak_ptr<App> app_;
};

}  // namespace

void install_preference_sync(const std::shared_ptr<App>& app) {
  (void)app->preference_sync.set(std::make_shared<AppPreferenceSync>(app));
}

void apply_synced_preferences(App& app) {
  auto& store = *app.settings_store;
  refresh_tray(app);
  Json snapshot = store.settings_snapshot_json();
  const auto settings = store.user_config();
  dictionary_changed(app);
  emit_main(app, "language-changed", Json(settings.language));
  emit_favorites_changed(app, settings.favorite_languages);
  emit_main(app, "tone-changed", config::tone_preset_to_json(settings.text_insertion.tone_preset));
  emit_main(app, "config-synced", std::move(snapshot));
  if (auto indicator = app.indicator_handle.get()) {
    (void)indicator->job_sender().post([gradient = settings.indicator.waveform_gradient](indicator::Indicator& i) {
      i.emit_waveform_gradient(gradient);
    });
  }
}

}  // namespace orvane
