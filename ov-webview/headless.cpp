/*
 * Simulates a desktop windowing backend with no real windows. Every backend operation is appended
 * to a call log and changes in-memory window, tray, clipboard and theme state. Failures, dialog
 * answers and page-load behaviour can be scripted in advance; operations named in the failure
 * table are still logged but return the scripted error text. Events a desktop would deliver (page
 * messages, page loads, close requests, tray clicks) are posted as jobs onto one queue, which
 * run_loop drains and hands to the attached host. One mutex guards all state, host and completion
 * callbacks run after it is released, and accessors return copies for inspection.
 */
#include "ov-webview/headless.h"

#include <fmt/format.h>

#include <algorithm>

#include "ov-webview/opener.h"

namespace ov::webview {
namespace {

// Used when no monitors are given. At scale factor 2.0, an 800x600 logical window becomes
// 1600x1200 physical pixels, and the work area starts 50 pixels below the top.
Monitor default_monitor() {
  return Monitor{.name = "Built-in Display",
                 .position = {0, 0},
                 .size = {2880, 1800},
                 .work_position = {0, 50},
                 .work_size = {2880, 1750},
                 .scale_factor = 2.0};
}

Json label_detail(const std::string& label) { return Json{{"label", label}}; }

std::string_view theme_name(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

}  // namespace

HeadlessBackend::HeadlessBackend() : HeadlessBackend(Options{}) {}

HeadlessBackend::HeadlessBackend(Options options) : options_(std::move(options)) {
  // Guarantees at least one monitor at construction, because window creation sizes and centres
  // windows against the first monitor.
  if (options_.monitors.empty()) options_.monitors.push_back(default_monitor());
}

HeadlessBackend::~HeadlessBackend() = default;

// Validates each optional key on its own. The first malformed value aborts the whole read with a
// message. Absent keys leave their field unset or empty, and unknown keys are ignored.
std::expected<HeadlessScript, std::string> read_headless_script(const Json& script) {
  if (!script.is_object()) return std::unexpected("the headless script is not a JSON object");
  HeadlessScript out;
  if (auto it = script.find("autoPageLoad"); it != script.end()) {
    if (!it->is_boolean()) return std::unexpected("autoPageLoad must be true or false");
    out.auto_page_load = it->get<bool>();
  }
  if (auto it = script.find("dialogAnswers"); it != script.end()) {
    if (!it->is_array()) return std::unexpected("dialogAnswers must be a list");
    for (const auto& answer : *it) {
      if (!answer.is_boolean()) return std::unexpected("dialogAnswers must hold true or false");
      out.dialog_answers.push_back(answer.get<bool>());
    }
  }
  if (auto it = script.find("failures"); it != script.end()) {
    if (!it->is_object()) return std::unexpected("failures must be an object");
    // Each key is an operation name as recorded in the call log, and each value is the error text
    // that operation will return.
    for (const auto& [op, text] : it->items()) {
      if (!text.is_string()) return std::unexpected("each failure needs a text");
      out.failures[op] = text.get<std::string>();
    }
  }
  if (auto it = script.find("systemTheme"); it != script.end()) {
    // Comparing a JSON value with a string literal is false for non-strings, so a number or null
    // reaches the error branch.
    if (*it == "dark")
      out.system_theme = Theme::Dark;
    else if (*it == "light")
      out.system_theme = Theme::Light;
    else
      return std::unexpected("systemTheme must be \"light\" or \"dark\"");
  }
  return out;
}

// Parses the whole script before touching any state, so a malformed script applies nothing.
std::expected<void, std::string> HeadlessBackend::apply_script(const Json& script) {
  auto read = read_headless_script(script);
  if (!read) return std::unexpected(read.error());
  apply_script(*read);
  return {};
}

// Merges rather than replaces. Dialog answers are appended behind any still queued, and failures
// overwrite entries with the same operation name while keeping the rest. Unset fields leave the
// current settings alone.
void HeadlessBackend::apply_script(const HeadlessScript& script) {
  std::lock_guard lock(mutex_);
  if (script.auto_page_load) options_.auto_page_load = *script.auto_page_load;
  dialog_answers_.insert(dialog_answers_.end(), script.dialog_answers.begin(), script.dialog_answers.end());
  for (const auto& [op, text] : script.failures) failures_[op] = text;
  if (script.system_theme) options_.system_theme = *script.system_theme;
}

void HeadlessBackend::queue_dialog_answer(bool confirm) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(confirm);
}

// An empty text clears the scripted failure for that operation; any other text makes the operation
// return it.
void HeadlessBackend::set_failure(const std::string& op, std::string text) {
  std::lock_guard lock(mutex_);
  if (text.empty())
    failures_.erase(op);
  else
    failures_[op] = std::move(text);
}

void HeadlessBackend::set_auto_page_load(bool on) {
  std::lock_guard lock(mutex_);
  options_.auto_page_load = on;
}

void HeadlessBackend::set_system_theme(Theme theme) {
  std::lock_guard lock(mutex_);
  options_.system_theme = theme;
}

// The list set here may be empty. In that case center falls back to the default monitor and
// set_size to a scale of 1.0.
void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  options_.monitors = std::move(monitors);
}

std::vector<HeadlessBackend::Call> HeadlessBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Counts recorded calls by operation name, including calls that returned a scripted failure,
// because logging happens before the failure check.
size_t HeadlessBackend::count(std::string_view op) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }));
}

std::optional<HeadlessBackend::Window> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Returns the events of earlier windows that bore this label first, then those of the live window.
// A label reused after closing therefore keeps its whole history in order.
std::vector<HeadlessBackend::Event> HeadlessBackend::events(const std::string& label) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> all;
  if (auto it = closed_events_.find(label); it != closed_events_.end()) all = it->second;
  if (auto it = windows_.find(label); it != windows_.end()) {
    all.insert(all.end(), it->second.events.begin(), it->second.events.end());
  }
  return all;
}

std::optional<HeadlessBackend::Tray> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::vector<MessageBox> HeadlessBackend::message_boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

std::vector<Notification> HeadlessBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> HeadlessBackend::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

// Empty when no app override is set, in which case theme queries report the system theme.
std::optional<Theme> HeadlessBackend::app_theme() const {
  std::lock_guard lock(mutex_);
  return app_theme_;
}

int HeadlessBackend::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// --- playing the pages ----------------------------------------------------------

std::shared_ptr<core::runtime::Completion<CommandAnswer>> HeadlessBackend::invoke(const std::string& label,
                                                                                  const std::string& name, Json args) {
  // Plays a page calling a command. The completion is registered under a fresh id before the
  // message is queued, so answer can find it by that id whenever the host replies. The message is
  // the compact JSON {id, cmd, args}.
  auto done = std::make_shared<core::runtime::Completion<CommandAnswer>>();
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_call_id_++;
    pending_calls_[id] = done;
  }
  Json message = Json::object();
  message["id"] = id;
  message["cmd"] = name;
  message["args"] = std::move(args);
  send_message(label, core::json::compact(message));
  return done;
}

// Delivery is deferred to the loop thread. The window is checked when the job runs, not when it is
// queued, so a window closed in between drops the message.
void HeadlessBackend::send_message(const std::string& label, std::string text) {
  post([this, label, text = std::move(text)] {
    {
      std::lock_guard lock(mutex_);
      if (!windows_.contains(label)) return;  // no page, nobody sends
    }
    if (host_) host_->on_message(label, text);
  });
}

// Reads the window's URL when the job runs, so the host sees the URL current at delivery time.
void HeadlessBackend::load_page(const std::string& label, PageLoad event) {
  post([this, label, event] {
    std::string url;
    {
      std::lock_guard lock(mutex_);
      auto* w = find_locked(label);
      if (!w) return;
      url = w->url;
    }
    if (host_) host_->on_page_load(label, event, url);
  });
}

// Move and minimise play user actions: they change state directly, are not logged and notify no
// host.
void HeadlessBackend::move_window(const std::string& label, PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  if (auto* w = find_locked(label)) w->position = position;
}

void HeadlessBackend::minimize_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = find_locked(label)) w->minimized = true;
}

// Goes through close_window with asking enabled, so the host can prevent the close, and closing
// the last window also requests loop exit.
void HeadlessBackend::request_close(const std::string& label) {
  post([this, label] { close_window(label, true); });
}

void HeadlessBackend::reopen() {
  post([this] {
    if (host_) host_->on_reopen();
  });
}

void HeadlessBackend::request_loop_exit() {
  post([this] {
    if (host_) host_->on_loop_exit_request();
  });
}

void HeadlessBackend::click_tray_item(const std::string& item_id) {
  post([this, item_id] {
    if (host_) host_->on_tray_menu(item_id);
  });
}

void HeadlessBackend::tray_icon_event(TrayIconEvent event) {
  post([this, event] {
    if (host_) host_->on_tray_icon(event);
  });
}

// Answers the oldest open box first. The callback runs on the caller's thread after the lock is
// released, so it may call back into the backend. Returns false when no box is open.
bool HeadlessBackend::answer_message_box(bool confirm) {
  std::function<void(bool)> callback;
  {
    std::lock_guard lock(mutex_);
    if (open_boxes_.empty()) return false;
    callback = std::move(open_boxes_.front().second);
    open_boxes_.pop_front();
  }
  callback(confirm);
  return true;
}

size_t HeadlessBackend::open_message_boxes() const {
  std::lock_guard lock(mutex_);
  return open_boxes_.size();
}

// --- loop ----------------------------------------------------------------------

void HeadlessBackend::attach(BackendHost* host) {
  // Later jobs and window operations deliver to this host; with no host attached they skip
  // delivery.
  std::lock_guard lock(mutex_);
  host_ = host;
}

// Host callbacks run on the thread that calls this. on_ready runs after the loop thread id is
// stored, so on_loop_thread is already true inside it. Jobs run one at a time in posting order,
// each outside the lock so it can post more work.
void HeadlessBackend::run_loop(std::function<void()> on_ready) {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
  }
  if (on_ready) on_ready();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // Stop wins over pending work: jobs still queued when stop_loop is called are never run.
      if (stop_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  // Once the loop ends, ended_ makes post refuse new jobs. Leftover jobs and open message boxes
  // are discarded without being run or answered.
  std::deque<std::function<void()>> dropped;
  std::deque<std::pair<MessageBox, std::function<void(bool)>>> unanswered;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(jobs_);
    unanswered.swap(open_boxes_);
  }
  // Destroyed outside the lock: their destructors may call back.
}

// Returns false once run_loop has finished. Jobs posted before run_loop starts wait in the queue
// until it does.
bool HeadlessBackend::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

void HeadlessBackend::stop_loop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  cv_.notify_all();
}

bool HeadlessBackend::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

// Counts and logs the restart but ignores scripted failures for it. The handler is copied under
// the lock and called outside it, so it may use the backend.
void HeadlessBackend::restart_process() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
    calls_.push_back({"restart_process", Json::object()});
    handler = restart_handler_;
  }
  if (handler) handler();
}

void HeadlessBackend::set_restart_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  restart_handler_ = std::move(handler);
}

// --- recording -------------------------------------------------------------------

Result<> HeadlessBackend::record(std::string op, Json detail) {
  std::lock_guard lock(mutex_);
  return record_locked(std::move(op), std::move(detail));
}

// Caller must hold mutex_. The call is logged before the failure lookup, so a scripted failure
// still shows up in calls and count.
Result<> HeadlessBackend::record_locked(std::string op, Json detail) {
  calls_.push_back({op, std::move(detail)});
  if (auto it = failures_.find(op); it != failures_.end()) return std::unexpected(it->second);
  return {};
}

// Caller must hold mutex_; the pointer stays valid only until that window is erased.
HeadlessBackend::Window* HeadlessBackend::find_locked(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// --- windows ---------------------------------------------------------------------

Result<> HeadlessBackend::create_window(const WindowOptions& options) {
  {
    // A scripted failure is checked before the duplicate-label error, and both cases are logged.
    // Size is the logical size times the first monitor's scale, truncated, centred in that
    // monitor's work area. With the default monitor, 800x600 becomes 1600x1200 at x =
    // (2880-1600)/2 = 640 and y = 50 + (1750-1200)/2 = 325. The int32_t casts keep the difference
    // signed, so a window larger than the work area gets a negative offset.
    std::lock_guard lock(mutex_);
    Json detail{{"label", options.label},
                {"url", options.url},
                {"width", options.width},
                {"height", options.height},
                {"visible", options.visible}};
    if (auto r = record_locked("create_window", std::move(detail)); !r) return r;
    if (windows_.contains(options.label)) {
      return std::unexpected(fmt::format("a window labelled \"{}\" already exists", options.label));
    }
    const Monitor& screen = options_.monitors.front();
    Window w;
    w.options = options;
    w.visible = options.visible;
    w.size = {static_cast<uint32_t>(options.width * screen.scale_factor),
              static_cast<uint32_t>(options.height * screen.scale_factor)};
    w.position = {screen.work_position.x +
                      (static_cast<int32_t>(screen.work_size.width) - static_cast<int32_t>(w.size.width)) / 2,
                  screen.work_position.y +
                      (static_cast<int32_t>(screen.work_size.height) - static_cast<int32_t>(w.size.height)) / 2};
    w.background = options.background;
    windows_[options.label] = std::move(w);
  }
  // start_page_load takes the lock itself, so it runs only after the block above has released it.
  // A window with an empty URL gets no page load.
  if (!options.url.empty()) start_page_load(options.label, options.url);
  return {};
}

// The URL is stored even when automatic loading is off, so a later load_page reports it. When
// loading is on, Started and Finished are queued back to back and reach the host in that order.
void HeadlessBackend::start_page_load(const std::string& label, const std::string& url) {
  bool automatic;
  {
    std::lock_guard lock(mutex_);
    auto* w = find_locked(label);
    if (!w) return;
    w->url = url;
    automatic = options_.auto_page_load;
  }
  if (!automatic) return;
  load_page(label, PageLoad::Started);
  load_page(label, PageLoad::Finished);
}

bool HeadlessBackend::window_exists(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, _] : windows_) labels.push_back(label);
  return labels;
}

// Each generated operation logs the call, then fails on a scripted failure, then on an unknown
// label, and only then applies its statement. The query macro below follows the same order and
// returns its expression instead.
#define OV_HEADLESS_WINDOW_OP(op_name, ...)                                  \
  Result<> HeadlessBackend::op_name(const std::string& label) {              \
    std::lock_guard lock(mutex_);                                            \
    if (auto r = record_locked(#op_name, label_detail(label)); !r) return r; \
    auto* w = find_locked(label);                                            \
    if (!w) return std::unexpected(fmt::format("no window \"{}\"", label));  \
    __VA_ARGS__;                                                             \
    return {};                                                               \
  }

// center recentres the window using its current physical size in the first monitor's work area, or
// the default monitor's when the list is empty.
OV_HEADLESS_WINDOW_OP(show, w->visible = true)
OV_HEADLESS_WINDOW_OP(hide, w->visible = false)
OV_HEADLESS_WINDOW_OP(set_focus, w->focused = true)
OV_HEADLESS_WINDOW_OP(unminimize, w->minimized = false)
OV_HEADLESS_WINDOW_OP(maximize, w->maximized = true)
OV_HEADLESS_WINDOW_OP(center, {
  const Monitor& screen = options_.monitors.empty() ? default_monitor() : options_.monitors.front();
  w->position = {
      screen.work_position.x + (static_cast<int32_t>(screen.work_size.width) - static_cast<int32_t>(w->size.width)) / 2,
      screen.work_position.y +
          (static_cast<int32_t>(screen.work_size.height) - static_cast<int32_t>(w->size.height)) / 2};
})
#undef OV_HEADLESS_WINDOW_OP

#define OV_HEADLESS_WINDOW_QUERY(type, op_name, expr)                       \
  Result<type> HeadlessBackend::op_name(const std::string& label) {         \
    std::lock_guard lock(mutex_);                                           \
    if (auto r = record_locked(#op_name, label_detail(label)); !r) {        \
      return std::unexpected(r.error());                                    \
    }                                                                       \
    auto* w = find_locked(label);                                           \
    if (!w) return std::unexpected(fmt::format("no window \"{}\"", label)); \
    return expr;                                                            \
  }

OV_HEADLESS_WINDOW_QUERY(bool, is_visible, w->visible)
OV_HEADLESS_WINDOW_QUERY(bool, is_minimized, w->minimized)
OV_HEADLESS_WINDOW_QUERY(bool, is_maximized, w->maximized)
OV_HEADLESS_WINDOW_QUERY(PhysicalPosition, outer_position, w->position)
OV_HEADLESS_WINDOW_QUERY(PhysicalSize, outer_size, w->size)
OV_HEADLESS_WINDOW_QUERY(Theme, theme, app_theme_.value_or(options_.system_theme))
#undef OV_HEADLESS_WINDOW_QUERY

Result<> HeadlessBackend::close(const std::string& label) {
  // Unlike destroy, close asks the host first and may be prevented, yet it still returns success
  // when prevented. The log entry is written even for an unknown label.
  if (auto r = record("close", label_detail(label)); !r) return r;
  if (!window_exists(label)) return std::unexpected(fmt::format("no window \"{}\"", label));
  close_window(label, true);
  return {};
}

// Skips the close request and never triggers the loop-exit request, even for the last window.
Result<> HeadlessBackend::destroy(const std::string& label) {
  if (auto r = record("destroy", label_detail(label)); !r) return r;
  if (!window_exists(label)) return std::unexpected(fmt::format("no window \"{}\"", label));
  close_window(label, false);
  return {};
}

// The host callback runs without the lock and may close the window itself, so the window is looked
// up again under the lock before erasing. Its events move to closed_events_ so events() still
// returns them.
void HeadlessBackend::close_window(const std::string& label, bool ask) {
  if (!window_exists(label)) return;
  if (ask && host_) {
    WindowEvent request(WindowEvent::Kind::CloseRequested);
    host_->on_window_event(label, request);
    if (request.prevented()) return;
  }
  bool last;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto& kept = closed_events_[label];
    kept.insert(kept.end(), it->second.events.begin(), it->second.events.end());
    windows_.erase(it);
    last = windows_.empty();
  }
  if (host_) {
    WindowEvent destroyed(WindowEvent::Kind::Destroyed);
    host_->on_window_event(label, destroyed);
    // As on a desktop: the last window closing asks the loop to end.
    if (last && ask) host_->on_loop_exit_request();
  }
}

// Width and height are logical values. At scale 2.0, 300.5 x 200 becomes 601 x 400 physical
// pixels, and any fractions are truncated.
Result<> HeadlessBackend::set_size(const std::string& label, double width, double height) {
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("set_size", Json{{"label", label}, {"width", width}, {"height", height}}); !r) return r;
  auto* w = find_locked(label);
  if (!w) return std::unexpected(fmt::format("no window \"{}\"", label));
  double scale = options_.monitors.empty() ? 1.0 : options_.monitors.front().scale_factor;
  w->size = {static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
  return {};
}

// Logs the colour as uppercase #RRGGBBAA hex; r=255, g=0, b=16, a=128 logs as "#FF001080".
Result<> HeadlessBackend::set_background_color(const std::string& label, Color color) {
  std::lock_guard lock(mutex_);
  Json detail{{"label", label},
              {"color", fmt::format("#{:02X}{:02X}{:02X}{:02X}", color.r, color.g, color.b, color.a)}};
  if (auto r = record_locked("set_background_color", std::move(detail)); !r) return r;
  auto* w = find_locked(label);
  if (!w) return std::unexpected(fmt::format("no window \"{}\"", label));
  w->background = color;
  return {};
}

// A host veto makes navigation a silent success: nothing loads and the window keeps its old URL.
Result<> HeadlessBackend::navigate(const std::string& label, const std::string& url) {
  if (auto r = record("navigate", Json{{"label", label}, {"url", url}}); !r) return r;
  if (!window_exists(label)) return std::unexpected(fmt::format("no window \"{}\"", label));
  if (host_ && !host_->allow_navigation(label, url)) return {};
  start_page_load(label, url);
  return {};
}

// Returns an empty optional, not an error, when no monitors are set.
Result<std::optional<Monitor>> HeadlessBackend::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("primary_monitor", Json::object()); !r) return std::unexpected(r.error());
  if (options_.monitors.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(options_.monitors.front());
}

Result<std::vector<Monitor>> HeadlessBackend::available_monitors() {
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("available_monitors", Json::object()); !r) return std::unexpected(r.error());
  return options_.monitors;
}

// --- bridge ----------------------------------------------------------------------

void HeadlessBackend::answer(const std::string& label, uint64_t call_id, const CommandAnswer& answer) {
  // Logged unconditionally, with no failure check. Only the first answer for an id resolves its
  // completion; unknown or repeated ids are logged and otherwise ignored. The completion is set
  // outside the lock.
  std::shared_ptr<core::runtime::Completion<CommandAnswer>> done;
  {
    std::lock_guard lock(mutex_);
    Json detail{{"label", label}, {"id", call_id}, {"ok", answer.has_value()}};
    calls_.push_back({"answer", std::move(detail)});
    if (auto it = pending_calls_.find(call_id); it != pending_calls_.end()) {
      done = std::move(it->second);
      pending_calls_.erase(it);
    }
  }
  if (done) done->set(answer);
}

// An unknown label is a silent success here, unlike other window operations. The payload must
// parse as JSON and is stored on the window as a parsed value for events() to return.
Result<> HeadlessBackend::emit(const std::string& label, const std::string& event, const std::string& payload) {
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("emit", Json{{"label", label}, {"event", event}}); !r) return r;
  auto* w = find_locked(label);
  if (!w) return {};
  auto value = core::json::parse(payload);
  if (!value) return std::unexpected("the payload is not JSON");
  w->events.push_back({event, std::move(*value)});
  return {};
}

// --- tray, dialogs, services ------------------------------------------------------

Result<> HeadlessBackend::create_tray(const TrayIconOptions& options) {
  // The icon must hold exactly 4 bytes per pixel, so 16x16 needs 1024 bytes; size_t{width} makes
  // the product computed in size_t. An existing tray with the same id is replaced.
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("create_tray", Json{{"id", options.id}, {"template", options.icon_is_template}}); !r) {
    return r;
  }
  if (options.icon.rgba.size() != size_t{options.icon.width} * options.icon.height * 4) {
    return std::unexpected("image size mismatch");
  }
  trays_[options.id] = Tray{options};
  return {};
}

Result<> HeadlessBackend::set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) {
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("set_tray_menu", Json{{"id", id}}); !r) return r;
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected(fmt::format("no tray icon \"{}\"", id));
  it->second.options.menu = menu;
  return {};
}

// The image is checked before the tray lookup, so a bad image sent to an unknown id reports the
// size mismatch.
Result<> HeadlessBackend::set_tray_icon(const std::string& id, const Image& icon, bool icon_is_template) {
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("set_tray_icon", Json{{"id", id}, {"template", icon_is_template}}); !r) return r;
  if (icon.rgba.size() != size_t{icon.width} * icon.height * 4) return std::unexpected("image size mismatch");
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected(fmt::format("no tray icon \"{}\"", id));
  it->second.options.icon = icon;
  it->second.options.icon_is_template = icon_is_template;
  return {};
}

// Logged directly, so scripted failures never apply. The answer is the oldest queued dialog answer
// if there is one. Otherwise a box without a cancel label is confirmed at once, and any other box
// stays open until answer_message_box. Immediate answers call on_answer synchronously after the
// lock is released.
void HeadlessBackend::show_message_box(const MessageBox& box, std::function<void(bool)> on_answer) {
  std::optional<bool> scripted;
  {
    std::lock_guard lock(mutex_);
    Json detail{{"title", box.title}, {"text", box.text}, {"parent", box.parent ? Json(*box.parent) : Json()}};
    calls_.push_back({"message_box", std::move(detail)});
    boxes_.push_back(box);
    if (!dialog_answers_.empty()) {
      scripted = dialog_answers_.front();
      dialog_answers_.pop_front();
    } else if (!box.cancel_label) {
      scripted = true;
    } else {
      open_boxes_.emplace_back(box, std::move(on_answer));
      return;
    }
  }
  on_answer(*scripted);
}

Result<> HeadlessBackend::notify(const Notification& notification) {
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("notify", Json{{"title", notification.title}}); !r) return r;
  notifications_.push_back(notification);
  return {};
}

Result<> HeadlessBackend::open_url(const std::string& url) {
  // What a desktop opener would be handed: the URL re-serialised.
  auto href = url_for_opener(url);
  // The URL is converted before taking the lock. The log keeps the URL as given, while opened_urls
  // keeps the converted form. A conversion error is returned only after the call is logged and no
  // scripted failure applies.
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("open_url", Json{{"url", url}}); !r) return r;
  if (!href) return std::unexpected(href.error());
  opened_urls_.push_back(*href);
  return {};
}

// Path operations only log the call and have no other effect.
Result<> HeadlessBackend::open_path(const std::string& path) { return record("open_path", Json{{"path", path}}); }

Result<> HeadlessBackend::reveal_path(const std::string& path) { return record("reveal_path", Json{{"path", path}}); }

Result<std::string> HeadlessBackend::read_clipboard_text() {
  std::lock_guard lock(mutex_);
  if (auto r = record_locked("read_clipboard_text", Json::object()); !r) return std::unexpected(r.error());
  return clipboard_text_;
}

Result<> HeadlessBackend::write_clipboard_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The text itself is user content and stays out of the record.
  if (auto r = record_locked("write_clipboard_text", Json::object()); !r) return r;
  clipboard_text_ = text;
  return {};
}

// The size is checked before logging, so a mismatched image leaves no log entry; 2x3 pixels need
// 24 bytes.
Result<> HeadlessBackend::write_clipboard_image(uint32_t width, uint32_t height, const Bytes& rgba) {
  if (rgba.size() != static_cast<size_t>(width) * height * 4) return std::unexpected("image size mismatch");
  return record("write_clipboard_image", Json{{"width", width}, {"height", height}});
}

// An empty theme clears the override and is logged as "system"; theme queries then report the
// system theme.
Result<> HeadlessBackend::set_app_theme(std::optional<Theme> theme) {
  std::lock_guard lock(mutex_);
  Json detail{{"theme", theme ? Json(theme_name(*theme)) : Json("system")}};
  if (auto r = record_locked("set_app_theme", std::move(detail)); !r) return r;
  app_theme_ = theme;
  return {};
}

}  // namespace ov::webview
