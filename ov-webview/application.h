#pragma once
// The web-view framework as the application uses it: a builder that registers
// facilities in order and the handlers of the application, and the running
// application with its main-thread loop, run events, managed state, windows,
// the command bridge, events to one window, tray, dialogs, notifications,
// opening, clipboard, the single-instance lock and the asset protocol.
//
// The bridge's transport is one message handler per window: a page posts
// {"id": <n>, "cmd": <name>, "args": {...}} and gets exactly one answer for
// each id, a JSON value, raw bytes or a rejection text. A command nobody
// handles, a handler that drops its responder, and a message that cannot be
// read but still shows its id are answered with a rejection: a page's call
// never stays pending.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "ov-webview/assets.h"
#include "ov-webview/backend.h"
#include "ov-webview/permissions.h"
#include "ov-webview/single_instance.h"
#include "ov-webview/types.h"

namespace ov::webview {

class Application;

enum class Plugin { SingleInstance, Dialog, Notification, Opener, Clipboard, Updater };
std::string_view plugin_name(Plugin plugin);

// The compiled description of the application that the framework starts with.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  // Completed and sent with every HTML page the asset protocol serves; empty:
  // the application has no policy.
  std::string csp;
  // Plugin name → settings, in insertion order.
  Json plugins = Json::object();
  EmbeddedAssets assets;
  // The built-in operations each window may call; none without a grant.
  Acl acl;
};

// The text that refuses a page's call its window may not make.
std::string not_allowed_by_acl_text(std::string_view call_name);

// Answers one command call. Copies share the call; the first answer counts and
// later ones are ignored. When the last copy goes away unanswered, the call is
// rejected with "command <name> returned no answer".
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(Json value) const { answer(CommandValue(std::move(value))); }
  void resolve_bytes(Bytes bytes) const { answer(CommandValue(std::move(bytes))); }
  void reject(std::string text) const { answer(std::unexpected(std::move(text))); }
  void answer(CommandAnswer answer) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

using CommandHandler = std::function<void(Application&, CommandCall, Responder)>;
using PageLoadHandler = std::function<void(Application&, const std::string& label, PageLoad event)>;
using WindowEventHandler = std::function<void(Application&, const std::string& label, WindowEvent& event)>;
using NavigationFilter = std::function<bool(const std::string& url)>;
using SetupHook = std::function<std::expected<void, std::string>(Application&)>;
using RunEventHandler = std::function<void(Application&, RunEvent& event)>;
using SecondInstanceHandler =
    std::function<void(Application&, const std::vector<std::string>& args, const std::string& cwd)>;
using TrayMenuHandler = std::function<void(Application&, const std::string& item_id)>;
using TrayIconHandler = std::function<void(Application&, const TrayIconEvent& event)>;

// How the single-instance facility runs; every member has a default.
struct SingleInstanceSettings {
  // The socket's folder; none: default_single_instance_dir.
  std::optional<std::filesystem::path> dir;
  // Times the hand-overs; none: the system clock.
  std::shared_ptr<core::runtime::Clock> clock;
  // Readable when this launch should stop waiting for its hand-over; -1: none.
  int interrupt_fd = -1;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);

  // Facilities, kept in registration order.
  Builder& plugin(Plugin plugin);
  // Registers the single-instance facility with its callback. `launch` is
  // this process's own launch, handed over when another instance runs.
  Builder& single_instance(SecondInstanceHandler handler, SecondLaunch launch, SingleInstanceSettings settings = {});
  Builder& invoke_handler(CommandHandler handler);
  Builder& on_page_load(PageLoadHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);

  // Builds the application. When another instance already runs, the launch
  // has been handed to it and the result is a secondary application whose
  // run() returns 0 at once; when that instance did not take the launch, the
  // build fails: two instances must never run side by side.
  std::expected<std::shared_ptr<Application>, std::string> build(Context context);

 private:
  std::shared_ptr<Backend> backend_;
  std::vector<Plugin> plugins_;
  SecondInstanceHandler second_instance_;
  SecondLaunch launch_;
  SingleInstanceSettings instance_settings_;
  CommandHandler invoke_;
  PageLoadHandler page_load_;
  WindowEventHandler window_event_;
  SetupHook setup_;
};

class Application final : public std::enable_shared_from_this<Application>, private BackendHost {
 public:
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const Context& context() const { return context_; }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  bool has_plugin(Plugin plugin) const;
  bool is_secondary() const { return secondary_; }
  Backend& backend() const { return *backend_; }

  // --- loop
  // Calls the setup hook on the loop thread, then runs the loop until an exit
  // request passes; raises Exit and returns the exit code (1 when setup
  // failed). A secondary application returns 0 at once.
  int run(RunEventHandler handler);
  // Runs `job` on the loop thread later; false once the loop has ended.
  bool post(std::function<void()> job);
  bool on_main_thread() const { return backend_->on_loop_thread(); }
  bool loop_ended() const { return loop_ended_.load(); }
  // Asks the loop to exit with `code`: raises ExitRequested with the code on
  // the loop thread. Callable from any thread; returns at once.
  void exit(int code);
  // Exits with the restart code and starts the executable again.
  void restart();

  // --- managed state: one value per type; the first registration stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // --- windows: created through the framework so that the navigation filter
  // is known; everything else goes to backend() by label. Whatever the
  // filter, a window only ever loads the application's own pages: the filter
  // may refuse more, and may act on an address it refuses (open it in the
  // browser), but a yes to any other address is overruled.
  Result<> create_window(const WindowOptions& options, NavigationFilter filter = {});
  // Whether `url` is one of the application's own pages as this backend
  // serves them; the navigation of every window and each filter ask this.
  bool is_own_page(std::string_view url) const;

  // --- events: hands `payload` to the listeners of `event` in the window
  // `label`. Nothing happens, successfully, when no such window exists.
  Result<> emit_to(const std::string& label, const std::string& event, const Json& payload);

  // --- tray
  Result<> create_tray(const TrayIconOptions& options, TrayMenuHandler on_menu, TrayIconHandler on_icon);

  // --- dialogs: shows the box on the loop thread; `on_answer` receives
  // whether the default button was chosen. False when the loop has ended (the
  // callback is destroyed uncalled, as it is when the loop ends first).
  bool show_message_box(MessageBox box, std::function<void(bool)> on_answer);

  // --- the asset protocol: the one call through which a backend answers a
  // request of the application's own scheme.
  AssetResponse serve_asset(std::string_view url) const;

 private:
  friend class Builder;
  Application(std::shared_ptr<Backend> backend, Context context, std::vector<Plugin> plugins);

  // BackendHost
  void on_page_load(const std::string& label, PageLoad event, const std::string& url) override;
  void on_window_event(const std::string& label, WindowEvent& event) override;
  bool allow_navigation(const std::string& label, const std::string& url) override;
  void on_message(const std::string& label, const std::string& text) override;
  AssetResponse on_asset_request(const std::string& url) override;
  void on_tray_menu(const std::string& item_id) override;
  void on_tray_icon(const TrayIconEvent& event) override;
  void on_reopen() override;
  bool on_loop_exit_request() override;

  void raise(RunEvent& event);
  // A page's call of a built-in operation, its window's grant checked.
  void call_builtin(CommandCall call, Responder responder);
  void finish_loop(int code);

  std::shared_ptr<Backend> backend_;
  Context context_;
  std::vector<Plugin> plugins_;
  bool secondary_ = false;
  std::unique_ptr<SingleInstance> instance_;
  SecondInstanceHandler second_instance_;
  CommandHandler invoke_;
  PageLoadHandler page_load_;
  WindowEventHandler window_event_;
  SetupHook setup_;
  RunEventHandler run_event_;
  TrayMenuHandler tray_menu_;
  TrayIconHandler tray_icon_;

  std::mutex filters_mutex_;
  std::map<std::string, NavigationFilter> filters_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::atomic<bool> loop_ended_{false};
  int exit_code_ = 0;
  bool exiting_ = false;
};

// A valid event name: not empty; ASCII letters, digits, "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace ov::webview
