#pragma once
// The desktop backend: GTK 3 windows holding WebKitGTK web views under X11
// (a real display or a virtual one), an AppIndicator tray icon, GTK message
// boxes and libnotify notifications.
//
// The pages are served only through the application's own URL scheme, answered
// by the host's asset path with the content-security policy it sets; the
// backend itself reads no page from disk or the network. Each window's page
// gets the command bridge (window.__ovBridge) from a script injected before
// any page script, and talks to the core through one message handler of its
// own window, so the core always knows which window is calling. Answers and
// events go back by evaluating script in that window.
//
// Threads: create() initialises GTK on the calling thread, which must be the
// one that later calls run_loop(). Every operation may be called from any
// thread; those that touch GTK run on the loop thread (a caller elsewhere
// waits for them, at most a few seconds). Once run_loop() returns, the
// windows, the tray and the web engine are gone.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov-webview/backend.h"
#include "ov-webview/driver.h"

namespace ov::webview {

class GtkBackend final : public Backend, public Drivable {
 public:
  struct Options {
    // The pages' own storage (local storage, caches of the engine); none:
    // kept in memory and lost at the end of the run.
    std::optional<std::filesystem::path> storage_dir;
    // The name notifications are sent under.
    std::string app_name = "Orvane";
    // Draws without the GPU, as a virtual display needs. Chosen also when
    // the display has no GPU to draw with (see software_rendering()).
    bool software_rendering = false;
    // Runs the pages' engine processes in the engine's sandbox (bubblewrap)
    // where this machine can make one; where it cannot (no user namespaces,
    // as in some containers), the pages run without it and a warning says so.
    bool sandbox = true;
    // Records operations, events and notifications for a driver (tests,
    // scenario runs); off, nothing is kept.
    bool record = false;
    // Lets a driver run scripts in the pages (run_page_script), for tests
    // only; off, every such request is refused.
    bool automation = false;
    // Starts this program again; it returns only when that failed. The
    // application decides what runs: after an update, the replaced file,
    // not the image this process was started from.
    std::function<void()> restart;
  };

  // Fails when GTK cannot open the display.
  static std::expected<std::shared_ptr<GtkBackend>, std::string> create(Options options);
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  // Runs `body` as the body of an async function in the window's page and
  // hands its result, as JSON, to `done` on the loop thread.
  void evaluate(const std::string& label, const std::string& body, std::function<void(Result<Json>)> done);
  // The same from another thread, waiting at most `limit_ms`.
  Result<Json> evaluate_and_wait(const std::string& label, const std::string& body, int limit_ms = 10'000);

  // Whether the pages are drawn without the GPU: asked for, or the display has none.
  bool software_rendering() const;

  // Policy violations the engine reported for the window's page, as
  // "<directive> <blocked URI>" (kept only while recording).
  std::vector<std::string> policy_violations(const std::string& label) const;

  // The tray menu as its widgets hold it (ids, labels, check marks,
  // sensitivity); none when there is no such tray icon.
  std::optional<std::vector<MenuItem>> tray_menu(const std::string& id) const;
  // Activates the item as a click would; false when there is no such item.
  bool activate_tray_item(const std::string& tray_id, const std::string& item_id);
  // The file the tray icon's current image was written to.
  std::optional<std::filesystem::path> tray_icon_file(const std::string& id) const;

  // Drivable
  std::vector<BackendCall> calls() const override;
  std::vector<DeliveredEvent> events(const std::string& label) const override;
  std::vector<Notification> notifications() const override;
  void queue_dialog_answer(bool confirm) override;
  size_t open_message_boxes() const override;
  bool answer_message_box(bool confirm) override;
  std::shared_ptr<core::runtime::Completion<CommandAnswer>> invoke(const std::string& label, const std::string& name,
                                                                   Json args = Json::object()) override;
  bool runs_pages() const override { return true; }
  Result<Image> snapshot(const std::string& label) override;
  Result<Json> run_page_script(const std::string& label, const std::string& body,
                               std::chrono::milliseconds limit) override;

  // Backend
  std::string_view name() const override { return "gtk"; }
  void attach(BackendHost* host) override;
  void run_loop(std::function<void()> on_ready) override;
  bool post(std::function<void()> job) override;
  void stop_loop() override;
  bool on_loop_thread() const override;
  void restart_process() override;
  Result<> create_window(const WindowOptions& options) override;
  bool window_exists(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Result<> show(const std::string& label) override;
  Result<> hide(const std::string& label) override;
  Result<> set_focus(const std::string& label) override;
  Result<> center(const std::string& label) override;
  Result<> close(const std::string& label) override;
  Result<> destroy(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Result<> unminimize(const std::string& label) override;
  Result<bool> is_maximized(const std::string& label) override;
  Result<> maximize(const std::string& label) override;
  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<PhysicalSize> outer_size(const std::string& label) override;
  Result<> set_size(const std::string& label, double width, double height) override;
  Result<Theme> theme(const std::string& label) override;
  Result<> set_background_color(const std::string& label, Color color) override;
  Result<> navigate(const std::string& label, const std::string& url) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  void answer(const std::string& label, uint64_t call_id, const CommandAnswer& answer) override;
  Result<> emit(const std::string& label, const std::string& event, const std::string& payload) override;
  Result<> create_tray(const TrayIconOptions& options) override;
  Result<> set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) override;
  Result<> set_tray_icon(const std::string& id, const Image& icon, bool icon_is_template) override;
  void show_message_box(const MessageBox& box, std::function<void(bool)> on_answer) override;
  Result<> notify(const Notification& notification) override;
  Result<> open_url(const std::string& url) override;
  Result<> open_path(const std::string& path) override;
  Result<> reveal_path(const std::string& path) override;
  Result<std::string> read_clipboard_text() override;
  Result<> write_clipboard_text(const std::string& text) override;
  Result<> write_clipboard_image(uint32_t width, uint32_t height, const Bytes& rgba) override;
  Result<> set_app_theme(std::optional<Theme> theme) override;
  Result<> set_position(const std::string& label, double x, double y) override;
  Result<> set_always_on_top(const std::string& label, bool on) override;
  Result<> set_visible_on_all_workspaces(const std::string& label, bool on) override;
  Result<> set_focusable(const std::string& label, bool on) override;
  Result<> set_ignore_cursor_events(const std::string& label, bool on) override;
  Result<> eval_script(const std::string& label, const std::string& script) override;
  Result<> set_has_shadow(const std::string& label, bool on) override;
  Result<PanelConversion> make_nonactivating_panel(const std::string& label) override;
  Result<> set_alpha(const std::string& label, double alpha) override;
  Result<> set_window_level(const std::string& label, int64_t level) override;
  Result<uint64_t> collection_behavior(const std::string& label) override;
  Result<> set_collection_behavior(const std::string& label, uint64_t behavior) override;
  Result<> order_front_regardless(const std::string& label) override;
  Result<PointerPosition> cursor_position() override;
  uint32_t pressed_mouse_buttons() override;

  struct State;

 private:
  explicit GtkBackend(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ov::webview
