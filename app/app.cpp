/*
 * Builds and tears down the shared App. create loads the settings and device identity, builds the
 * service client and, when none was given, an updater, then constructs App and wires up the parts
 * that need a shared App: the audio pipeline, the capture session and the retry observer, each
 * holding only a weak reference. quit marks quitting, installs a staged update, starts a detached
 * watchdog and asks the event loop to exit; the watchdog ends the process itself after 2 s.
 */
#include "app/app.h"

#include <unistd.h>

#include <cstdlib>

#include "app/speech/dictionary.h"
#include "app/install/updater.h"
#include "ov-backend/device_id.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace orvane {
namespace {
constexpr std::string_view kTarget = "orvane_lib::app";
constexpr auto kQuitWatchdogDelay = std::chrono::seconds(2);
}  // namespace

std::expected<std::shared_ptr<App>, std::string> App::create(std::shared_ptr<ov::webview::Application> app_handle,
                                                             std::filesystem::path data_dir, AppEnvironment env) {
  const std::string version = app_handle->context().version;
  auto settings = ov::core::config::load_settings(data_dir, version, env.runtime->clock_ptr());
  auto device_id = ov::backend::load_or_create_device_id(data_dir);
  auto client = ov::backend::BackendClient::create(ov::backend::BackendClient::Options{
      .config = env.backend_config,
      .app_version = version,
      .device_id = std::move(device_id),
      .data_dir = data_dir,
      .secrets = env.secrets,
      .runtime = env.runtime,
  });
  // A client failure ends creation with its message before anything else is built.
  if (!client) return std::unexpected(client.error());
  // Only a missing updater needs an HTTP client here, and failing to build one also fails
  // creation.
  if (!env.self_updater) {
    auto http = ov::backend::HttpClient::create();
    if (!http) return std::unexpected(http.error());
    env.self_updater = std::make_shared<update::ReleaseUpdater>(std::move(*http), env.update_config.ca_file, data_dir);
  }
  // Uses new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<App> app(
      new App(std::move(app_handle), std::move(data_dir), version, env, std::move(settings), std::move(*client)));
  auto pipeline = std::make_shared<ov::core::audio::AudioPipeline>(
      std::make_shared<recording::AppCaptureObserver>(recording::app_observer_links(app)),
      [settings = std::weak_ptr(app->settings_store)]() -> uint8_t {
        auto locked = settings.lock();
        return locked ? locked->pause_sensitivity() : 3;
      },
      app->runtime->clock_ptr());
  // Built after App exists because its observer links need the shared App.
  app->capture_session =
      std::make_shared<recording::CaptureSession>(std::move(pipeline), app->audio_hosts, app->runtime);
  // Compiled now, off the first dictation's path.
  prepare_dictionary(*app);
  // Retry notices go to the indicator page while App and the indicator exist.
  app->backend->set_retry_observer([weak = std::weak_ptr<App>(app)](bool retrying, uint32_t attempt, uint32_t max) {
    auto locked = weak.lock();
    if (!locked) return;
    // Nothing is shown before the indicator slot is filled.
    if (auto indicator = locked->indicator_handle.get()) indicator->emit_retry_state(retrying, attempt, max);
  });
  return app;
}

App::App(std::shared_ptr<ov::webview::Application> app_handle, std::filesystem::path data_dir, std::string version,
         AppEnvironment& env, std::shared_ptr<ov::core::config::ConfigManager> settings,
         std::shared_ptr<ov::backend::BackendClient> backend)
    : app_handle(std::move(app_handle)),
      data_dir(std::move(data_dir)),
      version(std::move(version)),
      runtime(env.runtime),
      platform_object(env.platform),
      settings_store(std::move(settings)),
      dictionary(std::make_shared<ov::core::dictionary::DictionaryCache>()),
      backend(std::move(backend)),
      exit_process(env.exit_process ? env.exit_process : [](int code) { ::_exit(code); }),
      getenv(env.getenv ? env.getenv : [](const char* name) -> const char* { return ::getenv(name); }),
      start_thread(env.start_thread ? env.start_thread
                                    : ov::core::runtime::ThreadStarter(ov::core::runtime::try_spawn_thread)),
      login_items(env.login_items),
      event_taps(env.event_taps),
      keyboard(env.keyboard),
      accessibility(env.accessibility),
      hot_keys(env.hot_keys),
      launch_at_login(env.login_items ? std::make_shared<LaunchAtLogin>(env.login_items) : nullptr),
      update_config(env.update_config),
      self_updater(env.self_updater),
      on_started(env.on_started),
      correction_store(this->data_dir / "correction-learning.json"),
      inserter(recording::Inserter::create(platform_object, settings_store, runtime)),
      audio_hosts(std::make_shared<ov::audio::AudioHostSlot>([host = env.audio_host] { return host; })) {}

App::~App() {
  if (auto observer = correction_observer.get()) observer->channel->close();
}

std::shared_ptr<App> app_state(const ov::webview::Application& handle) { return handle.try_state<App>(); }

void warn_unwritable_event() { ov::core::log::warn(kTarget, "Could not prepare a window update [E-WIN-22]"); }

bool App::mark_quitting(std::string_view reason) {
  // exchange makes the log happen once; every later caller gets false.
  if (quitting.exchange(true)) return false;
  ov::core::log::info(kTarget, "Quitting ({})", reason);
  return true;
}

// The result is ignored, so a repeated call still installs and starts another watchdog.
void App::quit(std::string_view reason) {
  (void)mark_quitting(reason);
  (void)install_staged_update(*this);
  // The watchdog keeps the clock alive: it may outlive App.
  ov::core::runtime::spawn_thread("", [clock = runtime->clock_ptr(), dir = data_dir, exit = exit_process] {
    quit_watchdog(*clock, dir, exit);
  }).detach();
  app_handle->exit(0);
}

void remove_run_marker(const std::filesystem::path& data_dir) {
  // The file only: something else by that name (a folder) is not ours to remove.
  (void)::unlink((data_dir / kRunMarkerName).c_str());
}

void quit_watchdog(ov::core::runtime::Clock& clock, const std::filesystem::path& data_dir,
                   const std::function<void(int)>& exit_process) {
  clock.sleep_for(kQuitWatchdogDelay);
  ov::core::log::warn(kTarget, "Quit took longer than 2 s; forcing exit [E-SYS-04]");
  // Removed before the forced exit, because the default exit_process is _exit, which skips normal
  // shutdown.
  remove_run_marker(data_dir);
  exit_process(0);
}

}  // namespace orvane
