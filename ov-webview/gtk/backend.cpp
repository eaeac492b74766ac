// The GTK backend's life: GTK start-up, the main loop with its posted jobs,
// the end of the run, and what a driver reads.
#include "ov-webview/gtk/backend.h"

#include <EGL/egl.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>

#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-webview/gtk/state.h"

namespace ov::webview {
namespace {

constexpr std::string_view kTarget = "ov_webview::gtk::backend";

// Sets an environment variable until the scope ends, then puts back what was there.
class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, const char* value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    ::setenv(name, value, 1);
  }
  ~EnvironmentOverride() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// GTK starts once per process; its answer stays. `without_gl`: this process
// never loads a GL driver. Without a GPU that driver is a software rasteriser
// whose compiler library alone keeps about 35 MB resident here, and this
// process draws nothing with it: the pages are drawn in their engine process
// and arrive as shared-memory pictures. GTK reads its GL switch at start-up and
// the EGL loader its list of drivers at the first EGL call; both are made
// here, and the environment is put back before any engine process starts,
// since that one draws with GL. Called while the process has no other thread
// that reads the environment.
bool start_gtk(bool without_gl) {
  static std::once_flag once;
  static bool opened = false;
  std::call_once(once, [without_gl] {
    // The pointer, input shapes and window hints are X11's; under Wayland the
    // windows go through its X11 server.
    gdk_set_allowed_backends("x11");
    if (!without_gl) {
      opened = gtk_init_check(nullptr, nullptr);
      return;
    }
    EnvironmentOverride gtk_gl("GDK_GL", "disable");
    EnvironmentOverride egl_drivers("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
    (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    opened = gtk_init_check(nullptr, nullptr);
  });
  return opened;
}

// Why this display cannot draw pages with a GPU; none when it can: a graphics
// device's render node, and an X server that shares buffers with it (DRI3).
// Without them the engine's GPU path is a GL rasteriser in software, slower
// than the engine's own drawing and about 120 MB more in each page process.
std::optional<std::string> no_gpu_for_pages() {
  bool render_node = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) render_node = true;
  }
  if (!render_node) return std::string("no graphics device");
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  bool dri3 = false;
  if (!xcb_connection_has_error(connection)) {
    constexpr std::string_view kDri3 = "DRI3";
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
        connection, xcb_query_extension(connection, kDri3.size(), kDri3.data()), nullptr);
    dri3 = reply && reply->present;
    free(reply);
  }
  xcb_disconnect(connection);
  if (!dri3) return std::string("the display shares no buffers with the graphics device");
  return std::nullopt;
}

gboolean run_dispatch(gpointer data) {
  static_cast<GtkBackend::State*>(data)->dispatch_jobs();
  return G_SOURCE_REMOVE;
}

}  // namespace

// --- jobs ------------------------------------------------------------------------

bool GtkBackend::State::post(std::function<void()> job) {
  std::lock_guard lock(mutex);
  if (ended) return false;
  jobs.push_back(std::move(job));
  if (!dispatch) {
    // Default priority, as input and redraws: a posted job is not background work.
    dispatch = g_idle_source_new();
    g_source_set_priority(dispatch, G_PRIORITY_DEFAULT);
    g_source_set_callback(dispatch, run_dispatch, this, nullptr);
    g_source_attach(dispatch, nullptr);
  }
  return true;
}

void GtkBackend::State::dispatch_jobs() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex);
    if (dispatch) {
      g_source_unref(dispatch);
      dispatch = nullptr;
    }
    batch.swap(jobs);
  }
  while (!batch.empty()) {
    auto job = std::move(batch.front());
    batch.pop_front();
    {
      std::lock_guard lock(mutex);
      // A job may end the loop: the rest stays unrun, as jobs posted after it.
      if (stop) {
        batch.push_front(std::move(job));
        for (auto& rest : batch) jobs.push_back(std::move(rest));
        return;
      }
    }
    job();
  }
}

// --- creation -----------------------------------------------------------------------

std::expected<std::shared_ptr<GtkBackend>, std::string> GtkBackend::create(Options options) {
  // Decided before GTK starts: without a GPU, GTK starts without GL.
  std::optional<std::string> no_gpu;
  if (!options.software_rendering) no_gpu = no_gpu_for_pages();
  if (no_gpu) options.software_rendering = true;
  if (!start_gtk(options.software_rendering)) return std::unexpected(std::string("no display to open windows on"));
  if (no_gpu) core::log::info(kTarget, "The pages are drawn without the GPU: {}", *no_gpu);
  auto state = std::make_unique<State>(std::move(options));
  state->gtk_thread = std::this_thread::get_id();
  state->set_up_context();
  std::shared_ptr<GtkBackend> backend(new GtkBackend(std::move(state)));
  backend->state_->self = backend.get();
  return backend;
}

GtkBackend::GtkBackend(std::unique_ptr<State> state) : state_(std::move(state)) {}

GtkBackend::~GtkBackend() {
  auto& s = *state_;
  bool ended;
  {
    std::lock_guard lock(s.mutex);
    ended = s.ended;
    s.ended = true;
    if (s.dispatch) {
      g_source_destroy(s.dispatch);
      g_source_unref(s.dispatch);
      s.dispatch = nullptr;
    }
  }
  // A backend whose loop never ran is taken down here, on its own thread.
  if (!ended && s.on_loop_thread()) {
    s.destroy_open_boxes();
    s.destroy_all_windows();
    s.destroy_all_trays();
    if (s.context) g_object_unref(s.context);
    s.context = nullptr;
  }
  if (s.sandbox_probe.joinable()) s.sandbox_probe.join();
  {
    std::lock_guard lock(s.notifier->mutex);
    s.notifier->stop = true;
    s.notifier->queue.clear();
  }
  s.notifier->wake.notify_all();
  if (s.bridge_script) webkit_user_script_unref(s.bridge_script);
  s.close_pointer_display();
  if (!s.icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.icon_dir, ec);
  }
}

void GtkBackend::attach(BackendHost* host) {
  std::lock_guard lock(state_->mutex);
  state_->host = host;
}

// --- loop --------------------------------------------------------------------------

void GtkBackend::run_loop(std::function<void()> on_ready) {
  auto& s = *state_;
  if (!s.on_loop_thread()) {
    core::log::error(kTarget, "The event loop must run on the thread that started GTK");
    return;
  }
  s.loop = g_main_loop_new(nullptr, FALSE);
  on_ready();
  bool run;
  {
    std::lock_guard lock(s.mutex);
    run = !s.stop;
    s.running = run;
  }
  if (run) g_main_loop_run(s.loop);

  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s.mutex);
    s.ended = true;
    s.running = false;
    dropped.swap(s.jobs);
    if (s.dispatch) {
      g_source_destroy(s.dispatch);
      g_source_unref(s.dispatch);
      s.dispatch = nullptr;
    }
  }
  // Destroyed outside the lock: their destructors may call back.
  dropped.clear();
  s.destroy_open_boxes();
  s.destroy_all_windows();
  s.destroy_all_trays();
  // The engine writes the pages' storage out as its session closes.
  if (s.context) g_object_unref(s.context);
  s.context = nullptr;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
}

bool GtkBackend::post(std::function<void()> job) { return state_->post(std::move(job)); }

void GtkBackend::stop_loop() {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  s.stop = true;
  if (s.running && s.loop) g_main_loop_quit(s.loop);
}

bool GtkBackend::on_loop_thread() const { return state_->on_loop_thread(); }

bool GtkBackend::software_rendering() const { return state_->options.software_rendering; }

void GtkBackend::restart_process() {
  if (!state_->options.restart) {
    core::log::error(kTarget, "Could not restart: this run has no way to start again");
    return;
  }
  state_->options.restart();
}

// --- what a driver reads -----------------------------------------------------------

std::vector<BackendCall> GtkBackend::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<DeliveredEvent> GtkBackend::events(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->events.find(label);
  return it == state_->events.end() ? std::vector<DeliveredEvent>{} : it->second;
}

std::vector<Notification> GtkBackend::notifications() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifications;
}

std::vector<std::string> GtkBackend::policy_violations(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->violations.find(label);
  return it == state_->violations.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace ov::webview
