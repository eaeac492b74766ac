#pragma once
// The GTK backend's inside, shared by its source files. Everything holding a
// GTK or WebKit object is touched on the loop thread only; what other threads
// read sits behind `mutex`.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "ov-core/runtime/completion.h"
#include "ov-webview/gtk/backend.h"

namespace ov::webview {

inline constexpr std::string_view kGtkTarget = "ov_webview::gtk";
// How long a caller off the loop thread waits for the loop to do its work.
inline constexpr auto kLoopWait = std::chrono::seconds(10);
// The name of each window's script-message handler.
inline constexpr const char* kBridgeHandler = "ovBridge";

struct GtkWindowState {
  GtkBackend::State* backend = nullptr;
  std::string label;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  uint64_t collection_behavior = 0;
  // A close the user asked for: the loop is asked to end when it was the last window.
  bool closing_by_request = false;
  // When the page was last loaded again after its engine process died (monotonic µs).
  gint64 last_reload = 0;
  // Counts the documents the view has shown (each committed load).
  uint64_t page_load = 0;
};

// A command call of a page, waiting for its answer: the page instance that
// sent it (its token) and the page's own number for it.
struct PageCall {
  std::string label;
  std::string page;
  uint64_t page_id = 0;
  // The window's page load that sent it.
  uint64_t page_load = 0;
};

struct GtkTrayState {
  GtkBackend::State* backend = nullptr;
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_file;
  uint64_t icon_serial = 0;
};

// The notifications on their way to the desktop, shown by the thread "ov-notify".
struct GtkNotifier {
  explicit GtkNotifier(std::string name) : app_name(std::move(name)) {}
  static void serve(const std::shared_ptr<GtkNotifier>& self);

  const std::string app_name;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Notification> queue;
  bool started = false;
  bool stop = false;
};

struct OpenBox {
  GtkWidget* dialog = nullptr;
  std::function<void(bool)> on_answer;
};

struct GtkBackend::State {
  explicit State(Options o) : options(std::move(o)) {}

  GtkBackend* self = nullptr;
  Options options;
  std::thread::id gtk_thread;
  WebKitWebContext* context = nullptr;
  WebKitUserScript* bridge_script = nullptr;
  // The trial of the engine's sandbox, until decide_sandbox() takes its answer:
  // why it cannot be made here (none: it can).
  std::thread sandbox_probe;
  std::optional<std::string> sandbox_refusal;
  bool sandbox_undecided = false;
  GMainLoop* loop = nullptr;
  // Loop thread only.
  std::map<std::string, std::unique_ptr<GtkWindowState>> windows;
  std::map<std::string, std::unique_ptr<GtkTrayState>> trays;
  std::deque<std::unique_ptr<OpenBox>> boxes;
  std::filesystem::path icon_dir;
  GDBusConnection* session_bus = nullptr;
  bool session_bus_tried = false;
  std::optional<gboolean> initial_prefer_dark;

  mutable std::mutex mutex;
  BackendHost* host = nullptr;
  std::deque<std::function<void()>> jobs;
  GSource* dispatch = nullptr;
  bool stop = false;
  bool running = false;
  bool ended = false;
  std::set<std::string> labels;
  uint64_t next_call_id = 1;
  std::map<uint64_t, PageCall> page_calls;
  std::map<uint64_t, std::shared_ptr<core::runtime::Completion<CommandAnswer>>> driver_calls;
  std::deque<bool> dialog_answers;
  size_t open_box_count = 0;
  // What a driver reads (kept while recording).
  std::vector<BackendCall> calls;
  std::map<std::string, std::vector<DeliveredEvent>> events;
  std::vector<Notification> notifications;
  std::map<std::string, std::vector<std::string>> violations;

  // The pointer is read from any thread through a display connection of its own.
  std::mutex pointer_mutex;
  void* pointer_display = nullptr;
  bool pointer_display_tried = false;

  std::shared_ptr<GtkNotifier> notifier = std::make_shared<GtkNotifier>(options.app_name);

  BackendHost* current_host() const {
    std::lock_guard lock(mutex);
    return host;
  }
  void record(std::string op, Json detail) {
    if (!options.record) return;
    std::lock_guard lock(mutex);
    calls.push_back({std::move(op), std::move(detail)});
  }
  GtkWindowState* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  bool on_loop_thread() const { return std::this_thread::get_id() == gtk_thread; }
  bool post(std::function<void()> job);
  void dispatch_jobs();

  // Runs `work` on the loop thread and waits for its result there; `work`
  // returns a Result.
  template <class F>
  auto on_loop(F work) -> decltype(work()) {
    using R = decltype(work());
    if (on_loop_thread()) return work();
    struct Reply {
      std::shared_ptr<core::runtime::Completion<std::optional<R>>> done =
          std::make_shared<core::runtime::Completion<std::optional<R>>>();
      ~Reply() { done->set(std::nullopt); }
    };
    auto reply = std::make_shared<Reply>();
    auto done = reply->done;
    if (!post([reply, work = std::move(work)]() mutable { reply->done->set(work()); })) {
      return R(std::unexpected(std::string("the event loop is not running")));
    }
    reply.reset();
    auto answer = done->wait_for(*core::runtime::SystemClock::instance(), kLoopWait);
    if (!answer) return R(std::unexpected(std::string("the event loop did not answer in time")));
    if (!*answer) return R(std::unexpected(std::string("the event loop ended first")));
    return std::move(**answer);
  }
  // Runs `work` on the window labelled `label`, on the loop thread.
  template <class F>
  auto with_window(const std::string& label, F work) -> decltype(work(std::declval<GtkWindowState&>())) {
    return on_loop([this, label, work = std::move(work)]() mutable -> decltype(work(std::declval<GtkWindowState&>())) {
      auto* w = find(label);
      if (!w) return std::unexpected(fmt::format("no window \"{}\"", label));
      return work(*w);
    });
  }

  // pages.cpp
  void set_up_context();
  void decide_sandbox();
  void attach_page(GtkWindowState& w);
  void evaluate_script(const std::string& label, const std::string& script);
  // windows.cpp
  void destroy_all_windows();
  // tray.cpp
  void destroy_all_trays();
  // services.cpp
  void destroy_open_boxes();
  void close_pointer_display();
};

// The logical-to-physical factor of the monitor the window is on (1 before it is realised).
int window_scale(GtkWidget* window);

}  // namespace ov::webview
