/*
 * Implements the hotkey service's creation, teardown and keyboard-monitor lifecycle, plus the
 * backend-name, error-text and short-reason helpers its log lines use. create() builds the
 * service, tries to set up the exclusive registrar, spawns the gesture timer thread and makes a
 * first monitor start. start() serialises starts and hands each outcome to publish_monitor(),
 * which records it under the monitor lock and wakes waiters in ensure_monitor(),
 * wait_for_monitor_start() and restart_unavailable_monitoring(). Key events reach the gesture
 * controller through a sink that holds the service weakly, and every spawned thread is kept in
 * threads_ for shutdown() to end.
 */
#include "ov-hotkey/service/hotkey_service.h"

#include <fmt/format.h>

#include "ov-core/log.h"
#include "ov-core/unicode.h"
#include "ov-hotkey/service/event_tap.h"
#include "ov-hotkey/service/swallow.h"

namespace ov::hotkey::service {
namespace {

// Log targets: general service events go to the first, recording-hotkey changes to the second.
constexpr std::string_view kTarget = "ov_hotkey::service";
constexpr std::string_view kRecordingTarget = "ov_hotkey::service::recording";

}  // namespace

// Gives the enum's own name, used inside error texts; a value outside the listed kinds gives an
// empty string.
std::string_view backend_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::MacEventTap:
      return "MacEventTap";
    case BackendKind::WindowsHook:
      return "WindowsHook";
    case BackendKind::X11:
      return "X11";
    case BackendKind::Evdev:
      return "Evdev";
    case BackendKind::Portal:
      return "Portal";
  }
  return "";
}

// The human-facing backend name for the "Hotkey monitoring started (...)" log line, so MacEventTap
// gives "macOS".
std::string_view backend_display_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::MacEventTap:
      return "macOS";
    case BackendKind::WindowsHook:
      return "Windows";
    case BackendKind::X11:
      return "X11";
    case BackendKind::Evdev:
      return "Wayland input devices";
    case BackendKind::Portal:
      return "Wayland desktop shortcuts";
  }
  return "";
}

// Prefixes the stored text by kind; for Unsupported the text is the hotkey and the backend name is
// appended, so an Unsupported error for "F5" reads "F5 is not supported by the MacEventTap
// backend". An unlisted kind returns the bare text.
std::string HotkeyError::display() const {
  switch (kind) {
    case Kind::InvalidHotkey:
      return fmt::format("invalid hotkey: {}", text);
    case Kind::PermissionNeeded:
      return fmt::format("permission needed: {}", text);
    case Kind::Unsupported:
      return fmt::format("{} is not supported by the {} backend", text, backend_name(backend));
    case Kind::Backend:
      return fmt::format("hotkey backend failed: {}", text);
  }
  return text;
}

// Matches on a lowercased copy, so case is ignored, and the first matching rule wins: "Hotkey must
// be claimable..." contains both "claimable" and "must" and yields "in use" because claimable is
// checked first. Text matching no rule also yields "in use".
std::string short_reason(std::string_view text) {
  const std::string lower = core::unicode::to_lower(text);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("reserved by the system")) return "reserved by system";
  if (has("permission")) return "permission needed";
  if (has("timed out")) return "timed out";
  if (has("claimable")) return "in use";
  if (has("monitoring") || has("backend") || has("registration failed")) return "monitoring unavailable";
  if (has("invalid") || has("must") || has("multiple") || has("only supported")) return "invalid";
  return "in use";
}

// Copies the four accelerator texts and the toggle flag into the bindings snapshot and creates the
// gesture controller in Toggle or Hold mode from that flag; no role is registered here.
HotkeyService::HotkeyService(std::shared_ptr<HotkeyHandler> handler, HotkeySettings settings, HotkeyServiceDeps deps)
    : handler_(std::move(handler)), deps_(std::move(deps)) {
  bindings_.recording_accelerator = std::move(settings.hotkey);
  bindings_.secondary_accelerator = std::move(settings.secondary_hotkey);
  bindings_.cancel_accelerator = std::move(settings.cancel_hotkey);
  bindings_.repaste_accelerator = std::move(settings.repaste_hotkey);
  bindings_.toggle = settings.toggle;
  gestures_ = std::make_shared<GestureController>(handler_, deps_.clock,
                                                  settings.toggle ? GestureMode::Toggle : GestureMode::Hold);
}

std::expected<std::shared_ptr<HotkeyService>, HotkeyError> HotkeyService::create(std::shared_ptr<HotkeyHandler> handler,
                                                                                 HotkeySettings settings,
                                                                                 HotkeyServiceDeps deps) {
  // A missing clock is filled in before deps is moved, so the service and its gesture controller
  // share one clock; tests pass a manual one instead.
  if (!deps.clock) deps.clock = core::runtime::SystemClock::instance();
  // Copied out first because deps is moved into the service on the next line while the registrar
  // still needs the hot-key registrar.
  auto hot_keys = deps.hot_keys;
  std::shared_ptr<HotkeyService> service(new HotkeyService(std::move(handler), std::move(settings), std::move(deps)));

  // A registrar that cannot be created is not fatal: registrar_ stays null, has_registrar()
  // answers false and hotkeys are bound listen-only.
  auto registrar = backend::macos::HotkeyRegistrar::create(std::move(hot_keys), swallow_event_sink());
  if (registrar) {
    service->registrar_ = std::move(*registrar);
  } else {
    core::log::warn(kTarget, "Exclusive hotkeys unavailable; hotkeys may also reach the focused app [E-HK-01]");
  }

  publish_current_service(service);

  // Unlike the monitor start below, failing to spawn the gesture timer thread fails creation.
  auto timers = spawn_gesture_timers(service->gestures_);
  if (!timers) return std::unexpected(HotkeyError::backend_failed(timers.error()));
  service->keep_thread(std::move(*timers));

  // A failed first start is only logged with its short reason; publish_monitor() has already
  // recorded the failure, so later ensure_monitor() calls retry.
  if (auto started = service->start(); !started) {
    core::log::warn(kTarget, "Hotkey monitoring unavailable ({}) [E-HK-03]", short_reason(started.error().display()));
  }
  return service;
}

// Runs shutdown(), which ends the kept threads before the members they use are destroyed.
HotkeyService::~HotkeyService() { shutdown(); }

// Every spawned thread goes through here so shutdown() can find it; threads_mutex_ orders this
// against shutdown's swap of the list.
void HotkeyService::keep_thread(std::thread thread) {
  std::lock_guard lock(threads_mutex_);
  threads_.push_back(std::move(thread));
}

void HotkeyService::shutdown() {
  // Set first so a start_once() already past its own check still sees it when it takes
  // threads_mutex_, and invalidates its new tap instead of keeping it.
  shutdown_.store(true);
  gestures_->shutdown();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // Taps are invalidated and the thread list swapped out under the lock, then joined after the
    // lock is released, so no lock is held while waiting on other threads.
    for (const auto& tap : taps_) tap->invalidate();
    taps_.clear();
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    // The last reference may be dropped on one of the service's own threads.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

// ---------------------------------------------------------------- monitoring

std::expected<MonitorPtr, HotkeyError> HotkeyService::start() {
  // Starts are serialised: one that finds a monitor already running (started
  // by a caller it queued behind) uses it instead of starting a second tap.
  std::lock_guard start_lock(start_mutex_);
  {
    std::lock_guard lock(monitor_mutex_);
    // A running Portal monitor does not count and a start goes ahead; any other running kind is
    // returned as it is.
    if (monitor_state_ == MonitorState::Running && monitor_->kind != BackendKind::Portal) return monitor_;
  }
  // Both outcomes are published while start_mutex_ is still held, so the next queued caller sees
  // the new state.
  auto result = start_once();
  publish_monitor(result);
  return result;
}

std::expected<MonitorPtr, HotkeyError> HotkeyService::start_once() {
  // After shutdown no new threads are spawned.
  if (shutdown_.load()) return std::unexpected(HotkeyError::backend_failed("the hotkey service has shut down"));
  // The sink holds the service weakly so the dispatcher thread does not keep it alive; events
  // arriving once the service is gone are dropped.
  std::weak_ptr<HotkeyService> weak = weak_from_this();
  HotkeyEventSink sink = [weak](const HotkeyEvent& event) {
    if (auto service = weak.lock()) service->on_hotkey_event(event);
  };
  // Each start gets a fresh key state and channel; the monitor returned below carries the same
  // keyboard state the dispatcher was given.
  auto keyboard = std::make_shared<KeyboardState>();
  auto channel = std::make_shared<DispatchChannel>();

  auto dispatcher = try_spawn_thread(
      "ov-hotkey-dispatch", [channel, keyboard, sink = std::move(sink)] { run_dispatcher(channel, keyboard, sink); });
  // Without its dispatcher a monitor would see keys and deliver none.
  if (!dispatcher) return std::unexpected(HotkeyError::backend_failed(dispatcher.error()));
  keep_thread(std::move(*dispatcher));

  // Granted proceeds and Denied fails; any other answer falls back to asking whether the app is
  // trusted for accessibility, without showing a prompt.
  const os::ListenAccess access = deps_.event_taps->check_listen_access();
  bool allowed = access == os::ListenAccess::Granted;
  if (access != os::ListenAccess::Granted && access != os::ListenAccess::Denied) {
    allowed = deps_.accessibility->is_trusted(os::TrustPrompt::No);
  }
  if (!allowed) {
    // Closes the channel the already-started dispatcher reads from; that thread stays in threads_
    // for shutdown() to join.
    channel->close();
    return std::unexpected(HotkeyError::permission_needed(std::string(kInputMonitoringDenied)));
  }

  // The tap thread reports through this completion whether its tap was created; wait() below
  // blocks until it has.
  auto result = std::make_shared<core::runtime::Completion<TapStartResult>>();
  auto tap_thread = try_spawn_thread("ov-hotkey-eventtap", [taps = deps_.event_taps, keys = deps_.keyboard, channel,
                                                            result] { run_event_tap(taps, keys, channel, result); });
  if (!tap_thread) {
    channel->close();
    return std::unexpected(HotkeyError::backend_failed(tap_thread.error()));
  }
  keep_thread(std::move(*tap_thread));

  // The tap thread's own error is returned; the tests show a failed tap creation coming back as a
  // permission error.
  TapStartResult tap = result->wait();
  if (!tap) return std::unexpected(tap.error());
  {
    std::lock_guard lock(threads_mutex_);
    // A shutdown that raced this start must still end the new tap.
    if (shutdown_.load()) {
      (*tap)->invalidate();
    } else {
      taps_.push_back(*tap);
    }
  }
  // Callers get the keyboard state, not the tap; the tap itself stays in taps_ until shutdown.
  return std::make_shared<const HotkeyMonitor>(HotkeyMonitor{keyboard, BackendKind::MacEventTap});
}

// Success stores the monitor and clears the failure fields; failure drops the monitor and keeps
// its user-facing text and whether it was a permission problem.
void HotkeyService::publish_monitor(std::expected<MonitorPtr, HotkeyError> result) {
  bool available = false;
  {
    std::lock_guard lock(monitor_mutex_);
    if (result) {
      core::log::info(kTarget, "Hotkey monitoring started ({})", backend_display_name((*result)->kind));
      monitor_state_ = MonitorState::Running;
      monitor_ = *result;
      monitor_failure_.clear();
      permission_failure_ = false;
      available = (*result)->kind != BackendKind::Portal;
    } else {
      monitor_state_ = MonitorState::Failed;
      monitor_.reset();
      monitor_failure_ = monitor_failure_text(result.error());
      permission_failure_ = result.error().kind == HotkeyError::Kind::PermissionNeeded;
    }
  }
  // Wakes everyone waiting for the state to leave Starting.
  monitor_cv_.notify_all();
  // The reported flag starts true, so only changes are sent: a first successful start says
  // nothing, a first failure sends false once, and later failures stay silent until a start
  // succeeds and sends true.
  if (cancel_available_reported_.exchange(available) != available) handler_->cancel_hotkey_available(available);
}

MonitorPtr HotkeyService::running_monitor() const {
  std::lock_guard lock(monitor_mutex_);
  // Null both while a start is under way and after a failure.
  return monitor_state_ == MonitorState::Running ? monitor_ : nullptr;
}

EnsureMonitorResult HotkeyService::ensure_monitor(bool wait) {
  {
    std::unique_lock lock(monitor_mutex_);
    // Without wait, a start under way is answered with StillStarting instead of blocking; the
    // state is Starting from construction until the first outcome is published.
    if (wait) monitor_cv_.wait(lock, [&] { return monitor_state_ != MonitorState::Starting; });
    if (monitor_state_ == MonitorState::Starting) return StillStarting{};
    if (monitor_state_ == MonitorState::Running) return monitor_;
  }
  // Failed: the lock is released and a fresh start is tried, so each call after a failure retries.
  auto started = start();
  if (started) return *started;
  return monitor_failure_text(started.error());
}

void HotkeyService::wait_for_monitor_start(core::runtime::Instant deadline) {
  std::unique_lock lock(monitor_mutex_);
  (void)deps_.clock->wait_until(lock, monitor_cv_, deadline, [&] { return monitor_state_ != MonitorState::Starting; });
}

std::string HotkeyService::monitor_failure_text(const HotkeyError& error) const {
  if (naming_ == KeyNaming::Control) {
    return fmt::format("Failed to start low-level keyboard monitoring: {}", error.display());
  }
  // Permission failures get step-by-step text; the disk-image variant is chosen when the handler
  // says the app runs from there, where the grant is not kept.
  if (error.kind == HotkeyError::Kind::PermissionNeeded) {
    if (handler_->from_disk_image()) {
      return "macOS Accessibility permission required for this hotkey. Orvane is running from the disk image or a "
             "translocated path, so macOS will not keep the grant there. Move Orvane to /Applications, open it from "
             "there, then turn on Orvane under System Settings -> Privacy & Security -> Accessibility if needed.";
    }
    return "macOS Accessibility permission required for this hotkey. Open System Settings -> Privacy & Security -> "
           "Accessibility and turn on Orvane (and your terminal when running from source), then restart Orvane.";
  }
  return fmt::format(
      "Failed to start low-level keyboard monitoring: {}. Check that Orvane is on under System Settings -> Privacy & "
      "Security -> Accessibility, then restart Orvane.",
      error.display());
}

void HotkeyService::restart_monitoring() {
  {
    std::lock_guard lock(monitor_mutex_);
    // Returns when a start is already under way or a non-Portal monitor runs; otherwise it marks
    // Starting first so ensure_monitor(true) callers wait for this attempt.
    if (monitor_state_ == MonitorState::Starting) return;
    if (monitor_state_ == MonitorState::Running && monitor_->kind != BackendKind::Portal) return;
    monitor_state_ = MonitorState::Starting;
    monitor_.reset();
  }
  (void)start();
}

bool HotkeyService::restart_unavailable_monitoring() {
  {
    std::unique_lock lock(monitor_mutex_);
    // Waiting first means a concurrent start's success is found here and answered false instead of
    // starting again.
    monitor_cv_.wait(lock, [&] { return monitor_state_ != MonitorState::Starting; });
    if (monitor_state_ == MonitorState::Running) return false;
    // Others now see a start under way and wait for its outcome.
    monitor_state_ = MonitorState::Starting;
    monitor_failure_.clear();
    permission_failure_ = false;
  }
  auto started = start();
  if (!started) {
    core::log::warn(kTarget, "Hotkey monitoring still unavailable ({}) [E-HK-03]",
                    short_reason(started.error().display()));
    return false;
  }
  // Only a successful start rebinds the roles; the cancel flag is read under the bindings lock,
  // which is released before set_transient_cancel_hotkey() is called.
  register_recording_hotkey();
  register_repaste_hotkey();
  bool cancel_wanted = false;
  {
    std::lock_guard lock(bindings_mutex_);
    cancel_wanted = bindings_.cancel_wanted;
  }
  set_transient_cancel_hotkey(cancel_wanted);
  return true;
}

void HotkeyService::toggle() { gestures_->toggle(); }

void HotkeyService::on_hotkey_event(const HotkeyEvent& event) {
  // Events arriving after shutdown() are dropped instead of reaching the stopped gesture
  // controller.
  if (!shutdown_.load()) gestures_->handle_event(event);
}

RoleBinding HotkeyService::record_recording_hotkey(bool secondary, const std::string& accelerator,
                                                   std::optional<SwallowRegistration> swallow,
                                                   bool registered_with_monitor, bool exclusive,
                                                   bool held_by_other_app) {
  // exclusive affects only this log line; the returned binding keeps the swallow registration,
  // whether the monitor also holds the key and whether another app holds it.
  core::log::info(kRecordingTarget, "{} set: {} ({}, {})", secondary ? "Second recording hotkey" : "Recording hotkey",
                  accelerator, gestures_->mode() == GestureMode::Toggle ? "toggle" : "hold",
                  exclusive ? "exclusive" : "listen-only");
  return RoleBinding{accelerator, std::move(swallow), registered_with_monitor, held_by_other_app};
}

}  // namespace ov::hotkey::service
