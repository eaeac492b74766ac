/*
 * Connects the hotkey service to the application. AppHotkeyHandler answers the service's questions
 * about the recording state and turns gestures into flag writes or spawned blocking tasks on the
 * recording controller, never a wait. It also reports notices as main-window events, saves changed
 * accelerators to settings, and runs work on the main thread. Each handler method holds only a
 * weak App, so a call after the App has ended does nothing. start_hotkey_service builds the
 * service once from a settings snapshot and the platform's input objects, registers the recording
 * and repaste hotkeys and stores the result in app.hotkey_service.
 */
#include "app/hotkeys/hotkeys.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/correction/service.h"
#include "app/ui/dialogs.h"
#include "app/indicator/indicator.h"
#include "app/recording/controller.h"
#include "app/recording/processor/insertion.h"
#include "app/ui/window.h"
#include "ov-core/log.h"
#include "ov-core/text.h"

namespace orvane {
namespace {

namespace service = ov::hotkey::service;
namespace log = ov::core::log;
using Controller = recording::RecordingController;

constexpr std::string_view kTarget = "orvane_lib::hotkeys";
constexpr std::string_view kCancelSource = "the cancel hotkey";
// The blocked-dictation notice stays up for 7000 ms, that is 7 s.
constexpr uint64_t kBlockedNoticeMs = 7000;

std::shared_ptr<Controller> controller_of(App& app) {
  // Null when no controller is set or it is not a RecordingController.
  return std::dynamic_pointer_cast<Controller>(app.recording_controller.get());
}

std::string_view settings_key(service::HotkeyRole role) {
  switch (role) {
    case service::HotkeyRole::Recording:
      return "hotkey";
    case service::HotkeyRole::Secondary:
      return "secondaryHotkey";
    case service::HotkeyRole::Cancel:
      return "cancelTranscriptionHotkey";
    case service::HotkeyRole::Repaste:
      break;
  }
  // Repaste leaves the switch, so it and any value not listed map to the repaste key.
  return "repasteTranscriptionHotkey";
}

// What a cancel press met, so that the task acts only on that dictation.
enum class CancelTarget { Start, Recording, Processing };

// Start: the start is still under way. Recording: same generation, so a press captured at
// generation 4 does nothing once generation 5 is recording. Processing: nothing starting or
// recording and at least one dictation still processing.
bool still_the_target(const Controller& c, CancelTarget target, uint64_t generation) {
  switch (target) {
    case CancelTarget::Start:
      return c.starting.load();
    case CancelTarget::Recording:
      return c.state->recording.load() && c.state->generation.load() == generation;
    case CancelTarget::Processing:
      break;
  }
  return !c.starting.load() && !c.state->recording.load() && c.processing_count.load() > 0;
}

}  // namespace

HotkeySettings hotkey_settings_snapshot(App& app) { return service::hotkey_settings_snapshot(*app.settings_store); }

void emit_registration_failed(App& app, const std::string& message) {
  emit_main(app, "hotkey-registration-failed", Json{{"message", message}});
}

// A missing or non-UTF-8 id leaves it empty, which gives the command "flatpak run  --toggle".
std::string desktop_shortcut_message(PackagingKind kind, const std::function<const char*(const char*)>& getenv) {
  const bool flatpak = kind == PackagingKind::Flatpak;
  const char* raw = getenv(flatpak ? "FLATPAK_ID" : "SNAP_NAME");
  const std::string_view id = raw && ov::core::is_valid_utf8(raw) ? std::string_view(raw) : std::string_view();
  const std::string command = fmt::format("{} run {} --toggle", flatpak ? "flatpak" : "snap", id);
  return fmt::format(
      "This desktop does not let Orvane set a hotkey. In your keyboard settings, add a custom shortcut that runs "
      "\"{}\".",
      command);
}

// --- recording state -------------------------------------------------------------------

bool AppHotkeyHandler::is_recording() {
  auto app = app_.lock();
  // Uses the base controller, not the cast, so any controller type answers.
  auto c = app ? app->recording_controller.get() : nullptr;
  return c && c->is_recording();
}

bool AppHotkeyHandler::is_starting() {
  auto app = app_.lock();
  auto c = app ? controller_of(*app) : nullptr;
  return c && c->starting.load();
}

bool AppHotkeyHandler::is_processing() {
  auto app = app_.lock();
  auto c = app ? controller_of(*app) : nullptr;
  return c && c->processing_count.load() != 0;
}

// --- gesture effects: flags and spawned tasks only, never a wait -----------------------

void AppHotkeyHandler::start_recording() {
  auto app = app_.lock();
  if (!app) return;
  if (auto c = controller_of(*app)) c->spawn_begin_recording(Controller::StartSource::Hotkey);
  // The correction observer is told even when no controller is set.
  correction::notify_correction_observer(*app, correction::SignalMessage{"next_dictation"});
}

void AppHotkeyHandler::stop_recording() {
  auto app = app_.lock();
  auto c = app ? controller_of(*app) : nullptr;
  if (!c) return;
  // request_stop runs on the blocking pool; a controller gone by then is skipped.
  app->runtime->spawn_blocking([weak = std::weak_ptr<Controller>(c)] {
    if (auto locked = weak.lock()) (void)locked->request_stop();
  });
}

void AppHotkeyHandler::cancel_recording() {
  auto app = app_.lock();
  auto c = app ? controller_of(*app) : nullptr;
  if (!c) return;
  // The part that must hold before the gesture lock is released: a start
  // under way sees the cancel at its next check.
  CancelTarget target;
  // The generation is read before the state checks, so a Recording target is tied to the dictation
  // seen here.
  const uint64_t generation = c->state->generation.load();
  if (c->starting.load()) {
    // Set right away, while the gesture lock is held, so the start sees it at its next check.
    c->start_cancelled.store(true);
    target = CancelTarget::Start;
  } else if (c->state->recording.load()) {
    target = CancelTarget::Recording;
  } else if (c->processing_count.load() > 0) {
    target = CancelTarget::Processing;
  } else {
    return;
  }
  // Stopping the capture, the events and unbinding the cancel key itself take
  // other locks (the service's bindings among them), so they run on a task.
  // A dictation that ended, or another that began, before the task runs is
  // not this press's to cancel.
  app->runtime->spawn_blocking([weak = std::weak_ptr<Controller>(c), target, generation] {
    auto locked = weak.lock();
    if (locked && still_the_target(*locked, target, generation)) locked->cancel_dictation(kCancelSource);
  });
}

void AppHotkeyHandler::set_key_held(bool held) {
  auto app = app_.lock();
  auto c = app ? controller_of(*app) : nullptr;
  if (!c) return;
  if (held) {
    c->state->key_held.store(true);
  } else {
    // A release goes through key_released rather than a plain store of false.
    c->state->key_released();
  }
}

void AppHotkeyHandler::set_stop_after_start(bool stop) {
  auto app = app_.lock();
  auto c = app ? controller_of(*app) : nullptr;
  if (!c) return;
  // A false may not undo a stop asked for during the start under way.
  if (stop || !c->starting.load()) c->start_cancelled.store(stop);
}

void AppHotkeyHandler::repaste() {
  auto app = app_.lock();
  if (!app) return;
  app->runtime->spawn_blocking([weak = app_] {
    if (auto locked = weak.lock()) recording::repaste_last(*locked);
  });
}

// --- notices -----------------------------------------------------------------------------

void AppHotkeyHandler::notify(const std::string& title, const std::string& body) {
  if (auto app = app_.lock()) show_notification(*app->app_handle, title, body);
}

void AppHotkeyHandler::fallback_used(const std::string& configured, const std::string& fallback,
                                     const std::string& message) {
  auto app = app_.lock();
  if (!app) return;
  log::info(kTarget, "Hotkey {} unavailable; using {} instead", configured, fallback);
  emit_main(*app, "hotkey-fallback-used",
            Json{{"originalHotkey", configured}, {"fallbackHotkey", fallback}, {"message", message}});
}

void AppHotkeyHandler::hotkeys_unavailable(const std::string& message) {
  auto app = app_.lock();
  if (!app) return;
  const auto kind = packaging_kind(app->getenv);
  // A packaged build under Wayland gets the custom-shortcut instructions instead of the generic
  // failure.
  if (kind != PackagingKind::Standalone && app->wayland_session.load()) {
    emit_main(*app, "hotkey-unavailable", desktop_shortcut_message(kind, app->getenv));
    return;
  }
  emit_registration_failed(*app, message);
}

void AppHotkeyHandler::clash(const std::string& hotkey, const std::string& label, service::ClashKind kind) {
  auto app = app_.lock();
  if (!app) return;
  // Any other clash kind is sent with a null "clash".
  Json clash_kind(nullptr);
  if (kind == service::ClashKind::OtherApp) {
    log::info(kTarget, "Hotkey {} is also used by {}", hotkey, "another app");
    clash_kind = "other-app";
  } else if (kind == service::ClashKind::InputSource) {
    log::info(kTarget, "Hotkey {} is also used by {}", hotkey, "the macOS input source shortcut");
    clash_kind = "input-source";
  }
  emit_main(*app, "hotkey-clash", Json{{"hotkey", hotkey}, {"label", label}, {"clash", std::move(clash_kind)}});
}

void AppHotkeyHandler::cancel_hotkey_available(bool available) {
  if (auto app = app_.lock()) emit_main(*app, "cancel-hotkey-available", Json(available));
}

std::expected<void, std::string> AppHotkeyHandler::save_hotkey(service::HotkeyRole role,
                                                               const std::string& accelerator) {
  auto app = app_.lock();
  if (!app) return std::unexpected(std::string("the application has ended"));
  Json user = Json::object();
  // For example, the recording role saves {"user":{"hotkey":accelerator}}.
  user[std::string(settings_key(role))] = accelerator;
  // The store logs a failed write itself; the caller only must not call it saved.
  if (!app->settings_store->apply_settings_patch(Json{{"user", std::move(user)}})) {
    return std::unexpected(std::string("Could not save settings"));
  }
  return {};
}

// --- environment and main-thread work -------------------------------------------------------

bool AppHotkeyHandler::from_disk_image() {
  auto app = app_.lock();
  return app && ov::platform::is_transient_location(app->platform_object->is_in_applications_folder());
}

void AppHotkeyHandler::check_elevated_target() {
  auto app = app_.lock();
  if (!app) return;
  auto front = app->platform_object->frontmost_app();
  // The name is trimmed; an empty or missing one becomes "The focused app".
  std::string name = front ? std::string(ov::core::trim_ecmascript_whitespace(front->name)) : std::string();
  if (name.empty()) name = "The focused app";
  log::warn(kTarget, "{} runs as administrator; can't dictate there [E-HK-15]", name);
  auto indicator = app->indicator_handle.get();
  auto counter = indicator ? indicator->session_counter() : nullptr;
  if (!counter) return;
  // The notice is tied to a session id taken from the indicator's counter and runs on the
  // indicator through its job sender.
  const std::string session = indicator::take_indicator_session_id(*counter);
  indicator::InsertionFailurePayload payload{
      .kind = indicator::InsertionFailureKind::Generic,
      .title = "Dictation blocked",
      .body = fmt::format("{} is running as administrator. Run Orvane as administrator to dictate there.", name),
      .duration_ms = kBlockedNoticeMs,
      .action = std::nullopt,
  };
  (void)indicator->job_sender().post(
      [session, payload](indicator::Indicator& i) { i.show_insertion_failure_for(session, payload); });
}

void AppHotkeyHandler::run_on_main_thread(service::MainThreadTask task) {
  auto app = app_.lock();
  if (!app) return;
  auto& handle = *app->app_handle;
  // Registration at start-up runs on the main thread and waits for its own task.
  if (handle.on_main_thread()) {
    task();
    return;
  }
  auto shared = std::make_shared<service::MainThreadTask>(std::move(task));
  // A refused post only logs; the task is dropped.
  if (!handle.post([shared] { (*shared)(); })) log::warn(kTarget, "A hotkey action could not run [E-SYS-05]");
}

// --- start-up ------------------------------------------------------------------------------------

void start_hotkey_service(App& app) {
  // Start-up runs once; a repeated run keeps the service there is.
  if (!app.event_taps || !app.keyboard || !app.accessibility || app.hotkey_service.filled()) return;
  auto handler = std::make_shared<AppHotkeyHandler>(app.weak_from_this());
  auto settings = hotkey_settings_snapshot(app);
  // The clash probe reads the preferences of the home folder the data folder lies in.
  const auto preferences = app.data_dir.parent_path().parent_path() / "Preferences";
  service::HotkeyServiceDeps deps{app.event_taps,           app.keyboard, app.accessibility, app.hot_keys,
                                  app.runtime->clock_ptr(), preferences};
  auto created = service::HotkeyService::create(std::move(handler), std::move(settings), std::move(deps));
  if (!created) {
    // The log names only a fixed "system error"; the main window gets the error's display text.
    log::warn(kTarget, "Hotkey could not be registered at startup ({}) [E-START-02]", "system error");
    emit_registration_failed(app, created.error().display());
    return;
  }
  auto& started = **created;
  started.register_recording_hotkey();
  started.register_repaste_hotkey();
  auto kept = std::make_shared<AppHotkeyService>(*created);
  // If another service filled the slot first, the new one is shut down and the existing one kept.
  if (!app.hotkey_service.set(kept)) kept->shut_down();
}

}  // namespace orvane
