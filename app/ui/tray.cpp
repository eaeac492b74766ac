/*
 * Builds the tray icon's menu from a snapshot of settings and app state, turns it into the webview
 * framework's items, and dispatches clicks back into settings changes and window events. A
 * TrayState snapshot is read under the app's locks, build_tray_menu turns it into TrayItems, and
 * tray_menu_items gives each one a string id from tray_menu_id; a clicked id goes through
 * parse_tray_menu_id to on_tray_menu_event. create_tray_icon creates the icon and fills App's
 * tray_menu slot, and refresh_tray and update_tray_icon do nothing until that slot holds a
 * MainTrayMenu. Failed menu or icon updates are logged once per run of consecutive failures.
 */
#include "app/ui/tray.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "app/ui/main_window.h"
#include "app/ui/png.h"
#include "app/ui/window.h"
#include "ov-core/config/languages.h"
#include "ov-core/config/manager.h"
#include "ov-core/log.h"

namespace orvane::assets {
extern const std::span<const uint8_t> tray_idle_png;
extern const std::span<const uint8_t> tray_recording_png;
}  // namespace orvane::assets

namespace orvane {
namespace {

constexpr std::string_view kTarget = "orvane_lib::tray";
// Both retry limits are inclusive: 1,800,000 ms of age and 62,914,560 bytes of audio; a recording
// past either is not offered for retry.
constexpr int64_t kRetryMaxAgeMs = 1'800'000;
constexpr uint64_t kRetryMaxAudioBytes = 62'914'560;

using ov::core::config::TonePreset;
using Kind = TrayAction::Kind;

// The menu object kept in App once the icon exists, with the two warning
// flags: each failure warning is logged once per run of consecutive failures.
class MainTrayMenu final : public TrayMenu {
 public:
  // Set by warn_once while updates keep failing, so only the first failure of each run is logged.
  std::atomic<bool> menu_failing{false};
  std::atomic<bool> icon_failing{false};
};

TrayAction action(Kind kind, std::string value = {}) { return TrayAction{.kind = kind, .value = std::move(value)}; }
TrayAction tone_action(TonePreset tone) { return TrayAction{.kind = Kind::Tone, .tone = tone}; }

TrayItem item(std::string label, TrayAction act) {
  return TrayItem{.kind = TrayItem::Kind::Item, .label = std::move(label), .action = std::move(act)};
}
TrayItem check(std::string label, std::optional<TrayAction> act, bool checked) {
  return TrayItem{
      .kind = TrayItem::Kind::Check, .label = std::move(label), .action = std::move(act), .checked = checked};
}
TrayItem separator() { return TrayItem{.kind = TrayItem::Kind::Separator}; }
TrayItem submenu(std::string label, std::vector<TrayItem> items) {
  return TrayItem{.kind = TrayItem::Kind::Submenu, .label = std::move(label), .items = std::move(items)};
}

// Falls back to the code itself when language_name knows no name, so an unknown code "xx" is shown
// as "xx".
std::string name_of(std::string_view code) {
  auto name = ov::core::config::language_name(code);
  return std::string(name ? *name : code);
}

// Logs only on the change from succeeding to failing: fail, fail, succeed, fail gives two
// warnings. The exchange sets the flag and reports whether it was already set in one atomic step.
void warn_once(std::atomic<bool>& failing, bool failed, std::string_view message) {
  if (!failed) {
    failing.store(false);
  } else if (!failing.exchange(true)) {
    ov::core::log::warn(kTarget, "{}", message);
  }
}

// Nothing is scheduled when no preference sync exists.
void schedule_upload(App& app) {
  if (auto sync = app.preference_sync.get()) sync->schedule_preferences_upload();
}

}  // namespace

// Each id has the form parse_tray_menu_id reads back; values are appended as they are, so a
// microphone id may itself contain colons.
std::string tray_menu_id(const TrayAction& a) {
  switch (a.kind) {
    case Kind::Show:
      return "show";
    case Kind::Language:
      return "lang:" + a.value;
    case Kind::ManageLanguages:
      return "lang-manage";
    case Kind::Tone:
      return "tone:" + std::string(ov::core::config::tone_preset_text(a.tone));
    case Kind::Microphone:
      return "mic:" + a.value;
    case Kind::Settings:
      return "settings";
    case Kind::Quit:
      return "quit";
    case Kind::Retry:
      return "retry";
    case Kind::Dismiss:
      return "dismiss";
  }
  return {};
}

// Whole plain ids are matched first; only then is the text split at the first colon, so
// "mic:coreaudio:x:y" keeps "coreaudio:x:y" as its value and "show:x" names nothing. Ids such as
// "disabled:2" carry an unknown prefix and parse to none.
std::optional<TrayAction> parse_tray_menu_id(std::string_view id) {
  static constexpr std::pair<std::string_view, Kind> kPlain[] = {
      {"show", Kind::Show},       {"quit", Kind::Quit},         {"retry", Kind::Retry},
      {"dismiss", Kind::Dismiss}, {"settings", Kind::Settings}, {"lang-manage", Kind::ManageLanguages},
  };
  for (const auto& [text, kind] : kPlain) {
    if (id == text) return action(kind);
  }
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = id.substr(0, colon), rest = id.substr(colon + 1);
  if (prefix == "mic") return action(Kind::Microphone, std::string(rest));
  if (prefix == "lang") return action(Kind::Language, std::string(rest));
  if (prefix == "tone") {
    // Anything but the two other presets reads as the formal one.
    return tone_action(ov::core::config::setting_from_text<TonePreset>(rest).value_or(TonePreset::Formal));
  }
  return std::nullopt;
}

std::vector<TrayItem> build_tray_menu(const TrayState& state) {
  std::vector<TrayItem> menu;
  menu.push_back(item("Show window", action(Kind::Show)));
  // Retry and dismiss form their own group right after Show, present only while the kept recording
  // passes kept_recording_retryable.
  if (state.retry_available) {
    menu.push_back(separator());
    menu.push_back(item("Retry last recording", action(Kind::Retry)));
    menu.push_back(item("Dismiss last recording", action(Kind::Dismiss)));
  }
  menu.push_back(separator());

  // "keyboard" is the stored language after the keyboard choice was picked; the keyboard item is
  // ticked only then.
  const bool follows_keyboard = state.current_language == "keyboard";
  std::vector<TrayItem> languages;
  languages.push_back(check(state.keyboard_language_code
                                ? "Follow my keyboard language (" + name_of(*state.keyboard_language_code) + ")"
                                : std::string("Follow my keyboard language"),
                            action(Kind::Language, "keyboard"), follows_keyboard));
  languages.push_back(separator());
  const auto& favorites = state.favorite_codes;
  // With fewer than two favourites the single disabled entry is ticked whenever the keyboard item
  // is not, whatever the stored language is.
  if (favorites.size() < 2) {
    // Nothing to choose between: the one choice is shown, disabled.
    languages.push_back(check(favorites.empty() ? std::string("Automatic") : name_of(favorites.front()), std::nullopt,
                              !follows_keyboard));
  } else {
    // With two or more favourites, "auto" and each favourite get an enabled entry, ticked when
    // current_language equals its value.
    languages.push_back(check("Automatic", action(Kind::Language, "auto"), state.current_language == "auto"));
    for (const auto& code : favorites) {
      languages.push_back(check(name_of(code), action(Kind::Language, code), state.current_language == code));
    }
  }
  languages.push_back(separator());
  languages.push_back(item("Manage languages\u2026", action(Kind::ManageLanguages)));
  menu.push_back(submenu("Language", std::move(languages)));

  std::vector<TrayItem> tones;
  // "Normal" is the label for the Formal preset; the id text comes from tone_preset_text.
  for (auto [label, tone] : {std::pair{"Normal", TonePreset::Formal}, std::pair{"Casual", TonePreset::Casual},
                             std::pair{"Very Casual", TonePreset::VeryCasual}}) {
    tones.push_back(check(label, tone_action(tone), state.current_tone == tone));
  }
  menu.push_back(submenu("Tone", std::move(tones)));

  std::vector<TrayItem> microphones;
  // An empty list leaves only a disabled, ticked default entry.
  if (state.microphone_list.empty()) {
    microphones.push_back(check("Default System Microphone", std::nullopt, true));
  } else {
    // The default entry is ticked when the selected id matches no listed microphone, which covers
    // the empty id as well as a microphone no longer in the list.
    const bool listed = std::any_of(state.microphone_list.begin(), state.microphone_list.end(),
                                    [&](const Microphone& m) { return m.id == state.selected_microphone; });
    // The default entry carries an empty value, giving the id "mic:".
    microphones.push_back(check("Default System Microphone", action(Kind::Microphone, ""), !listed));
    for (const auto& mic : state.microphone_list) {
      microphones.push_back(check(mic.name, action(Kind::Microphone, mic.id), mic.id == state.selected_microphone));
    }
  }
  menu.push_back(submenu("Microphone", std::move(microphones)));

  menu.push_back(separator());
  menu.push_back(item("Settings", action(Kind::Settings)));
  menu.push_back(separator());
  menu.push_back(item("Quit", action(Kind::Quit)));
  return menu;
}

std::vector<ov::webview::MenuItem> tray_menu_items(const std::vector<TrayItem>& items) {
  using MenuItem = ov::webview::MenuItem;
  std::vector<MenuItem> out;
  // position counts within this level only, so a disabled entry's id is distinct among its
  // siblings; each nested submenu starts again at 0.
  for (size_t position = 0; position < items.size(); ++position) {
    const TrayItem& source = items[position];
    switch (source.kind) {
      case TrayItem::Kind::Item:
        // Plain entries are dereferenced directly; build_tray_menu creates every one of them with
        // an action.
        out.push_back(MenuItem{.kind = MenuItem::Kind::Item, .id = tray_menu_id(*source.action), .text = source.label});
        break;
      case TrayItem::Kind::Check:
        out.push_back(
            MenuItem{.kind = MenuItem::Kind::Check,
                     .id = source.action ? tray_menu_id(*source.action) : fmt::format("disabled:{}", position),
                     .text = source.label,
                     .enabled = source.action.has_value(),
                     .checked = source.checked});
        break;
      case TrayItem::Kind::Separator:
        out.push_back(MenuItem{.kind = MenuItem::Kind::Separator});
        break;
      case TrayItem::Kind::Submenu:
        out.push_back(
            MenuItem{.kind = MenuItem::Kind::Submenu, .text = source.label, .items = tray_menu_items(source.items)});
        break;
    }
  }
  return out;
}

bool kept_recording_retryable(const KeptRecordingInfo& kept, int64_t now_ms) {
  // A creation time in the future gives a negative difference, clamped to age 0, so a clock that
  // moved back still allows a retry.
  const int64_t age = std::max<int64_t>(now_ms - kept.created_at_ms, 0);
  return age <= kRetryMaxAgeMs && kept.audio_bytes <= kRetryMaxAudioBytes;
}

// Both lock_guards stay held until the function returns, keeping the keyboard language before the
// microphones in the lock order; the later settings and kept-recording reads run inside them.
TrayState tray_state_snapshot(App& app) {
  auto& settings = *app.settings_store;
  TrayState state;
  state.current_language = settings.language();
  state.favorite_codes = ov::core::config::distinct_favorite_languages(settings.favorite_languages());
  std::lock_guard keyboard(app.input_source_language_mutex);
  state.keyboard_language_code = app.input_source_language;
  state.current_tone = settings.tone_preset();
  std::lock_guard microphones(app.microphones_mutex);
  state.microphone_list = app.microphones;
  state.selected_microphone = settings.input_device();
  if (auto kept = app.kept_recordings.get()) {
    if (auto info = kept->kept_recording_info()) {
      // Wall time before the epoch is clamped to 0 ms.
      const auto since_epoch = app.clock().wall_now().time_since_epoch();
      const int64_t now_ms =
          std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count(), 0);
      state.retry_available = kept_recording_retryable(*info, now_ms);
    }
  }
  return state;
}

// Decodes the compiled-in asset on each call; a failed decode yields an empty Image instead of an
// error.
ov::webview::Image tray_icon_image(bool recording) {
  auto image = decode_png(recording ? assets::tray_recording_png : assets::tray_idle_png);
  return image ? std::move(*image) : ov::webview::Image{};
}

ov::webview::Result<> create_tray_icon(App& app, TrayHandlers handlers) {
  ov::webview::TrayIconOptions options{
      .id = std::string(kTrayId),
      .icon = tray_icon_image(false),
      .icon_is_template = true,
      .tooltip = "Orvane",
      .menu = tray_menu_items(build_tray_menu(tray_state_snapshot(app))),
  };
  // The callbacks hold only a weak pointer, so the tray does not keep App alive and events
  // arriving after App is gone are dropped.
  std::weak_ptr<App> weak = app.weak_from_this();
  auto created = app.app_handle->create_tray(
      options,
      [weak, handlers = std::move(handlers)](ov::webview::Application&, const std::string& id) {
        on_tray_menu_event(weak, id, handlers);
      },
      [weak](ov::webview::Application&, const ov::webview::TrayIconEvent& event) { on_tray_icon_event(weak, event); });
  if (!created) {
    ov::core::log::error(kTarget, "Tray icon could not be created [E-WIN-18]");
    return created;
  }
  // A menu kept from before stays; this one is released.
  (void)app.tray_menu.set(std::make_shared<MainTrayMenu>());
  // Reached only when the framework created the icon; on failure neither the slot nor tray_ready
  // changes.
  app.tray_ready.store(true);
  return {};
}

void refresh_tray(App& app) {
  // The cast is null both when the slot is empty and when it holds another TrayMenu type; either
  // way nothing is updated.
  auto menu = std::dynamic_pointer_cast<MainTrayMenu>(app.tray_menu.get());
  if (!menu) return;
  // The snapshot is taken on the calling thread; only building and setting the items runs in the
  // posted task, whose captures keep the handle and menu alive.
  TrayState state = tray_state_snapshot(app);
  (void)app.app_handle->post([handle = app.app_handle, menu, state = std::move(state)] {
    auto set = handle->backend().set_tray_menu(std::string(kTrayId), tray_menu_items(build_tray_menu(state)));
    warn_once(menu->menu_failing, !set, "Tray menu update failed [E-WIN-16]");
  });
}

void update_tray_icon(App& app, bool recording) {
  auto menu = std::dynamic_pointer_cast<MainTrayMenu>(app.tray_menu.get());
  if (!menu) return;  // no icon was created
  // The last argument marks the idle image as a template and the recording image as not, matching
  // the idle icon created in create_tray_icon.
  auto set = app.app_handle->backend().set_tray_icon(std::string(kTrayId), tray_icon_image(recording), !recording);
  warn_once(menu->icon_failing, !set, "Tray icon update failed [E-WIN-17]");
}

// Ids that parse to none, such as those of disabled entries, return before App is locked.
void on_tray_menu_event(const std::weak_ptr<App>& weak, std::string_view item_id, const TrayHandlers& handlers) {
  auto parsed = parse_tray_menu_id(item_id);
  if (!parsed) return;
  auto app = weak.lock();
  if (!app) return;
  auto& settings = *app->settings_store;
  switch (parsed->kind) {
    case Kind::Show:
      show_main_window(*app, "tray-menu");
      break;
    case Kind::Settings:
      show_main_window(*app, "tray-settings");
      emit_main(*app, "navigate-to-settings");
      break;
    case Kind::ManageLanguages:
      show_main_window(*app, "tray-manage-languages");
      emit_main(*app, "navigate-to-settings");
      break;
    case Kind::Quit:
      app->quit("tray");
      break;
    case Kind::Language:
      // Runs even when the language stays the same: the keyboard language
      // may have changed meanwhile.
      (void)settings.set_language(parsed->value);
      schedule_upload(*app);
      emit_main(*app, "language-changed", Json(parsed->value));
      if (parsed->value == "keyboard" && handlers.follow_keyboard_language) handlers.follow_keyboard_language(*app);
      refresh_tray(*app);
      break;
    case Kind::Tone:
      // Choosing the tone that is already ticked changes nothing and sends no event.
      if (parsed->tone == settings.tone_preset()) break;
      settings.set_tone_preset(parsed->tone);
      schedule_upload(*app);
      refresh_tray(*app);
      emit_main(*app, "tone-changed", Json(std::string(ov::core::config::tone_preset_text(parsed->tone))));
      break;
    case Kind::Microphone:
      // The microphone stays on this computer: no preference upload.
      if (parsed->value == settings.input_device()) break;
      settings.set_input_device(parsed->value);
      refresh_tray(*app);
      emit_main(*app, "input-device-changed", Json(parsed->value));
      break;
    case Kind::Retry:
      // Nothing happens when no kept-recording store exists or take_kept_recording_for_retry gives
      // nothing.
      if (auto kept = app->kept_recordings.get()) {
        // The retry waits on the network and the session: the blocking pool's work.
        if (auto retry = kept->take_kept_recording_for_retry()) (void)app->runtime->spawn_blocking(std::move(retry));
      }
      break;
    case Kind::Dismiss:
      if (auto kept = app->kept_recordings.get()) kept->discard_kept_recording();
      break;
  }
}

void on_tray_icon_event(const std::weak_ptr<App>& weak, const ov::webview::TrayIconEvent& event) {
  using Event = ov::webview::TrayIconEvent;
  // Only a left-button release or a left double-click shows the window; presses and other buttons
  // are ignored.
  const bool left = event.button == Event::Button::Left;
  const bool opens = left && ((event.kind == Event::Kind::Click && event.state == Event::ButtonState::Up) ||
                              event.kind == Event::Kind::DoubleClick);
  if (!opens) return;
  if (auto app = weak.lock()) show_main_window(*app, "tray-click");
}

}  // namespace orvane
