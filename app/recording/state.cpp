/*
 * Keeps the shared state of the one recording and runs its two timers. mark_started first calls
 * mark_stopped, which bumps the generation and cancels any timers held, then arms a cap timer and
 * a watchdog tied to the new generation. Each callback compares that generation before acting, so
 * a timer that outlives its take does nothing. The watchdog re-arms itself every period and
 * replaces its own handle in timers_ until the generation moves on.
 */
#include "app/recording/state.h"

#include "app/recording/records.h"
#include "ov-core/log.h"

namespace orvane::recording {
namespace {
constexpr std::string_view kTarget = "orvane_lib::recording::state";

}  // namespace

// Negative counts, from a wall time before the epoch, come back as 0.
uint64_t wall_ms(const ov::core::runtime::Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void RecordingState::mark_stopped() {
  recording.store(false);
  key_held.store(false);
  stopped_at_ms.store(wall_ms(*clock_));
  // Bumping the generation is what silences timers already queued: their callbacks compare it with
  // the value they were armed with.
  generation.fetch_add(1);
  std::vector<ov::core::runtime::TimerHandle> timers;
  {
    std::lock_guard lock(timers_mutex_);
    timers.swap(timers_);
  }
  for (auto& t : timers) t.cancel();
}

void RecordingState::clear() {
  mark_stopped();
  started_at_ms.store(0);
  stopped_at_ms.store(0);
}

void RecordingState::key_released() {
  key_held.store(false);
  stopped_at_ms.store(wall_ms(*clock_));
}

void RecordingState::mark_started(std::function<void()> on_time_cap, std::function<void()> on_stuck) {
  mark_stopped();
  started_at_ms.store(0);
  stopped_at_ms.store(0);
  recording.store(true);
  started_at_ms.store(wall_ms(*clock_));
  key_held.store(true);
  // Read after mark_stopped's bump, so the timers armed below belong to this take only.
  const uint64_t g = generation.load();
  std::weak_ptr<RecordingState> weak = weak_from_this();
  auto cap = clock_->schedule_after(std::chrono::milliseconds(kRecordingCapMs),
                                    [weak, g, on_time_cap = std::move(on_time_cap)] {
                                      auto self = weak.lock();
                                      if (self && self->generation.load() == g) on_time_cap();
                                    });
  // Shared so that every re-armed tick calls the same callable.
  auto stuck = std::make_shared<std::function<void()>>(std::move(on_stuck));
  auto watchdog = clock_->schedule_after(kWatchdogPeriod, [weak, g, stuck] {
    if (auto self = weak.lock()) self->watchdog_tick(g, stuck);
  });
  std::lock_guard lock(timers_mutex_);
  // Index 1 is the watchdog; each watchdog_tick swaps in its next timer there.
  timers_ = {cap, watchdog};
}

void RecordingState::watchdog_tick(uint64_t g, std::shared_ptr<std::function<void()>> on_stuck) {
  if (generation.load() != g) return;
  if (recording.load()) {
    const uint64_t now = wall_ms(*clock_);
    const uint64_t stopped = stopped_at_ms.load();
    const bool key_up = !key_held.load() && stopped != 0;
    // With the key released at 3 s, the tick at 14 s sees 11 s, more than 10 s, and reports "key
    // up 11s ago".
    const bool key_lost = key_up && since(now, stopped) > kWatchdogKeyUpLimitMs;
    const bool overrun = since(now, started_at_ms.load()) > kWatchdogRunningLimitMs;
    if (key_lost || overrun) {
      auto reason = key_up ? fmt::format("key up {}s ago", since(now, stopped) / 1000)
                           : fmt::format("running {}s", since(now, started_at_ms.load()) / 1000);
      ov::core::log::warn(kTarget, "Recording stuck ({}); force-stopped, nothing transcribed [E-REC-01]", reason);
      (*on_stuck)();
    }
  }
  // A force stop moved the generation on: this recording's watch is over.
  if (generation.load() != g) return;
  std::weak_ptr<RecordingState> weak = weak_from_this();
  auto next = clock_->schedule_after(kWatchdogPeriod, [weak, g, on_stuck] {
    if (auto self = weak.lock()) self->watchdog_tick(g, on_stuck);
  });
  std::lock_guard lock(timers_mutex_);
  // Re-checked under the lock: a mark_stopped between scheduling and here has already emptied
  // timers_, so without this the new timer would not be cancelled.
  if (generation.load() != g) {
    next.cancel();
    return;
  }
  if (timers_.size() == 2) timers_[1] = next;
}

}  // namespace orvane::recording
