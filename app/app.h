#pragma once
// App: the one shared state of the application, built once by the setup hook
// and registered as the framework's managed state. Everything that outlives a
// single call (timers, callbacks, background loops) holds a weak reference.
//
// Objects that need the event loop, a window or another thread go into the
// set-once slots later, each by its one writer.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/sync/state.h"
#include "app/correction/observer.h"
#include "app/correction/suggestion.h"
#include "app/install/autostart.h"
#include "app/install/update_state.h"
#include "app/recording/capture.h"
#include "app/recording/capture/microphones.h"
#include "app/recording/focus.h"
#include "app/recording/inserter.h"
#include "app/services.h"
#include "app/set_once.h"
#include "app/update/config.h"
#include "app/update/feed.h"
#include "app/update/self_updater.h"
#include "ov-backend/api.h"
#include "ov-backend/config.h"
#include "ov-backend/session_store.h"
#include "ov-core/config/manager.h"
#include "ov-core/correction/learning.h"
#include "ov-core/dictionary.h"
#include "ov-core/json.h"
#include "ov-core/runtime/pool.h"
#include "ov-core/runtime/thread.h"
#include "ov-os/accessibility.h"
#include "ov-os/event_tap.h"
#include "ov-os/hotkey_registrar.h"
#include "ov-os/keyboard.h"
#include "ov-os/login_items.h"
#include "ov-platform/platform.h"
#include "ov-webview/application.h"

namespace orvane {

using Json = ov::core::json::Json;

// One event held for the main window while its page loads.
struct PendingEvent {
  std::string name;
  Json payload;
  bool operator==(const PendingEvent&) const = default;
};

// The pending main-window queue. Armed: events are held. Draining: the held
// events are being delivered; new ones still queue behind them. Flushed:
// events go straight to the page.
struct MainEventQueue {
  enum class State { Armed, Draining, Flushed };
  std::mutex mutex;
  State state = State::Armed;
  // Raised by each flush; a delivery that sees another number stops.
  uint64_t flush_generation = 0;
  std::vector<PendingEvent> held;
};

struct Microphone {
  std::string id;
  std::string name;
  bool operator==(const Microphone&) const = default;
};

class App;

// What App::create takes besides the application handle and the data
// directory: the pieces a test replaces.
struct AppEnvironment {
  std::shared_ptr<ov::core::runtime::Runtime> runtime;
  std::shared_ptr<ov::platform::Platform> platform;
  std::shared_ptr<ov::backend::SecretStore> secrets;
  // The microphones; none: the application has no audio host.
  std::shared_ptr<ov::os::AudioHost> audio_host;
  ov::backend::BackendConfig backend_config = ov::backend::default_backend_config();
  // Ends the process with a status (the quit watchdog's last resort).
  std::function<void(int)> exit_process;
  // The system's login items and product version.
  std::shared_ptr<ov::os::LoginItems> login_items;
  // The input-monitoring permission check, and the keyboard monitor's taps.
  std::shared_ptr<ov::os::EventTaps> event_taps;
  // What else the hotkey service needs of the system; without a keyboard there
  // is no hotkey service.
  std::shared_ptr<ov::os::Keyboard> keyboard;
  std::shared_ptr<ov::os::Accessibility> accessibility;
  std::shared_ptr<ov::os::HotKeyRegistrar> hot_keys;
  // Reads the environment (ORVANE_FORCE_SHOW, FLATPAK_ID, SNAP,
  // ORVANE_UPDATE_FEED_URL); none: getenv.
  std::function<const char*(const char*)> getenv;
  // Starts the threads that setup starts; none: try_spawn_thread.
  ov::core::runtime::ThreadStarter start_thread;
  // The release service and the key that verifies its packages.
  update::UpdateConfig update_config = update::default_update_config();
  // Checks, downloads and installs updates; none: the application's own.
  std::shared_ptr<update::SelfUpdater> self_updater;
  // Runs once start-up is done, after the start-up record; none: nothing.
  std::function<void(App&)> on_started;
};

// What follows the signed-in user: handled one announcement at a time.
struct AccountWatch {
  // Serialises the handling of sign-in changes.
  std::mutex mutex;
  // The last announcement handled; guarded by `mutex`.
  uint64_t seen_version = 0;
  // Set when a signed-in period reported its platform; cleared at sign-out.
  std::atomic<bool> platform_reported{false};
};

// The sign-in restore started by setup, which the start-up task waits for.
struct SignInRestore {
  std::mutex mutex;
  std::optional<ov::core::runtime::Task<ov::core::runtime::Unit>> task;  // guarded by `mutex`
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Loads the settings, the device identity and builds the service client.
  // Fails only when no HTTP client can be built at all.
  static std::expected<std::shared_ptr<App>, std::string> create(std::shared_ptr<ov::webview::Application> app_handle,
                                                                 std::filesystem::path data_dir, AppEnvironment env);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Closes the correction observer's channel, which ends its thread.
  ~App();

  // The quit operation: sets the quitting flag (logging "Quitting ({})" once),
  // installs a staged update, starts the 2 s watchdog and asks the event loop
  // to exit with status 0.
  // Callable from any thread; does not wait for the exit.
  void quit(std::string_view reason);
  // Sets the quitting flag and logs "Quitting ({})" with `reason` once; false
  // when the application was already quitting.
  bool mark_quitting(std::string_view reason);

  ov::core::runtime::Clock& clock() const { return runtime->clock(); }
  ov::backend::AuthClient& auth() const { return *backend->auth; }

  const std::shared_ptr<ov::webview::Application> app_handle;
  const std::filesystem::path data_dir;
  const std::string version;
  const std::shared_ptr<ov::core::runtime::Runtime> runtime;
  const std::shared_ptr<ov::platform::Platform> platform_object;
  const std::shared_ptr<ov::core::config::ConfigManager> settings_store;
  // The personal dictionary compiled from the stored entries (app/speech/dictionary.h).
  const std::shared_ptr<ov::core::dictionary::DictionaryCache> dictionary;
  // The service client: session, API and ticket parts share it.
  const std::shared_ptr<ov::backend::BackendClient> backend;
  const std::function<void(int)> exit_process;
  const std::function<const char*(const char*)> getenv;
  const ov::core::runtime::ThreadStarter start_thread;
  const std::shared_ptr<ov::os::LoginItems> login_items;
  const std::shared_ptr<ov::os::EventTaps> event_taps;
  const std::shared_ptr<ov::os::Keyboard> keyboard;
  const std::shared_ptr<ov::os::Accessibility> accessibility;
  const std::shared_ptr<ov::os::HotKeyRegistrar> hot_keys;
  // Registers the application to start at login; none without login items.
  const std::shared_ptr<LaunchAtLogin> launch_at_login;
  const update::UpdateConfig update_config;
  const std::shared_ptr<update::SelfUpdater> self_updater;
  const std::function<void(App&)> on_started;
  // `update_state`: the self-update between its steps (app/install/update_state.h).
  UpdateState update_state;

  std::mutex correction_mutex;
  ov::core::correction::CorrectionLearningStore correction_store;
  // The correction observer's channel, set once by setup.
  SetOnce<correction::CorrectionObserverLink> correction_observer;
  // Where correction learning shows and hides its suggestion card.
  SetOnce<correction::SuggestionIndicator> suggestion_indicator;

  std::mutex microphones_mutex;
  std::vector<Microphone> microphones;

  // The last keyboard language announced to the main window.
  std::mutex input_source_language_mutex;
  std::optional<std::string> input_source_language;

  // Puts dictated text into the target application; restore tasks share it.
  const std::shared_ptr<recording::Inserter> inserter;

  // The audio host the microphones are listed and opened on.
  const std::shared_ptr<ov::audio::AudioHostSlot> audio_hosts;
  // The capture session with its audio pipeline, made by create() (its
  // observer needs App); the recording controller takes it from here.
  std::shared_ptr<recording::CaptureSession> capture_session;
  // "ov-microphones", started by setup; ends with App.
  std::unique_ptr<recording::MicrophoneWatcher> microphone_watcher;

  SetOnce<HotkeyService> hotkey_service;
  SetOnce<RecordingController> recording_controller;
  SetOnce<IndicatorHandle> indicator_handle;
  SetOnce<TrayMenu> tray_menu;
  SetOnce<KeptRecordings> kept_recordings;
  SetOnce<PreferenceSync> preference_sync;

  // One preference download or upload at a time (app/account/sync/state.h).
  PrefsSyncState prefs_sync;

  AccountWatch account;

  MainEventQueue main_event_queue;
  // Which of the indicator window's two start conditions have been met
  // (indicator::prewarm_indicator_when).
  std::atomic<unsigned> indicator_prewarm{0};

  // The application that gets a dictation's text when none is identified.
  recording::FocusMemory focus_memory;

  std::atomic<bool> tray_ready{false};
  std::atomic<bool> tray_unavailable{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> main_window_shown_once{false};
  // Set only in a Wayland session, which this persona never runs in.
  std::atomic<bool> wayland_session{false};

  SignInRestore sign_in_restore;

 private:
  App(std::shared_ptr<ov::webview::Application> app_handle, std::filesystem::path data_dir, std::string version,
      AppEnvironment& env, std::shared_ptr<ov::core::config::ConfigManager> settings,
      std::shared_ptr<ov::backend::BackendClient> backend);
};

// The registered App, or none before setup registered it.
std::shared_ptr<App> app_state(const ov::webview::Application& handle);

// Logs that a page event was dropped because its payload has no JSON text.
void warn_unwritable_event();

inline constexpr std::string_view kRunMarkerName = "running.json";

// Unlinks the run marker file (never a directory of that name); every error
// is ignored.
void remove_run_marker(const std::filesystem::path& data_dir);

// Sleeps 2 s on `clock`, then logs E-SYS-04, removes the run marker and ends
// the process with status 0.
void quit_watchdog(ov::core::runtime::Clock& clock, const std::filesystem::path& data_dir,
                   const std::function<void(int)>& exit_process);

}  // namespace orvane
