/*
 * Implements the builder and the running application. build() moves the builder's plugins and
 * handlers into a new Application and attaches it to the backend as its host. When the
 * single-instance facility is registered, build() then either takes the lock or hands this launch
 * to the instance already running. run() drives the backend loop: it calls setup on the loop
 * thread, then raises Exit, drops the lock, restarts if asked and clears managed state. Backend
 * callbacks arrive through the BackendHost overrides. Each bridge message gets a shared
 * Responder::State whose destructor rejects a call left unanswered, and posted jobs hold weak
 * pointers so they do nothing once the application is gone.
 */
#include "ov-webview/application.h"

#include <algorithm>

#include "ov-core/log.h"
#include "ov-webview/bridge_message.h"

namespace ov::webview {
namespace {
constexpr std::string_view kTarget = "ov_webview::application";

// The JSON form of a backend's answer, or its failure.
template <class T, class F>
Result<Json> answer_json(Result<T> result, F&& to_json) {
  // A failure passes through unchanged; only a value is converted by `to_json`.
  if (!result) return std::unexpected(result.error());
  return to_json(*result);
}
Json bool_json(bool value) { return Json(value); }
}  // namespace

// Every enumerator has its own text; "unknown" is only reached by a value outside the enum, such
// as one cast from an integer.
std::string_view plugin_name(Plugin plugin) {
  switch (plugin) {
    case Plugin::SingleInstance:
      return "single-instance";
    case Plugin::Dialog:
      return "dialog";
    case Plugin::Notification:
      return "notification";
    case Plugin::Opener:
      return "opener";
    case Plugin::Clipboard:
      return "clipboard-manager";
    case Plugin::Updater:
      return "updater";
  }
  return "unknown";
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Tests bytes, not code points, so any non-ASCII byte fails: "café" in UTF-8 is refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// --- Responder ---------------------------------------------------------------

struct Responder::State {
  // Weak, so a pending answer never keeps the application alive; once it is gone, answers are
  // dropped silently.
  std::weak_ptr<Application> app;
  std::string window;
  std::string name;
  uint64_t id = 0;
  // Set by the first send; exchange() makes exactly one of several racing senders, on any threads,
  // deliver its answer.
  std::atomic<bool> answered{false};

  void send(const CommandAnswer& answer) {
    if (answered.exchange(true)) return;
    if (auto locked = app.lock()) locked->backend().answer(window, id, answer);
  }
  // Runs when the last Responder copy goes. After any earlier answer, send() returns at once, so
  // this rejection only reaches a call nobody answered.
  ~State() { send(std::unexpected(fmt::format("command {} returned no answer", name))); }
};

void Responder::answer(CommandAnswer answer) const { state_->send(answer); }
bool Responder::answered() const { return state_->answered.load(); }

// --- Builder -----------------------------------------------------------------

Builder::Builder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(plugin);
  return *this;
}

// Each call pushes SingleInstance again, which has_plugin() tolerates; the handler, launch and
// settings of the last call win.
Builder& Builder::single_instance(SecondInstanceHandler handler, SecondLaunch launch, SingleInstanceSettings settings) {
  plugins_.push_back(Plugin::SingleInstance);
  second_instance_ = std::move(handler);
  launch_ = std::move(launch);
  instance_settings_ = std::move(settings);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHandler handler) {
  page_load_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// Handlers are moved out of the builder, so a second build() gets an application with none of
// them.
std::expected<std::shared_ptr<Application>, std::string> Builder::build(Context context) {
  if (!backend_) return std::unexpected("no backend");
  // Copied before `context` is moved into the Application, because the default socket folder is
  // derived from it.
  const std::string identifier = context.identifier;
  // Plain new rather than make_shared, because the constructor is private and only Builder is a
  // friend.
  std::shared_ptr<Application> app(new Application(backend_, std::move(context), plugins_));
  app->second_instance_ = std::move(second_instance_);
  app->invoke_ = std::move(invoke_);
  app->page_load_ = std::move(page_load_);
  app->window_event_ = std::move(window_event_);
  app->setup_ = std::move(setup_);
  backend_->attach(app.get());

  if (app->has_plugin(Plugin::SingleInstance)) {
    SingleInstance::Options options{.dir = instance_settings_.dir.value_or(default_single_instance_dir(identifier)),
                                    .clock = instance_settings_.clock,
                                    .interrupt_fd = instance_settings_.interrupt_fd};
    SingleInstance::Role role = SingleInstance::Role::Primary;
    // Captured weakly so the hand-over callback never keeps the application alive; a launch
    // arriving after it is gone is ignored.
    std::weak_ptr<Application> weak = app;
    auto acquired = SingleInstance::acquire(
        options, launch_,
        [weak](SecondLaunch launch) {
          auto locked = weak.lock();
          if (!locked) return;
          // The second-instance handler runs on the loop thread. The weak pointer is locked again
          // there, since the application may have gone by the time the job runs.
          locked->post([weak, launch = std::move(launch)] {
            auto app = weak.lock();
            if (app && app->second_instance_) app->second_instance_(*app, launch.args, launch.cwd);
          });
        },
        &role);
    // Handing the launch over failed while another instance holds the lock, so building fails
    // instead of running a second writer.
    if (!acquired && acquired.error().kind == SingleInstance::Failure::Kind::NotHandedOver) {
      // Another instance runs on the same data: a second one beside it would
      // be two writers of every file.
      return std::unexpected(fmt::format("{} is already running and did not take this launch ({})",
                                         app->context_.product_name, acquired.error().text));
    }
    if (!acquired) {
      // No instance could be reached and the lock cannot be had: running
      // without it is better than no application at all.
      core::log::warn(kTarget, "Single-instance lock unavailable: {}", acquired.error().text);
    } else if (role == SingleInstance::Role::Secondary) {
      // This launch went to the running instance: `instance_` stays empty and run() returns 0
      // without starting a loop.
      app->secondary_ = true;
    } else {
      app->instance_ = std::move(*acquired);
    }
  }
  return app;
}

// --- Application -------------------------------------------------------------

Application::Application(std::shared_ptr<Backend> backend, Context context, std::vector<Plugin> plugins)
    : backend_(std::move(backend)), context_(std::move(context)), plugins_(std::move(plugins)) {}

Application::~Application() {
  // The lock is released first, then the backend is detached so it no longer calls into this host.
  instance_.reset();
  backend_->attach(nullptr);
}

bool Application::has_plugin(Plugin plugin) const {
  return std::find(plugins_.begin(), plugins_.end(), plugin) != plugins_.end();
}

int Application::run(RunEventHandler handler) {
  // A secondary application never starts the loop, so its setup hook and run handler are never
  // called.
  if (secondary_) return 0;
  run_event_ = std::move(handler);
  bool setup_failed = false;
  backend_->run_loop([&] {
    if (!setup_) return;
    // A failing setup stops the loop with code 1 and skips the Exit event below. Code 1 is kept
    // even if a finish_loop() ran earlier.
    if (auto ok = setup_(*this); !ok) {
      core::log::error(kTarget, "Setup failed: {}", ok.error());
      setup_failed = true;
      exit_code_ = 1;
      backend_->stop_loop();
    }
  });
  loop_ended_ = true;
  if (!setup_failed) {
    auto event = RunEvent::exit();
    raise(event);
  }
  // Single-instance first: a new launch may start as soon as this one ends.
  instance_.reset();
  // Runs after the lock is released, so the restarted process can become the primary instance.
  if (exit_code_ == kRestartExitCode) backend_->restart_process();
  {
    std::lock_guard lock(state_mutex_);
    // Managed state is freed only after the loop, under the lock, because try_state() may be
    // called from other threads.
    states_.clear();
  }
  return exit_code_;
}

bool Application::post(std::function<void()> job) { return backend_->post(std::move(job)); }

void Application::raise(RunEvent& event) {
  if (run_event_) run_event_(*this, event);
}

void Application::finish_loop(int code) {
  // Only the first finish counts: exit(3) followed by exit(5) ends with code 3.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  backend_->stop_loop();
}

void Application::exit(int code) {
  // weak_from_this works because build() always owns the application through a shared_ptr.
  std::weak_ptr<Application> weak = weak_from_this();
  bool posted = post([weak, code] {
    auto app = weak.lock();
    if (!app) return;
    auto event = RunEvent::exit_requested(code);
    app->raise(event);
    // A run handler that prevents the ExitRequested event keeps the loop running and discards
    // `code`.
    if (!event.prevented()) app->finish_loop(code);
  });
  if (!posted) core::log::error(kTarget, "Could not deliver an exit request: the event loop has ended");
}

void Application::restart() { exit(kRestartExitCode); }

Result<> Application::create_window(const WindowOptions& options, NavigationFilter filter) {
  {
    std::lock_guard lock(filters_mutex_);
    // The filter is stored or erased before the window is created, even if creation then fails. An
    // empty filter removes one left under the same label.
    if (filter)
      filters_[options.label] = std::move(filter);
    else
      filters_.erase(options.label);
  }
  return backend_->create_window(options);
}

Result<> Application::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  // The name is checked first, so a bad name is an error even when the window does not exist.
  if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name \"{}\"", event));
  if (!backend_->window_exists(label)) return {};
  return backend_->emit(label, event, core::json::compact(payload));
}

Result<> Application::create_tray(const TrayIconOptions& options, TrayMenuHandler on_menu, TrayIconHandler on_icon) {
  tray_menu_ = std::move(on_menu);
  tray_icon_ = std::move(on_icon);
  return backend_->create_tray(options);
}

bool Application::show_message_box(MessageBox box, std::function<void(bool)> on_answer) {
  // The box is shown from the loop thread; the result is post()'s, false once the loop has ended.
  return post([this, box = std::move(box), on_answer = std::move(on_answer)]() mutable {
    backend_->show_message_box(box, std::move(on_answer));
  });
}

AssetResponse Application::serve_asset(std::string_view url) const {
  return webview::serve_asset(context_.assets, url, context_.csp, backend_->page_origins());
}

bool Application::is_own_page(std::string_view url) const { return webview::is_own_page(url, backend_->page_origins()); }

std::string not_allowed_by_acl_text(std::string_view call_name) {
  return fmt::format("Command {} not allowed by ACL", call_name);
}

void Application::call_builtin(CommandCall call, Responder responder) {
  // The grant is checked before anything else, so even the identity queries need one.
  if (!context_.acl.allows(call.window, call.name)) {
    responder.reject(not_allowed_by_acl_text(call.name));
    return;
  }
  // The identity queries answer from the context at once.
  if (call.name == "core:app|version") return responder.resolve(context_.version);
  if (call.name == "core:app|name") return responder.resolve(context_.product_name);
  if (call.name == "core:app|identifier") return responder.resolve(context_.identifier);
  // The calling window's own state, read on the loop thread.
  using Query = std::function<Result<Json>(Backend&, const std::string&)>;
  // Built once; std::less<> allows lookups without building a key string.
  static const std::map<std::string, Query, std::less<>> kWindowQueries = {
      {"core:window|is_visible",
       [](Backend& b, const std::string& l) { return answer_json(b.is_visible(l), bool_json); }},
      {"core:window|is_minimized",
       [](Backend& b, const std::string& l) { return answer_json(b.is_minimized(l), bool_json); }},
      {"core:window|is_maximized",
       [](Backend& b, const std::string& l) { return answer_json(b.is_maximized(l), bool_json); }},
      {"core:window|outer_position",
       [](Backend& b, const std::string& l) {
         return answer_json(b.outer_position(l), [](PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; });
       }},
      {"core:window|outer_size",
       [](Backend& b, const std::string& l) {
         return answer_json(b.outer_size(l), [](PhysicalSize s) {
           return Json{{"width", s.width}, {"height", s.height}};
         });
       }},
      {"core:window|theme",
       [](Backend& b, const std::string& l) {
         // Any theme other than Dark is reported as "light".
         return answer_json(b.theme(l), [](Theme t) { return Json(t == Theme::Dark ? "dark" : "light"); });
       }},
  };
  auto query = kWindowQueries.find(call.name);
  if (query == kWindowQueries.end()) {
    // Granted, but not something this framework offers.
    responder.reject(fmt::format("Command {} not found", call.name));
    return;
  }
  // The query and window are copied into the job, and the responder copy shares the call's state.
  // If the loop drops the job unrun, destroying that copy rejects the call with "returned no
  // answer".
  const bool posted = post([weak = weak_from_this(), query = query->second, window = call.window, responder] {
    auto app = weak.lock();
    if (!app) return;
    auto value = query(*app->backend_, window);
    if (value) {
      responder.resolve(std::move(*value));
    } else {
      responder.reject(value.error());
    }
  });
  // A job the loop no longer runs is destroyed; its responder answers then.
  (void)posted;
}

// --- BackendHost ---------------------------------------------------------------

void Application::on_page_load(const std::string& label, PageLoad event, const std::string&) {
  if (page_load_) page_load_(*this, label, event);
}

void Application::on_window_event(const std::string& label, WindowEvent& event) {
  if (window_event_) window_event_(*this, label, event);
}

bool Application::allow_navigation(const std::string& label, const std::string& url) {
  NavigationFilter filter;
  {
    std::lock_guard lock(filters_mutex_);
    auto it = filters_.find(label);
    if (it != filters_.end()) filter = it->second;
  }
  // Without a filter every address passes the first check, but the own-page check below always
  // applies.
  const bool allowed = filter ? filter(url) : true;
  if (allowed && is_own_page(url)) return true;
  // The address is not logged: it may carry what a user typed or was sent.
  if (allowed) core::log::warn(kTarget, "Refused a navigation of window {} to a page that is not the application's", label);
  return false;
}

void Application::on_message(const std::string& label, const std::string& text) {
  auto decoded = decode_bridge_message(text);
  // An unreadable message may still carry its id in the error; with no id either way, nothing can
  // be answered.
  const std::optional<uint64_t> id = decoded ? std::optional(decoded->id) : decoded.error().id;
  if (!id) {
    // Without an id there is nobody to answer.
    core::log::warn(kTarget, "Dropped a bridge message without a call id from window {}", label);
    return;
  }
  // The state is built before the decoding check, so an unreadable message that has an id still
  // gets a rejection.
  auto state = std::make_shared<Responder::State>();
  state->app = weak_from_this();
  state->window = label;
  state->id = *id;
  if (!decoded) {
    Responder(std::move(state)).reject(std::move(decoded.error().reason));
    return;
  }
  // The name is set only after decoding succeeds; the destructor's text uses it.
  state->name = decoded->cmd;
  Responder responder(state);
  CommandCall call{.window = label, .name = std::move(decoded->cmd), .args = std::move(decoded->args)};
  // Built-in names always go to call_builtin, whether or not an invoke handler is set.
  if (is_builtin_operation(call.name)) {
    call_builtin(std::move(call), std::move(responder));
    return;
  }
  if (!invoke_) {
    responder.reject(fmt::format("command {} not found", call.name));
    return;
  }
  invoke_(*this, std::move(call), std::move(responder));
}

AssetResponse Application::on_asset_request(const std::string& url) { return serve_asset(url); }

void Application::on_tray_menu(const std::string& item_id) {
  if (tray_menu_) tray_menu_(*this, item_id);
}

void Application::on_tray_icon(const TrayIconEvent& event) {
  if (tray_icon_) tray_icon_(*this, event);
}

void Application::on_reopen() {
  auto event = RunEvent::reopen();
  raise(event);
}

// Returns whether the run handler prevented the exit; otherwise the loop is finished with code 0.
bool Application::on_loop_exit_request() {
  auto event = RunEvent::exit_requested(std::nullopt);
  raise(event);
  if (event.prevented()) return true;
  finish_loop(0);
  return false;
}

}  // namespace ov::webview
