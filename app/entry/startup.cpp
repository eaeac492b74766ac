/*
 * Builds the application at launch. setup resolves the home and private data folders and opens the
 * diagnostics log. It writes a run marker that exposes an unclean previous exit, creates the App
 * with its recording, microphone, indicator and preference services, and spawns the sign-in
 * restore and startup_task. startup_task runs on the task runtime: it recovers interrupted
 * installs and may offer the move to Applications, posts the main-thread services, and waits for
 * both their tray answer and the sign-in restore. Only then does it log the start-up record and
 * decide whether to show the main window. The restore task is shared through app->sign_in_restore
 * under its mutex.
 */
#include "app/entry/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/account/account.h"
#include "app/install/cleanup.h"
#include "app/install/packaging.h"
#include "app/speech/dictionary.h"
#include "app/hotkeys/hotkeys.h"
#include "app/indicator/setup.h"
#include "app/speech/keyboard.h"
#include "app/entry/lib.h"
#include "app/ui/main_window.h"
#include "app/recording/controller.h"
#include "app/entry/startup/mac_startup.h"
#include "app/account/sync/prefs_sync.h"
#include "app/ui/tray.h"
#include "app/install/updater.h"
#include "app/ui/window.h"
#include "ov-backend/auth.h"
#include "ov-core/config/sync.h"
#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace orvane {
namespace {

constexpr std::string_view kTarget = "orvane_lib::startup";
// How long after startup_task reaches the load watch a main page still not ready is reported.
constexpr auto kLoadWatch = std::chrono::seconds(10);
// Delay before the indicator's window is prewarmed, counted from when the main-thread services
// ran.
constexpr auto kIndicatorPrewarm = std::chrono::seconds(1);

// A marker is under a hundred bytes; anything much larger is not one, and is
// not read whole.
constexpr size_t kRunMarkerReadLimit = 64 * 1024;

}  // namespace

// For example, a home of "<home>" gives "<home>/Library/Application Support/orvane"; every other
// path in setup hangs off this one.
std::filesystem::path app_data_dir(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "orvane";
}

// The started time is RFC 3339 with milliseconds; compact output keeps the marker on one line.
std::string run_marker_text(std::string_view version, ov::core::runtime::WallTime started, int64_t pid) {
  Json marker = Json::object();
  marker["version"] = version;
  marker["started"] = ov::core::config::format_rfc3339_ms(started);
  marker["pid"] = pid;
  return ov::core::json::compact(marker);
}

void check_and_write_run_marker(const std::filesystem::path& data_dir, std::string_view version,
                                ov::core::runtime::WallTime now) {
  const auto path = data_dir / kRunMarkerName;
  std::optional<Json> previous;
  std::error_code ec;
  // Anything at the name counts as a marker left behind, a link included.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // An unreadable file, one over the read limit, or text that is not a JSON object leaves
    // previous as an empty object rather than none, so the warning still fires.
    auto text = ov::core::read_data_file(path, kRunMarkerReadLimit);
    auto parsed = text ? ov::core::json::parse(*text) : std::nullopt;
    previous = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  }
  // Rewritten at every start, so it needs no crash safety.
  (void)ov::core::write_data_file(path, run_marker_text(version, now, ::getpid()));
  // No marker at the name: nothing is logged.
  if (!previous) return;
  Json reduced = Json::object();
  // Only these three keys survive, in the items' order; {"pid":41,"extra":1,"version":"1.2"} logs
  // as {"pid":41,"version":"1.2"}.
  for (const auto& [key, value] : previous->items()) {
    if (key == "pid" || key == "version" || key == "started") reduced[key] = value;
  }
  // An empty reduced object (an unreadable marker) gives the warning with no suffix.
  ov::core::log::warn(kTarget, "The previous run ended without a clean exit [E-START-08]{}",
                      reduced.empty() ? std::string() : " " + ov::core::json::compact(reduced));
}

// Order matters: the data folder exists before the log opens inside it, and the log is attached
// before the marker check so its warning reaches the file. Any failure returned here ends start-up
// with that text.
std::expected<void, std::string> setup(ov::webview::Application& handle, SetupEnvironment env) {
  // An explicit home in env wins over home_dir(); an empty result stops setup before any folder is
  // made.
  const std::filesystem::path home = env.home ? *env.home : ov::core::home_dir();
  if (home.empty()) return std::unexpected("no home folder");
  const auto data_dir = app_data_dir(home);
  if (auto made = ov::core::create_private_dir(data_dir); !made) {
    return std::unexpected(fmt::format("cannot use {}: {}", data_dir.string(), made.error().message()));
  }

  // A log that cannot be opened is not fatal: the reason goes to stderr and setup continues.
  // Without env.logger the opened file is not attached.
  if (auto file = logging::open_log_file(data_dir / "diagnostics.log", logging::kLogFileLimit)) {
    if (env.logger) env.logger->set_log_file(*file);
  } else {
    std::fprintf(stderr, "Could not open the diagnostics log: %s\n", file.error().message().c_str());
  }

  const std::string version = handle.context().version;
  check_and_write_run_marker(data_dir, version, env.app.runtime->clock().wall_now());

  // A false return, the clean-up thread not starting, ends setup.
  if (!start_previous_version_cleanup(data_dir, home, env.app.start_thread)) {
    return std::unexpected(std::string("spawn the clean-up of the previous version"));
  }

  auto created = App::create(handle.shared_from_this(), data_dir, env.app);
  if (!created) return std::unexpected(created.error());
  // manage stores the App in the handle, which is how app_state(handle) finds it on the next line.
  handle.manage(*created);
  auto app = app_state(handle);

  auto links = recording::app_controller_links(app);
  // The recording reaches the main window through its links, never its code.
  links.show_main_window = [weak = std::weak_ptr<App>(app)](std::string_view reason) {
    if (auto locked = weak.lock()) show_main_window(*locked, reason);
  };
  // A controller supplied in env is used as is, and the links built here then go unused.
  app->recording_controller.set(env.recording_controller
                                    ? env.recording_controller
                                    : recording::RecordingController::create(app, std::move(links)));
  // The controller holds the kept recording the tray and the account offer.
  if (auto kept = std::dynamic_pointer_cast<KeptRecordings>(app->recording_controller.get())) {
    (void)app->kept_recordings.set(kept);
  }
  auto watcher = recording::MicrophoneWatcher::start(app);
  // A watcher that cannot start fails setup; an indicator error on the next line is returned
  // unchanged.
  if (!watcher) return std::unexpected(std::string("spawn the microphone watcher"));
  app->microphone_watcher = std::move(*watcher);
  if (auto started = indicator::start_indicator(*app); !started) return started;
  start_dictionary_suggestions(app);

  install_preference_sync(app);
  start_keyboard_layout_watcher(app);
  refresh_keyboard_language(*app);

  {
    std::lock_guard lock(app->sign_in_restore.mutex);
    // The task is stored under the mutex so a reader of sign_in_restore never sees it half set.
    // The closure holds auth, not App, so the restore finishes even after App ends; the account
    // watcher starts only if App is still alive.
    app->sign_in_restore.task = app->runtime->spawn([weak = std::weak_ptr<App>(app), auth = app->backend->auth] {
      ov::backend::restore_session_at_startup(auth);
      if (auto a = weak.lock()) start_account_watcher(a);
    });
  }

  apply_app_appearance(*app);

  ov::core::runtime::Task<ov::core::runtime::Unit> restore;
  {
    std::lock_guard lock(app->sign_in_restore.mutex);
    // The handle is copied out under the same mutex and passed on. startup_task's closure holds
    // App strongly, unlike the weak captures above.
    restore = *app->sign_in_restore.task;
  }
  (void)app->runtime->spawn([app, restore] { startup_task(app, restore); });
  return {};
}

TrayAnswer::~TrayAnswer() {
  // Never answered (the job was dropped unrun): the tray counts as available.
  if (value_) value_->set(false);
}

// The tray answer is sent before the hotkey service starts, so the waiting startup_task is not
// held up by hotkey registration. A failed window is only logged; a failed tray is kept in
// tray_unavailable.
void init_main_thread_services(App& app, TrayAnswer answer) {
  if (auto built = build_main_window(app); !built) {
    ov::core::log::error(kTarget, "Main window could not be created at startup [E-START-01]");
  }
  if (auto tray = create_tray_icon(app, {.follow_keyboard_language = refresh_keyboard_language}); !tray) {
    app.tray_unavailable.store(true);
  }
  answer.send(app.tray_unavailable.load());

  start_hotkey_service(app);

  // The indicator's window is created a second later, off the start-up path,
  // and not before the main page has settled (indicator::prewarm_indicator_when).
  // A timer rather than a sleeping thread: nothing is held meanwhile.
  (void)app.runtime->schedule_after(kIndicatorPrewarm,
                                    [weak = app.weak_from_this()] { indicator::prewarm_indicator(weak); });
}

void watch_main_window_load(const std::shared_ptr<App>& app) {
  (void)app->runtime->schedule_after(kLoadWatch, [weak = std::weak_ptr<App>(app)] {
    // An App that has ended by the time the timer fires is skipped.
    auto locked = weak.lock();
    if (!locked) return;
    bool armed;
    {
      std::lock_guard lock(locked->main_event_queue.mutex);
      // Armed means the page's load started and has not reported ready; the state is read under
      // the queue's mutex.
      armed = locked->main_event_queue.state == MainEventQueue::State::Armed;
    }
    if (armed) ov::core::log::warn(kTarget, "Main window did not finish loading within {} s [E-WIN-24]", 10);
    // A main page that never reports ready keeps the indicator waiting no longer.
    indicator::prewarm_indicator_when(*locked, indicator::PrewarmCondition::MainPageSettled);
  });
}

Json startup_record(App& app, bool tray_unavailable) {
  auto& settings = *app.settings_store;
  const bool standalone = packaging_kind(app.getenv) == PackagingKind::Standalone;
  std::error_code ec;
  const bool fallback_file = std::filesystem::exists(app.data_dir / "supabase-session-v1.json", ec);
  // keyring is reported only when the keychain is in use and no fallback session file exists
  // beside it.
  const bool keyring = app.backend->auth->store->keychain_in_use() && !fallback_file;

  static constexpr std::string_view kMicrophone[] = {"not-determined", "restricted", "denied", "granted"};
  const int status = app.platform_object->microphone_authorization_status();
  const bool input_monitoring =
      app.event_taps && app.event_taps->check_listen_access() == ov::os::ListenAccess::Granted;
  Json permissions = Json::object();
  // A status outside 0 to 3 reports "not-determined"; for example, 5 maps to index 0.
  permissions["microphone"] = kMicrophone[status >= 0 && status <= 3 ? status : 0];
  permissions["accessibility"] =
      app.platform_object->accessibility_trusted(ov::platform::AccessibilityPrompt::No) ? "granted" : "denied";
  permissions["inputMonitoring"] = input_monitoring ? "granted" : "denied";

  Json record = Json::object();
  record["channel"] = settings.release_channel() ? "stable" : "beta";
  record["os"] = "macos";
  record["osVersion"] = app.login_items ? product_version_text(*app.login_items) : std::string();
  record["arch"] = "arm64";
  record["launch"] = "manual";
  record["signedIn"] = ov::backend::is_signed_in(app.auth());
  // Reported on only for a standalone package with the setting on.
  record["autoUpdates"] = settings.automatic_updates_enabled() && standalone;
  record["hotkeyMode"] = settings.toggle_recording_hotkey() ? "toggle" : "hold";
  record["signInStorage"] = keyring ? "keyring" : "file";
  record["tray"] = tray_unavailable ? "unavailable" : "available";
  record["permissions"] = std::move(permissions);
  return record;
}

void startup_task(std::shared_ptr<App> app, ov::core::runtime::Task<ov::core::runtime::Unit> restore) {
  // Moved, relaunched and quitting: nothing else starts in this process. A
  // failed offer counts as declined. What an interrupted installation left is
  // undone first, before the offer or anything else uses the bundle.
  auto moved = app->runtime->spawn_blocking([app] {
                          recover_interrupted_installs(*app);
                          return offer_move_to_applications(*app);
                        }).join();
  // A true answer means the copy in Applications was launched and a quit asked for, so nothing
  // else starts here.
  if (moved && *moved) return;

  TrayAnswer answer;
  auto tray_answer = answer.receiver();
  // A job that cannot be posted is destroyed, which answers "available".
  (void)app->app_handle->post([weak = app->weak_from_this(), reply = std::make_shared<TrayAnswer>(std::move(answer))] {
    if (auto locked = weak.lock()) init_main_thread_services(*locked, std::move(*reply));
  });

  // Both waits come before the record because signedIn and tray depend on them.
  wait_for_sign_in_restore(*app, restore);
  const bool tray_unavailable = tray_answer->wait();

  ov::core::log::info(kTarget, "Orvane {} started {}", app->version,
                      ov::core::json::compact(startup_record(*app, tray_unavailable)));
  watch_main_window_load(app);

  const char* force = app->getenv("ORVANE_FORCE_SHOW");
  // Only the exact value "1" forces the first show.
  if (force && std::string_view(force) == "1") {
    show_main_window(*app, "init-force-show");
  } else if (tray_unavailable) {
    show_main_window(*app, "init-tray-unavailable");
  }

  const bool launch = app->settings_store->launch_at_startup();
  // Launch at login is set when enabled, and also when disabled outside Flatpak. Under Flatpak a
  // disabled setting leaves the login item untouched.
  if ((launch || packaging_kind(app->getenv) != PackagingKind::Flatpak) && app->launch_at_login) {
    app->launch_at_login->set_launch_at_login(launch);
  }
  // One immediate check when updates are on; the periodic loop starts either way, and on_started
  // runs last.
  if (app->settings_store->automatic_updates_enabled()) check_for_updates_now(app, CheckOrigin::Scheduled);
  periodic_update_loop(app);
  if (app->on_started) app->on_started(*app);
}

}  // namespace orvane
