// Settings and page-readiness commands: the page's settings mirror
// (get_config, update_config), the narrow setters, the version, the keyboard
// language, the tone samples and the immediate preference upload. Each
// setter changes the store under its lock and starts its follow-up actions
// only after the lock is released.

#include <algorithm>
#include <array>

#include "app/account/account.h"
#include "app/commands/registry.h"
#include "app/speech/dictionary.h"
#include "app/hotkeys/hotkeys.h"
#include "app/indicator/indicator.h"
#include "app/indicator/setup.h"
#include "app/speech/keyboard.h"
#include "app/account/sync/prefs_sync.h"
#include "app/ui/tray.h"
#include "app/install/updater.h"
#include "app/ui/window.h"
#include "ov-backend/auth.h"
#include "ov-core/audio/store.h"
#include "ov-core/config/languages.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/tone.h"

namespace orvane::commands {
namespace {

namespace config = ov::core::config;

constexpr std::string_view kTarget = "orvane_lib::commands::config";

// Keys of an update_config patch whose mere presence schedules an upload of
// the synchronised preferences; the other keys schedule none of their own.
constexpr std::array<std::string_view, 13> kUploadTriggerKeys = {"hooks",
                                                                 "language",
                                                                 "spelling",
                                                                 "userName",
                                                                 "typingWpm",
                                                                 "indicator",
                                                                 "dictionary",
                                                                 "textInsertion",
                                                                 "favoriteLanguages",
                                                                 "aiCommandModesEnabled",
                                                                 "realtimeTranscription",
                                                                 "transcriptionHistoryLimit",
                                                                 "correctionLearningEnabled"};

constexpr std::string_view kToneSample = "I am going to send the files later today, do not worry about it.";

void schedule_upload(App& app) { schedule_preference_upload(app.shared_from_this()); }

// The page listens from now on: tell it who is signed in, then release what
// was held. The sign-in state queues behind the held events.
CommandResult renderer_ready(App& app, const Json&) {
  ov::core::log::info(kTarget, "Main window loaded");
  emit_main(app, "auth-state-changed", auth_state_json(ov::backend::current_user(app.auth())));
  flush_main_event_queue(app);
  indicator::prewarm_indicator_when(app, indicator::PrewarmCondition::MainPageSettled);
  return Json();
}

CommandResult get_config(App& app, const Json&) { return app.settings_store->settings_snapshot_json(); }

// The settings whose change before and after a patch decides its side effects.
struct SettingsChangeSnapshot {
  HotkeySettings hotkeys;
  config::WaveformGradient gradient;
  bool stable_channel = true;
  bool save_recordings_locally = false;
  bool history_disabled = false;
};

SettingsChangeSnapshot settings_change_snapshot(App& app) {
  SettingsChangeSnapshot s;
  s.hotkeys = hotkey_settings_snapshot(app);
  auto locked = app.settings_store->lock();
  const auto& user = locked.user();
  s.gradient = user.indicator.waveform_gradient;
  s.stable_channel = user.release_channel == config::ReleaseChannel::Stable;
  s.save_recordings_locally = user.save_recordings_locally;
  s.history_disabled = user.disable_local_transcription_history;
  return s;
}

// Hands changed hotkey settings to the running service and re-registers what
// they make due. The settings lock is not held here, and the registrations
// run after the service's own lock is released.
void apply_hotkey_change(App& app) {
  auto service = std::dynamic_pointer_cast<AppHotkeyService>(app.hotkey_service.get());
  if (!service) return;
  auto& hotkeys = service->service();
  const auto due = hotkeys.replace_settings(hotkey_settings_snapshot(app));
  if (due.recording) hotkeys.register_recording_hotkey();
  if (due.cancel) hotkeys.set_transient_cancel_hotkey(true);
  if (due.repaste) hotkeys.register_repaste_hotkey();
}

CommandResult update_config(App& app, const Json& args) {
  // Any JSON value is accepted, null included; only a missing one is refused.
  auto it = args.find("partial");
  if (it == args.end()) {
    return std::unexpected(
        invalid_argument_text("update_config", "partial", "command update_config missing required key partial"));
  }
  const Json& partial = *it;
  auto& store = *app.settings_store;

  const auto before = settings_change_snapshot(app);
  const bool saved = store.apply_settings_patch(partial);
  const auto after = settings_change_snapshot(app);

  // A failed write still leaves the merged values in force in memory, and the
  // next save of the same value finds nothing changed. So what follows a
  // change on this machine (deleting recordings, hotkeys, tray, indicator
  // colours, the check on a new channel) runs whether or not the file was
  // written, or it would never run. What only tells the page or the service
  // that a change was saved (the dictionary and language events, the upload)
  // waits for a save that succeeds; those follow the patch's keys, not a
  // change, so the retried save brings them.
  if ((before.save_recordings_locally && !after.save_recordings_locally) ||
      (!before.history_disabled && after.history_disabled)) {
    ov::core::audio::prune_recordings(app.data_dir / "recordings", {});
  }

  if (before.hotkeys != after.hotkeys) apply_hotkey_change(app);

  const Json* user = partial.is_object() ? ov::core::json::member(partial, "user") : nullptr;
  if (user && !user->is_object()) user = nullptr;

  if (saved && user && user->contains("dictionary")) {
    dictionary_changed(app);
  }

  refresh_tray(app);
  if (saved) emit_main(app, "language-changed", Json(store.language()));

  if (before.gradient != after.gradient) {
    if (auto indicator = app.indicator_handle.get()) {
      (void)indicator->job_sender().post(
          [gradient = store.waveform_gradient()](indicator::Indicator& i) { i.emit_waveform_gradient(gradient); });
    }
  }

  if (store.automatic_updates_enabled() && before.stable_channel != after.stable_channel) {
    check_for_updates_now(app.shared_from_this(), CheckOrigin::Manual);
  }

  if (saved && user) {
    for (const auto& [key, value] : user->items()) {
      if (std::find(kUploadTriggerKeys.begin(), kUploadTriggerKeys.end(), key) != kUploadTriggerKeys.end()) {
        schedule_upload(app);
        break;
      }
    }
  }
  return Json(saved);
}

CommandResult set_language_mode(App& app, const Json& args) {
  auto mode = required_arg<std::string>("set_language_mode", args, "mode");
  if (!mode) return std::unexpected(mode.error());
  if (*mode != "auto" && *mode != "keyboard") return Json(false);
  if (!app.settings_store->set_language(*mode)) return Json(false);
  schedule_upload(app);
  emit_main(app, "language-changed", Json(*mode));
  if (*mode == "keyboard") refresh_keyboard_language(app);
  refresh_tray(app);
  return Json(true);
}

// Favourites are at most five table codes. A specific language survives
// only while it is one of at least two distinct favourites; with a single
// favourite "auto" already transcribes in it.
CommandResult set_favorite_languages(App& app, const Json& args) {
  auto languages = required_arg<std::vector<std::string>>("set_favorite_languages", args, "languages");
  if (!languages) return std::unexpected(languages.error());
  if (languages->size() > 5) return Json(false);
  std::vector<std::string> kept;
  for (auto& code : *languages) {
    if (config::is_supported_language_code(code)) kept.push_back(std::move(code));
  }
  auto& store = *app.settings_store;
  const bool ok = store.update_user([&](config::UserConfig& u) {
    u.favorite_languages = std::move(kept);
    if (u.language == "auto" || u.language == "keyboard") return;
    const auto distinct = config::distinct_favorite_languages(u.favorite_languages);
    if (distinct.size() < 2 || std::find(distinct.begin(), distinct.end(), u.language) == distinct.end()) {
      u.language = "auto";
    }
  });
  if (!ok) return Json(false);
  schedule_upload(app);
  refresh_tray(app);
  emit_main(app, "language-changed", Json(store.language()));
  emit_favorites_changed(app, store.favorite_languages());
  return Json(true);
}

CommandResult set_appearance(App& app, const Json& args) {
  auto text = required_arg<std::string>("set_appearance", args, "appearance");
  if (!text) return std::unexpected(text.error());
  std::optional<config::Appearance> appearance;
  for (auto candidate : {config::Appearance::Light, config::Appearance::Dark, config::Appearance::System}) {
    if (config::appearance_text(candidate) == *text) appearance = candidate;
  }
  if (!appearance) return Json(false);
  if (!app.settings_store->set_appearance(*appearance)) return Json(false);
  apply_app_appearance(app);
  return Json(true);
}

CommandResult set_launch_at_startup(App& app, const Json& args) {
  auto enabled = required_arg<bool>("set_launch_at_startup", args, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  if (!app.settings_store->set_launch_at_startup(*enabled)) return Json(false);
  // The login item follows the stored value even when it did not change, so
  // a registration the user removed elsewhere comes back. Its failure is
  // logged by LaunchAtLogin and does not change the answer.
  if (app.launch_at_login) app.launch_at_login->set_launch_at_login(app.settings_store->launch_at_startup());
  return Json(true);
}

// Unicode White_Space plus U+FEFF: the ECMAScript set with U+0085 added.
bool is_version_blank(char32_t c) { return ov::core::is_ecmascript_whitespace(c) || c == U'\u0085'; }

CommandResult set_last_seen_release_notes_version(App& app, const Json& args) {
  auto version = required_arg<std::string>("set_last_seen_release_notes_version", args, "version");
  if (!version) return std::unexpected(version.error());
  const auto stripped = ov::core::trim_code_points(*version, is_version_blank);
  if (stripped.empty()) return Json(false);
  if (!app.settings_store->set_last_seen_release_notes_version(stripped)) return Json(false);
  schedule_upload(app);
  return Json(true);
}

CommandResult get_app_version(App& app, const Json&) { return Json(app.version); }

CommandResult get_keyboard_language(App& app, const Json&) {
  auto code = keyboard_language_task(app);
  return Json{{"language", code ? Json(*code) : Json()}};
}

CommandResult tone_previews(App& app, const Json&) {
  const std::string language = app.settings_store->effective_transcription_language();
  Json out = Json::object();
  for (auto preset : {config::TonePreset::Formal, config::TonePreset::Casual, config::TonePreset::VeryCasual}) {
    out[std::string(config::tone_preset_text(preset))] = ov::core::tone::apply_tone(kToneSample, preset, language);
  }
  return out;
}

// Uploads now, behind any upload already running; a pending debounced
// upload is left to run later.
CommandResult sync_preferences_now(App& app, const Json&) {
  std::lock_guard sync_lock(app.prefs_sync.prefs_upload_lock);
  (void)app.settings_store->touch_updated_at();
  if (auto failure = upload_preferences(app, true)) return std::unexpected(std::move(*failure));
  return Json(true);
}

}  // namespace

void register_config_commands(Registry& registry) {
  registry.add(Command{.name = "renderer_ready", .body = renderer_ready});
  registry.add(Command{.name = "get_config", .body = get_config});
  registry.add(Command{.name = "update_config", .args = {"partial"}, .body = update_config});
  registry.add(Command{.name = "set_language_mode", .args = {"mode"}, .body = set_language_mode});
  registry.add(Command{.name = "set_favorite_languages", .args = {"languages"}, .body = set_favorite_languages});
  registry.add(Command{.name = "set_appearance", .args = {"appearance"}, .body = set_appearance});
  registry.add(Command{.name = "set_launch_at_startup", .args = {"enabled"}, .body = set_launch_at_startup});
  registry.add(Command{
      .name = "set_last_seen_release_notes_version", .args = {"version"}, .body = set_last_seen_release_notes_version});
  registry.add(Command{.name = "get_app_version", .body = get_app_version});
  registry.add(Command{.name = "get_keyboard_language", .body = get_keyboard_language});
  registry.add(Command{.name = "tone_previews", .body = tone_previews});
  registry.add(Command{.name = "sync_preferences_now", .body = sync_preferences_now});
}

}  // namespace orvane::commands
