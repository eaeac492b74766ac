#pragma once
// The state of the one recording that may run, shared with its two timers:
// the time cap that stops a long take normally, and the watchdog that throws
// away a recording nobody stopped. Every field is atomic; the timers belong to
// the generation read when they were armed, and mark_stopped moves it on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ov-core/runtime/clock.h"

namespace orvane::recording {

// A take that reaches this length is stopped and transcribed.
inline constexpr uint64_t kRecordingCapMs = 300'000;
// Past this the watchdog discards a recording; later than the cap, so the
// cap's normal stop always wins and a full-length take is never lost.
inline constexpr uint64_t kWatchdogRunningLimitMs = 310'000;
// A key released this long ago without a stop means the stop was lost.
inline constexpr uint64_t kWatchdogKeyUpLimitMs = 10'000;
inline constexpr auto kWatchdogPeriod = std::chrono::seconds(2);

// Milliseconds since the Unix epoch on `clock`'s wall time; 0 before it.
uint64_t wall_ms(const ov::core::runtime::Clock& clock);

class RecordingState : public std::enable_shared_from_this<RecordingState> {
 public:
  explicit RecordingState(std::shared_ptr<ov::core::runtime::Clock> clock) : clock_(std::move(clock)) {}

  std::atomic<uint64_t> started_at_ms{0};
  std::atomic<uint64_t> stopped_at_ms{0};
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> recording{false};
  std::atomic<bool> key_held{false};

  // The timer callbacks run on the clock's timer thread: they must only hand
  // work on. The watchdog is called once per stuck recording.
  void mark_started(std::function<void()> on_time_cap, std::function<void()> on_stuck);
  void mark_stopped();
  // mark_stopped and both times cleared: how every early end leaves the state.
  void clear();
  // The key's release, as the hotkey handler reports it.
  void key_released();

  ov::core::runtime::Clock& clock() const { return *clock_; }

 private:
  void watchdog_tick(uint64_t generation, std::shared_ptr<std::function<void()>> on_stuck);

  const std::shared_ptr<ov::core::runtime::Clock> clock_;
  std::mutex timers_mutex_;
  std::vector<ov::core::runtime::TimerHandle> timers_;
};

}  // namespace orvane::recording
