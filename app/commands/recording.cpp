// The main page's dictation commands (start, stop, the first-run capture and
// its window and permission prompts), its saved-recording commands and its
// microphone commands. Recording ids come from the page: only ids of the
// store's own form ever reach the file system, so no call can touch a file
// outside the recordings folder.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/registry.h"
#include "app/correction/service.h"
#include "app/ui/main_window.h"
#include "app/recording/controller.h"
#include "ov-audio/devices.h"
#include "ov-core/audio/store.h"
#include "ov-core/log.h"

namespace orvane::commands {

// The other command files of the main page's recording and storage area.
void register_history_commands(Registry& registry);
// Both are called at the end of register_recording_commands, so registering this file's commands
// also registers the history and storage groups.
void register_storage_commands(Registry& registry);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Log target of the warnings show_recording_in_folder writes.
constexpr std::string_view kTarget = "orvane_lib::commands::recording";

// Null when there is no recording controller or it is not a RecordingController; the dictation
// commands then answer false or do nothing.
std::shared_ptr<recording::RecordingController> dictation_controller(App& app) {
  return std::dynamic_pointer_cast<recording::RecordingController>(app.recording_controller.get());
}

// Every saved-recording command resolves ids against this folder under the data directory.
fs::path recordings_dir(const App& app) { return app.data_dir / "recordings"; }

// --- dictation and first run

CommandResult start_recording(App& app, const Json&) {
  // Stays false when there is no controller, yet the correction observer below is still told of
  // the next dictation.
  bool started = false;
  if (auto controller = dictation_controller(app)) {
    // The page has no key to hold: its start counts as held, so a start that
    // waits on hooks does not end itself as a released key would.
    if (!controller->state->recording.load()) controller->state->key_held.store(true);
    // begin_recording only says whether the request was taken up; a start
    // that failed or was undone leaves no recording behind.
    started = controller->begin_recording() && controller->is_recording();
  }
  correction::notify_correction_observer(app, correction::SignalMessage{"next_dictation"});
  return Json(started);
}

// False both without a controller and when request_stop reports false.
CommandResult stop_recording(App& app, const Json&) {
  auto controller = dictation_controller(app);
  return Json(controller && controller->request_stop());
}

// Turning capture off cancels any dictation first and clears the flag after; turning it on only
// sets the flag. The flag is stored with release ordering and set through the base controller, so
// it is set even when the controller is not a RecordingController.
CommandResult set_first_run_capture_state(App& app, const Json& args) {
  auto active = required_arg<bool>("set_first_run_capture_state", args, "active");
  if (!active) return std::unexpected(active.error());
  auto controller = app.recording_controller.get();
  if (!*active) {
    if (auto dictation = dictation_controller(app)) dictation->cancel_dictation("first-run capture ending");
  }
  if (controller) controller->first_run_capture().store(*active, std::memory_order_release);
  return Json();
}

CommandResult reveal_first_run_window(App& app, const Json&) {
  show_main_window(app, "first-run-onboarding");
  return Json();
}

// Waits one second on a pool thread before allowing the prompt, and answers only after that, or
// with the pool's error.
CommandResult allow_hotkey_prompt(App& app, const Json&) {
  auto done = run_blocking(app, [&app] {
    app.clock().sleep_for(1s);
    if (auto service = app.hotkey_service.get()) service->allow_permission_prompt();
  });
  if (!done) return std::unexpected(done.error());
  return Json();
}

// Answers at once and without the delay; the task holds the app only weakly, so it does nothing if
// the app is gone when it runs.
CommandResult allow_shortcut_prompt(App& app, const Json&) {
  (void)app.runtime->spawn_blocking([weak = app.weak_from_this()] {
    if (auto locked = weak.lock()) {
      if (auto service = locked->hotkey_service.get()) service->allow_permission_prompt();
    }
  });
  return Json();
}

// --- saved recordings

CommandResult reconcile_recordings(App& app, const Json& args) {
  // The ids are the recordings to keep. When local transcription history is disabled the list is
  // emptied, so every recording is pruned whatever the page sent.
  auto ids = required_arg<std::vector<std::string>>("reconcile_recordings", args, "ids");
  if (!ids) return std::unexpected(ids.error());
  // With no history kept, no recording is wanted.
  if (app.settings_store->local_transcription_history_disabled()) ids->clear();
  auto done = run_blocking(app, [dir = recordings_dir(app), keep = std::move(*ids)] {
    ov::core::audio::prune_recordings(dir, keep);
  });
  if (!done) return std::unexpected(done.error());
  return Json();
}

// Prunes with an empty keep list, removing every recording regardless of the history setting.
CommandResult clear_recordings(App& app, const Json&) {
  auto done = run_blocking(app, [dir = recordings_dir(app)] {
    ov::core::audio::prune_recordings(dir, {});
  });
  if (!done) return std::unexpected(done.error());
  return Json();
}

// An id recording_path does not accept deletes nothing, and the answer is null either way; no
// deletion result reaches the page.
CommandResult delete_recording(App& app, const Json& args) {
  auto id = required_arg<std::string>("delete_recording", args, "id");
  if (!id) return std::unexpected(id.error());
  auto done = run_blocking(app, [dir = recordings_dir(app), id = std::move(*id)] {
    if (auto path = ov::core::audio::recording_path(dir, id)) ov::core::audio::delete_recording_file(*path);
  });
  if (!done) return std::unexpected(done.error());
  return Json();
}

// Answers false for an id recording_path refuses, a path whose status reports an error, a path
// that cannot be made canonical or a reveal the backend refuses; only the last two are logged.
CommandResult show_recording_in_folder(App& app, const Json& args) {
  auto id = required_arg<std::string>("show_recording_in_folder", args, "id");
  if (!id) return std::unexpected(id.error());
  auto path = ov::core::audio::recording_path(recordings_dir(app), *id);
  if (!path) return Json(false);
  std::error_code ec;
  (void)fs::status(*path, ec);
  if (ec) return Json(false);
  // The canonical absolute path is what the file manager is asked to reveal.
  const fs::path canonical = fs::canonical(*path, ec);
  if (ec) {
    ov::core::log::warn(kTarget, "Could not show saved recording in the file manager: {} [E-CMD-01]", ec.message());
    return Json(false);
  }
  if (auto shown = app.app_handle->backend().reveal_path(canonical.string()); !shown) {
    ov::core::log::warn(kTarget, "Could not show saved recording in the file manager: {} [E-CMD-01]", shown.error());
    return Json(false);
  }
  return Json(true);
}

// The outer error is the pool's own; an empty read result becomes an error naming the id. The
// bytes are handed back as a command value, not wrapped in JSON.
CommandResult get_recording_audio(App& app, const Json& args) {
  auto id = required_arg<std::string>("get_recording_audio", args, "id");
  if (!id) return std::unexpected(id.error());
  auto bytes =
      run_blocking(app, [dir = recordings_dir(app), id = *id] { return ov::core::audio::read_recording(dir, id); });
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(fmt::format("No saved recording {}", *id));
  return ov::webview::CommandValue(std::move(**bytes));
}

// --- microphones

CommandResult request_microphone_access(App& app, const Json&) {
  // Blocks a pool thread for the platform prompt and answers the string granted or denied.
  auto granted = run_blocking(app, [&app] { return app.platform_object->request_microphone_permission(); });
  if (!granted) return std::unexpected(granted.error());
  return Json(*granted ? "granted" : "denied");
}

CommandResult list_microphones(App& app, const Json&) {
  // A device listing error is reported with its text; otherwise each input becomes a deviceId and
  // label pair, and no inputs gives an empty array.
  auto devices = run_blocking(app, [&app] { return ov::audio::list_input_devices(*app.audio_hosts); });
  if (!devices) return std::unexpected(devices.error());
  if (!*devices) return std::unexpected(devices->error().text());
  Json entries = Json::array();
  for (const auto& device : **devices) entries.push_back(Json{{"deviceId", device.id}, {"label", device.name}});
  return entries;
}

}  // namespace

void register_recording_commands(Registry& registry) {
  registry.add(Command{.name = "start_recording", .body = start_recording});
  registry.add(Command{.name = "stop_recording", .body = stop_recording});
  registry.add(Command{.name = "set_first_run_capture_state", .args = {"active"}, .body = set_first_run_capture_state});
  registry.add(Command{.name = "reveal_first_run_window", .body = reveal_first_run_window});
  registry.add(Command{.name = "allow_hotkey_prompt", .body = allow_hotkey_prompt});
  registry.add(Command{.name = "allow_shortcut_prompt", .body = allow_shortcut_prompt});
  registry.add(Command{.name = "reconcile_recordings", .args = {"ids"}, .body = reconcile_recordings});
  registry.add(Command{.name = "clear_recordings", .body = clear_recordings});
  registry.add(Command{.name = "delete_recording", .args = {"id"}, .body = delete_recording});
  registry.add(Command{.name = "show_recording_in_folder", .args = {"id"}, .body = show_recording_in_folder});
  registry.add(Command{.name = "get_recording_audio", .args = {"id"}, .body = get_recording_audio});
  registry.add(Command{.name = "request_microphone_access", .body = request_microphone_access});
  registry.add(Command{.name = "list_microphones", .body = list_microphones});
  register_history_commands(registry);
  register_storage_commands(registry);
}

}  // namespace orvane::commands
