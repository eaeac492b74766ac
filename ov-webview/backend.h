#pragma once
// What a web-view backend implements: the main-thread loop, windows with
// their web views, the page side of the bridge, tray, dialogs, notifications,
// URL and file opening, clipboard and the application-wide appearance. The
// framework (Application) sits above it and adds what every backend shares.
//
// Every operation may be called from any thread unless it says otherwise;
// window, tray and dialog work happens on the loop's thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-webview/assets.h"
#include "ov-webview/panel.h"
#include "ov-webview/types.h"

namespace ov::webview {

template <class T = void>
using Result = std::expected<T, std::string>;

// What the backend reports to the framework; called on the loop's thread,
// except on_message, which may come from any thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual void on_page_load(const std::string& label, PageLoad event, const std::string& url) = 0;
  virtual void on_window_event(const std::string& label, WindowEvent& event) = 0;
  // Whether the window's web view may navigate to `url`.
  virtual bool allow_navigation(const std::string& label, const std::string& url) = 0;
  // One bridge message of a page (the window's one message handler).
  virtual void on_message(const std::string& label, const std::string& text) = 0;
  // The answer to a web view's request of the application's own content
  // (a URL under its scheme); may be called from any thread.
  virtual AssetResponse on_asset_request(const std::string& url) = 0;
  virtual void on_tray_menu(const std::string& item_id) = 0;
  virtual void on_tray_icon(const TrayIconEvent& event) = 0;
  virtual void on_reopen() = 0;
  // The loop raised an exit request of its own (e.g. the last window closed);
  // true when the application refused it.
  virtual bool on_loop_exit_request() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;
  virtual void attach(BackendHost* host) = 0;
  // Where this backend serves the application's pages: only what it serves
  // itself counts as the application's own (see is_own_page).
  virtual PageOrigins page_origins() const { return PageOrigins::OwnScheme; }

  // --- main loop
  // Runs on the calling thread, which becomes the loop's thread: calls
  // `on_ready` first, then runs posted jobs until stop_loop(). Jobs still
  // queued when the loop ends are destroyed without running.
  virtual void run_loop(std::function<void()> on_ready) = 0;
  // False once the loop has ended (the job is destroyed).
  virtual bool post(std::function<void()> job) = 0;
  virtual void stop_loop() = 0;
  virtual bool on_loop_thread() const = 0;
  // Replaces the process with a new instance of the executable.
  virtual void restart_process() = 0;

  // --- windows (loop thread)
  virtual Result<> create_window(const WindowOptions& options) = 0;
  virtual bool window_exists(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<> show(const std::string& label) = 0;
  virtual Result<> hide(const std::string& label) = 0;
  virtual Result<> set_focus(const std::string& label) = 0;
  virtual Result<> center(const std::string& label) = 0;
  virtual Result<> close(const std::string& label) = 0;
  virtual Result<> destroy(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  virtual Result<> unminimize(const std::string& label) = 0;
  virtual Result<bool> is_maximized(const std::string& label) = 0;
  virtual Result<> maximize(const std::string& label) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<> set_size(const std::string& label, double width, double height) = 0;
  virtual Result<Theme> theme(const std::string& label) = 0;
  virtual Result<> set_background_color(const std::string& label, Color color) = 0;
  virtual Result<> navigate(const std::string& label, const std::string& url) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  // --- bridge (any thread)
  // Sends a command's answer back to the page that asked.
  virtual void answer(const std::string& label, uint64_t call_id, const CommandAnswer& answer) = 0;
  // Runs the page's listeners of `event` with the JSON text `payload`.
  virtual Result<> emit(const std::string& label, const std::string& event, const std::string& payload) = 0;

  // --- tray (loop thread)
  virtual Result<> create_tray(const TrayIconOptions& options) = 0;
  virtual Result<> set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) = 0;
  virtual Result<> set_tray_icon(const std::string& id, const Image& icon, bool icon_is_template) = 0;

  // --- dialogs (loop thread): shows the box and calls `on_answer` with
  // whether the default (first) button was chosen. A box that is never
  // answered destroys `on_answer` without calling it.
  virtual void show_message_box(const MessageBox& box, std::function<void(bool)> on_answer) = 0;

  // --- system services (any thread)
  virtual Result<> notify(const Notification& notification) = 0;
  virtual Result<> open_url(const std::string& url) = 0;
  virtual Result<> open_path(const std::string& path) = 0;
  virtual Result<> reveal_path(const std::string& path) = 0;
  virtual Result<std::string> read_clipboard_text() = 0;
  virtual Result<> write_clipboard_text(const std::string& text) = 0;
  // RGBA pixels, 8 bits per channel.
  virtual Result<> write_clipboard_image(uint32_t width, uint32_t height, const Bytes& rgba) = 0;
  // None: follow the system.
  virtual Result<> set_app_theme(std::optional<Theme> theme) = 0;

  // --- floating panels (loop thread). A backend without them answers
  // "unsupported" (see panel.h).
  // Logical position of the window's top left corner.
  virtual Result<> set_position(const std::string& label, double x, double y);
  virtual Result<> set_always_on_top(const std::string& label, bool on);
  virtual Result<> set_visible_on_all_workspaces(const std::string& label, bool on);
  // Whether the window may become the key window and take the keyboard focus.
  virtual Result<> set_focusable(const std::string& label, bool on);
  // Mouse events pass through the window to what lies below.
  virtual Result<> set_ignore_cursor_events(const std::string& label, bool on);
  // Runs a script in the window's page; its result is not awaited.
  virtual Result<> eval_script(const std::string& label, const std::string& script);

  // --- the native window under the web view (loop thread). Each fails when
  // the native window cannot be reached.
  virtual Result<> set_has_shadow(const std::string& label, bool on);
  // Turns the window object into a floating panel that never activates the
  // application when clicked, as far as the system allows.
  virtual Result<PanelConversion> make_nonactivating_panel(const std::string& label);
  virtual Result<> set_alpha(const std::string& label, double alpha);
  virtual Result<> set_window_level(const std::string& label, int64_t level);
  virtual Result<uint64_t> collection_behavior(const std::string& label);
  virtual Result<> set_collection_behavior(const std::string& label, uint64_t behavior);
  // Brings the window to the front without activating the application.
  virtual Result<> order_front_regardless(const std::string& label);

  // --- the pointer (any thread)
  // Pointer position in physical pixels of the desktop.
  virtual Result<PointerPosition> cursor_position();
  // Currently pressed mouse buttons; bit 0 is the left button.
  virtual uint32_t pressed_mouse_buttons();
};

}  // namespace ov::webview
