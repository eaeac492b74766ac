/*
 * Watches the microphone list on the detached "ov-microphones" thread. Each pass lists the input
 * devices; when the list differs from the previous pass, it stores the list in App::microphones
 * under its mutex and refreshes the tray, and after the first pass it also logs the change and
 * emits "microphones-changed" to the main window. Between passes the thread waits on the shared
 * Wake until a clock timer fires or the watcher's destructor sets stopped. It also ends at the
 * next pass once the App is gone.
 */
#include "app/recording/capture/microphones.h"

#include <optional>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/ui/tray.h"
#include "app/ui/window.h"
#include "ov-audio/devices.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kTarget = "orvane_lib::recording::capture";
constexpr auto kPollInterval = std::chrono::seconds(3);

std::vector<Microphone> current_microphones(ov::audio::AudioHostSlot& hosts) {
  std::vector<Microphone> out;
  // A failed listing counts as no microphones; it is not worth a log line every 3 s.
  if (auto listed = ov::audio::list_input_devices(hosts)) {
    for (auto& device : *listed) out.push_back(Microphone{std::move(device.id), std::move(device.name)});
  }
  return out;
}

// The body of "ov-microphones".
void on_microphone_list_changed(const std::weak_ptr<App>& weak, std::shared_ptr<ov::audio::AudioHostSlot> hosts,
                                std::shared_ptr<ov::core::runtime::Clock> clock,
                                std::shared_ptr<MicrophoneWatcher::Wake> wake) {
  // Empty on the first pass, so the first listing, even an empty one, is always stored but not
  // announced.
  std::optional<std::vector<Microphone>> previous;
  while (true) {
    auto listed = current_microphones(*hosts);
    {
      // The App is held only for one pass, so the thread does not keep it alive during the pause.
      auto app = weak.lock();
      if (!app) return;
      if (listed != previous) {
        {
          std::lock_guard lock(app->microphones_mutex);
          app->microphones = listed;
        }
        refresh_tray(*app);
        if (previous) {
          ov::core::log::info(kTarget, "Microphone list changed ({} devices)", listed.size());
          emit_main(*app, "microphones-changed");
        }
        previous = std::move(listed);
      }
    }
    // The pause is a clock timer that wakes this thread, so the thread never
    // counts among the clock's timed waiters.
    std::unique_lock lock(wake->mutex);
    // due is cleared while the lock is held, and the timer must take the same lock to set it, so a
    // timer that fires before the wait is not lost.
    wake->due = false;
    const auto timer = clock->schedule_after(kPollInterval, [wake] {
      {
        std::lock_guard due_lock(wake->mutex);
        wake->due = true;
      }
      wake->cv.notify_all();
    });
    wake->cv.wait(lock, [&] { return wake->due || wake->stopped; });
    if (wake->stopped) {
      // The pending timer is cancelled, so it does not fire after the thread has returned.
      timer.cancel();
      return;
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<MicrophoneWatcher>, std::string> MicrophoneWatcher::start(
    const std::shared_ptr<App>& app) {
  auto wake = std::make_shared<Wake>();
  auto thread = app->start_thread(
      "ov-microphones", [weak = std::weak_ptr<App>(app), hosts = app->audio_hosts, clock = app->runtime->clock_ptr(),
                         wake] { on_microphone_list_changed(weak, hosts, clock, wake); });
  if (!thread) return std::unexpected(thread.error());
  // The detached thread is never joined; it ends through the stop flag or through the App going
  // away.
  thread->detach();
  return std::unique_ptr<MicrophoneWatcher>(new MicrophoneWatcher(wake));
}

MicrophoneWatcher::~MicrophoneWatcher() {
  {
    std::lock_guard lock(wake_->mutex);
    // stopped is set under the mutex, so the waiting predicate cannot miss it between its check
    // and its sleep.
    wake_->stopped = true;
  }
  wake_->cv.notify_all();
}

}  // namespace orvane::recording
