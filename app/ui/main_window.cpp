/*
 * Builds, shows and guards the main webview window. show_main_window can be called from any thread
 * and posts the work to the main thread. There, build_main_window creates the hidden window once,
 * with a height fitted to the primary monitor, a navigation filter and a background chosen from
 * the appearance setting. The window is then unminimised, centred if it lies off every monitor's
 * work area, shown, maximised on its first show and focused. The close handler hides the window
 * instead of closing it while the tray is ready.
 */
#include "app/ui/main_window.h"

#include <algorithm>

#include "app/ui/external.h"
#include "ov-core/log.h"
#include "ov-webview/assets.h"

namespace orvane {
namespace {

constexpr std::string_view kTarget = "orvane_lib::main_window";
constexpr ov::webview::Color kLightBackground{0xFB, 0xF8, 0xFE, 0xFF};
constexpr ov::webview::Color kDarkBackground{0x0B, 0x0B, 0x0D, 0xFF};

// Rectangle intersection with exclusive right and bottom edges, widened to 64 bits before adding.
// Example: a window at x=1900 with width 100 overlaps a work area spanning 0 to 1920, because 1900
// < 1920 and 0 < 2000.
bool overlaps(ov::webview::PhysicalPosition a_pos, ov::webview::PhysicalSize a_size,
              ov::webview::PhysicalPosition b_pos, ov::webview::PhysicalSize b_size) {
  const int64_t a_right = int64_t{a_pos.x} + a_size.width, a_bottom = int64_t{a_pos.y} + a_size.height;
  const int64_t b_right = int64_t{b_pos.x} + b_size.width, b_bottom = int64_t{b_pos.y} + b_size.height;
  return a_pos.x < b_right && b_pos.x < a_right && a_pos.y < b_bottom && b_pos.y < a_bottom;
}

void show_on_main_thread(App& app, const std::string& reason, bool first_show) {
  auto& window = app.app_handle->backend();
  const std::string label(kMainWindowLabel);
  // Creates the window if it does not exist yet; if building fails, nothing is shown.
  if (auto built = build_main_window(app); !built) {
    ov::core::log::error(kTarget, "Main window could not be opened ({}) [E-WIN-01]", reason);
    return;
  }
  // A failed is_minimized query is treated as not minimised.
  if (auto minimized = window.is_minimized(label); minimized && *minimized) (void)window.unminimize(label);
  auto position = window.outer_position(label);
  auto size = window.outer_size(label);
  auto monitors = window.available_monitors();
  // If any of the three queries fails, the centring check is skipped and the window is shown where
  // it is.
  if (position && size && monitors) {
    bool visible_somewhere = std::any_of(monitors->begin(), monitors->end(), [&](const ov::webview::Monitor& m) {
      return overlaps(*position, *size, m.work_position, m.work_size);
    });
    // A window overlapping no monitor's work area, such as one placed on a display that is no
    // longer attached, is centred so it can be seen.
    if (!visible_somewhere) (void)window.center(label);
  }
  if (auto shown = window.show(label); !shown) {
    ov::core::log::warn(kTarget, "Main window could not be shown ({}) [E-WIN-02]", reason);
  }
  // Only the first show maximises; later shows keep whatever size the window has. first_show was
  // decided by the caller when the task was posted.
  if (first_show) {
    auto maximized = window.is_maximized(label);
    // A failed is_maximized query is treated as not maximised.
    if (!maximized || !*maximized) (void)window.maximize(label);
  }
  (void)window.set_focus(label);
}

}  // namespace

void show_main_window(App& app, std::string_view reason) {
  if (app.quitting.load()) return;
  // exchange lets exactly one call per App see false, even with concurrent callers. The flag is
  // set before the posted task runs.
  const bool first_show = !app.main_window_shown_once.exchange(true);
  // The task carries only a weak reference, so if it runs after the App is gone it does nothing.
  // reason is copied because the caller's string_view need not outlive the post.
  app.app_handle->post([weak = app.weak_from_this(), reason = std::string(reason), first_show] {
    if (auto locked = weak.lock()) show_on_main_thread(*locked, reason, first_show);
  });
}

double default_main_window_height(const std::optional<ov::webview::Monitor>& primary) {
  if (!primary) return 846;
  // Example: a work height of 1800 pixels at scale 2 is 900 points; minus 24 gives 876, clamped to
  // 846. A height of 1200 pixels at scale 2 gives 600 - 24 = 576, raised to 580.
  double points = primary->work_size.height / primary->scale_factor;
  return std::clamp(points - 24, 580.0, 846.0);
}

ov::webview::Result<> build_main_window(App& app) {
  auto& window = app.app_handle->backend();
  const std::string label(kMainWindowLabel);
  // An existing window is reported as success, and its options and background are left untouched.
  if (window.window_exists(label)) return {};
  auto primary = window.primary_monitor();
  // If the primary-monitor query fails, no window is created and that error is returned.
  if (!primary) return std::unexpected(primary.error());
  ov::webview::WindowOptions options{
      .label = label,
      .url = ov::webview::asset_url("/index.html"),
      .title = "Orvane",
      .width = 960,
      .height = default_main_window_height(*primary),
      .min_width = 780,
      .min_height = 580,
      .visible = false,
      .center = true,
      .overlay_title_bar = true,
      .traffic_light_inset = ov::webview::LogicalPosition{18, 28},
  };
  std::weak_ptr<App> weak = app.weak_from_this();
  // The navigation filter holds the App weakly; once the App is gone, every navigation is refused.
  auto created = app.app_handle->create_window(options, [weak](const std::string& url) {
    auto locked = weak.lock();
    return locked ? main_window_navigation_filter(*locked, url) : false;
  });
  if (!created) return created;
  ov::webview::Color background = kLightBackground;
  // Light keeps the light background, Dark always uses the dark one, and System follows the
  // window's current theme.
  switch (app.settings_store->appearance()) {
    case ov::core::config::Appearance::Light:
      break;
    case ov::core::config::Appearance::Dark:
      background = kDarkBackground;
      break;
    case ov::core::config::Appearance::System: {
      auto theme = window.theme(label);
      // A failed theme query is returned as the build's error, but the window stays created, so a
      // later build returns early at window_exists.
      if (!theme) return std::unexpected(theme.error());
      if (*theme == ov::webview::Theme::Dark) background = kDarkBackground;
      break;
    }
  }
  return window.set_background_color(label, background);
}

bool main_window_navigation_filter(App& app, const std::string& url) {
  // Scheme, host and port must all be the application's, and the web-scheme
  // host counts only where the backend serves it: a bare scheme or host match
  // would let in http://orvane.localhost on any port, which is whatever local
  // process listens there.
  if (app.app_handle->is_own_page(url)) return true;
  // Anything else is passed to open_external_link, which applies the link policy and may open it
  // in the browser, while the window stays on its page.
  open_external_link(app, url);
  return false;
}

void on_main_window_event(ov::webview::Application& handle, const std::string& label, ov::webview::WindowEvent& event) {
  // Only the close request of "main" is handled; other windows and events pass through unchanged.
  if (label != kMainWindowLabel || event.kind() != ov::webview::WindowEvent::Kind::CloseRequested) return;
  auto app = app_state(handle);
  // With no App state, the close goes ahead.
  if (!app) return;
  // While quitting, or before the tray is ready, the close is allowed. Otherwise it is cancelled
  // and the window hidden, so the app stays reachable from the tray.
  if (!app->quitting.load() && app->tray_ready.load()) {
    event.prevent();
    (void)handle.backend().hide(label);
  }
}

}  // namespace orvane
