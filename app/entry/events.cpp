/*
 * Handles the web-view application's run events, the stop signal and launches of a second
 * instance. An exit request that carries no code is prevented unless the App is already quitting.
 * The Exit event then cleans up in this order: the recording controller is stopped and the
 * speakers restored, the indicator is reset and destroyed, the correction observer is stopped, the
 * token refresh is aborted, the staged update is installed and the run marker is removed.
 */
#include "app/entry/events.h"

#include <algorithm>

#include "app/correction/service.h"
#include "app/ui/main_window.h"
#include "app/recording/mute.h"
#include "app/install/updater.h"

namespace orvane {
namespace {

void exit_clean_up(ov::webview::Application& handle, App& app) {
  (void)app.mark_quitting("system request");
  if (auto controller = app.recording_controller.get()) {
    // Speaker restore reads the mute state before the recording is stopped and reset.
    recording::restore_speakers_at_exit(controller->mute_state(), app.platform_object, app.clock());
    if (controller->is_recording()) controller->force_stop_recording();
    controller->set_cancel_hotkey_active(false);
    controller->reset_to_idle();
  }
  if (auto indicator = app.indicator_handle.get()) indicator->post_interaction_reset();
  // Destroyed only when it exists; a failed destroy is ignored.
  if (handle.backend().window_exists("indicator")) (void)handle.backend().destroy("indicator");
  // May wait up to one second for the last watch to be recorded.
  correction::stop_correction_observer(app);
  {
    // The lock is held across the abort and reset, so no other code can swap the refresh task in
    // between.
    std::lock_guard slot(app.auth().refresh_task_mutex);
    if (app.auth().refresh_task) {
      app.auth().refresh_task->abort();
      app.auth().refresh_task.reset();
    }
  }
  (void)install_staged_update(app);
  remove_run_marker(app.data_dir);
}

}  // namespace

void on_run_event(ov::webview::Application& handle, ov::webview::RunEvent& event) {
  auto app = app_state(handle);
  if (!app) return;
  switch (event.kind()) {
    case ov::webview::RunEvent::Kind::Reopen:
      show_main_window(*app, "activate");
      break;
    case ov::webview::RunEvent::Kind::ExitRequested:
      // The application's own exit or restart carries a code and passes.
      if (!event.code() && !app->quitting.load()) event.prevent();
      break;
    case ov::webview::RunEvent::Kind::Exit:
      exit_clean_up(handle, *app);
      break;
  }
}

void on_stop_signal(ov::webview::Application& handle) {
  if (auto app = app_state(handle)) {
    // The App's own quit path is used when there is an App; otherwise the application exits
    // directly with code 0.
    app->quit("system request");
  } else {
    handle.exit(0);
  }
}

void on_second_instance(ov::webview::Application& handle, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  auto app = app_state(handle);
  if (!app) return;
  if (std::find(args.begin(), args.end(), "--toggle") != args.end()) {
    // The toggle takes the hotkey service's lock: never on this thread.
    app->runtime->spawn_blocking([weak = std::weak_ptr<App>(app)] {
      auto locked = weak.lock();
      if (!locked) return;
      // Does nothing when no hotkey service is present.
      if (auto service = locked->hotkey_service.get()) service->toggle_press();
    });
    return;
  }
  show_main_window(*app, "second-instance");
}

}  // namespace orvane
