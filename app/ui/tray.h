#pragma once
// The tray icon and its menu: languages, tone, microphones, the kept
// recording's retry, settings and quit. Every change the menu shows calls
// refresh_tray, which rebuilds the items from a fresh snapshot on the main
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "ov-core/config/model.h"

namespace orvane {

inline constexpr std::string_view kTrayId = "main";

struct TrayState {
  std::string current_language;
  std::vector<std::string> favorite_codes;
  std::optional<std::string> keyboard_language_code;
  ov::core::config::TonePreset current_tone = ov::core::config::TonePreset::Formal;
  std::vector<Microphone> microphone_list;
  std::string selected_microphone;
  bool retry_available = false;
};

struct TrayAction {
  enum class Kind { Show, Language, ManageLanguages, Tone, Microphone, Settings, Quit, Retry, Dismiss };
  Kind kind = Kind::Show;
  // The language code or microphone id.
  std::string value;
  ov::core::config::TonePreset tone = ov::core::config::TonePreset::Formal;
  bool operator==(const TrayAction&) const = default;
};

std::string tray_menu_id(const TrayAction& action);
// None for an id that names no action.
std::optional<TrayAction> parse_tray_menu_id(std::string_view id);

struct TrayItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string label;
  // A check item without action is shown disabled.
  std::optional<TrayAction> action;
  bool checked = false;
  std::vector<TrayItem> items;
};

// The menu from top to bottom.
std::vector<TrayItem> build_tray_menu(const TrayState& state);
// The framework's items: ids from the actions, "disabled:<position>" for a
// check item without action.
std::vector<ov::webview::MenuItem> tray_menu_items(const std::vector<TrayItem>& items);

// Reads the state in the documented lock order: keyboard language, then
// microphones, the settings and kept-recording locks briefly inside them.
TrayState tray_state_snapshot(App& app);

// The kept recording may be retried: at most 30 minutes old and 60 MiB of
// audio. `now_ms`: the wall clock in Unix milliseconds.
bool kept_recording_retryable(const KeptRecordingInfo& kept, int64_t now_ms);

// What a menu choice starts in modules that stand above the tray; the
// application hands them in when it creates the icon.
struct TrayHandlers {
  // The language "keyboard" was chosen: read the keyboard's language again.
  std::function<void(App&)> follow_keyboard_language;
};

// Main thread: creates the icon "main" with the idle image and the first menu,
// and fills App's tray slot. The framework's error (logged here, E-WIN-18)
// when the icon could not be created.
ov::webview::Result<> create_tray_icon(App& app, TrayHandlers handlers);

// Callable from any thread; nothing before the tray exists.
void refresh_tray(App& app);
// Main thread: the red image while recording, the idle template image otherwise.
void update_tray_icon(App& app, bool recording);

void on_tray_menu_event(const std::weak_ptr<App>& app, std::string_view item_id, const TrayHandlers& handlers);
void on_tray_icon_event(const std::weak_ptr<App>& app, const ov::webview::TrayIconEvent& event);

// The compiled-in images, decoded.
ov::webview::Image tray_icon_image(bool recording);

}  // namespace orvane
