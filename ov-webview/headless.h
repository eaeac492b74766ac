#pragma once
// The headless backend: the whole framework without rendering. It records
// every call, keeps the state a real desktop would (windows, tray, clipboard,
// theme), and takes scripted answers (dialog buttons, page-load timing,
// failures) from tests or from a script file. Tests also play the pages'
// part: they send bridge messages, finish page loads, close windows, click
// tray items and reopen the application.

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov-core/runtime/completion.h"
#include "ov-webview/backend.h"
#include "ov-webview/driver.h"

namespace ov::webview {

// A script file's answers for the headless backend:
// {"autoPageLoad": bool, "dialogAnswers": [bool...], "failures": {"<op>": "<text>"},
//  "systemTheme": "light" | "dark"}; unknown members are ignored.
struct HeadlessScript {
  std::optional<bool> auto_page_load;
  std::vector<bool> dialog_answers;
  std::map<std::string, std::string> failures;
  std::optional<Theme> system_theme;
  bool operator==(const HeadlessScript&) const = default;
};
// The script, or why it is not one; reads all of it before anything is used.
std::expected<HeadlessScript, std::string> read_headless_script(const Json& script);

class HeadlessBackend final : public Backend, public Drivable {
 public:
  struct Options {
    // One 1440 x 900 screen at scale 2 by default.
    std::vector<Monitor> monitors;
    // Pages start and finish loading as soon as a window gets its URL.
    bool auto_page_load = true;
    Theme system_theme = Theme::Light;
    // Where the engine it plays serves the pages (set at construction only).
    PageOrigins page_origins = PageOrigins::OwnScheme;
  };
  using Call = BackendCall;
  using Event = DeliveredEvent;
  // What the floating-panel operations set on a window.
  struct Panel {
    // Logical, as last set.
    std::optional<LogicalPosition> position;
    double alpha = 1;
    int64_t level = 0;
    uint64_t collection_behavior = 0;
    bool shadow = true;
    bool nonactivating = false;
    bool focusable = true;
    bool ignore_cursor_events = false;
    bool always_on_top = false;
    bool all_workspaces = false;
    std::vector<std::string> scripts;
  };
  struct Window {
    Panel panel;
    WindowOptions options;
    std::string url;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize size;
    std::optional<Color> background;
    std::vector<Event> events;
  };
  struct Tray {
    TrayIconOptions options;
  };

  HeadlessBackend();
  explicit HeadlessBackend(Options options);
  ~HeadlessBackend() override;

  // Reads the script (read_headless_script) and applies it; a refused script
  // changes nothing.
  std::expected<void, std::string> apply_script(const Json& script);
  void apply_script(const HeadlessScript& script);

  // --- scripted answers
  // The next message boxes' answers, in order; without one a box is answered
  // as dismissed (false), a one-button box as confirmed.
  void queue_dialog_answer(bool confirm) override;
  // Makes operation `op` (its name in calls()) fail with `text`; empty text clears.
  void set_failure(const std::string& op, std::string text);
  void set_auto_page_load(bool on);
  void set_system_theme(Theme theme);
  void set_monitors(std::vector<Monitor> monitors);
  // The pointer (physical pixels) and the pressed mouse buttons. Reading the
  // pointer fails while "cursor_position" is set to fail; reads are not
  // recorded in calls().
  void set_pointer(PointerPosition position);
  void set_mouse_buttons(uint32_t buttons);
  // What the next panel conversions achieve.
  void set_panel_conversion(PanelConversion outcome);

  // --- what happened
  std::vector<Call> calls() const override;
  size_t count(std::string_view op) const;
  std::optional<Window> window(const std::string& label) const;
  // Events delivered to the window, in order (also after it was closed).
  std::vector<Event> events(const std::string& label) const override;
  std::optional<Tray> tray(const std::string& id) const;
  std::vector<MessageBox> message_boxes() const;
  std::vector<Notification> notifications() const override;
  std::vector<std::string> opened_urls() const;
  std::optional<Theme> app_theme() const;
  int restarts() const;
  // What a restart does besides being counted (the executable starts itself
  // again); runs on the loop's thread once the loop has ended.
  void set_restart_handler(std::function<void()> handler);

  // --- playing the pages and the desktop (each runs on the loop thread)
  // Sends one bridge call through the window's message handler; the
  // completion receives the answer.
  std::shared_ptr<core::runtime::Completion<CommandAnswer>> invoke(const std::string& label, const std::string& name,
                                                                   Json args = Json::object()) override;
  // Sends a raw bridge message (for malformed ones).
  void send_message(const std::string& label, std::string text);
  void load_page(const std::string& label, PageLoad event);
  // The user clicks the close button.
  void request_close(const std::string& label);
  // The user (or a display that went away) moves the window; the user
  // minimises it. Nothing happens to a window that does not exist.
  void move_window(const std::string& label, PhysicalPosition position);
  void minimize_window(const std::string& label);
  void reopen();
  // The loop's own exit request (as after the last window closed).
  void request_loop_exit();
  void click_tray_item(const std::string& item_id);
  void tray_icon_event(TrayIconEvent event);
  // Answers the oldest open message box (when it was not answered by script).
  bool answer_message_box(bool confirm) override;
  size_t open_message_boxes() const override;
  // No page runs here: a driver plays each page's part. Nothing is drawn.
  bool runs_pages() const override { return false; }
  Result<Image> snapshot(const std::string& label) override;

  // Backend
  std::string_view name() const override { return "headless"; }
  PageOrigins page_origins() const override { return options_.page_origins; }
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

 private:
  // Records the call and answers its scripted failure, if any. Takes the lock.
  Result<> record(std::string op, Json detail = Json::object());
  Result<> record_locked(std::string op, Json detail);
  Window* find_locked(const std::string& label);
  void start_page_load(const std::string& label, const std::string& url);
  void close_window(const std::string& label, bool ask);
  // Records `op` for the window and applies `change` to its panel state.
  template <class F>
  Result<> panel_op(std::string op, const std::string& label, Json detail, F change);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  BackendHost* host_ = nullptr;
  Options options_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread::id loop_thread_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, Window> windows_;
  std::map<std::string, std::vector<Event>> closed_events_;
  std::map<std::string, Tray> trays_;
  std::deque<bool> dialog_answers_;
  std::vector<MessageBox> boxes_;
  std::deque<std::pair<MessageBox, std::function<void(bool)>>> open_boxes_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_urls_;
  std::string clipboard_text_;
  std::optional<Theme> app_theme_;
  int restarts_ = 0;
  std::function<void()> restart_handler_;
  PointerPosition pointer_;
  uint32_t mouse_buttons_ = 0;
  PanelConversion panel_conversion_ = PanelConversion::Converted;
  uint64_t next_call_id_ = 1;
  std::map<uint64_t, std::shared_ptr<core::runtime::Completion<CommandAnswer>>> pending_calls_;
};

}  // namespace ov::webview
