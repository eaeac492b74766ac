#pragma once
// Hold and toggle gestures of the two recording hotkeys.
//
// Pure decision logic: hotkey presses, releases and one tap deadline come in,
// calls on the HotkeyHandler and log lines go out. Every decision and the
// handler calls it makes happen under one gesture lock, so a decision and its
// effect are atomic with respect to other hotkey events and the timer. The
// tap deadline is served by a timer thread that waits on the injected clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ov-core/runtime/clock.h"
#include "ov-core/runtime/thread.h"
#include "ov-hotkey/service/handler.h"
#include "ov-hotkey/service/types.h"

namespace ov::hotkey::service {

using core::runtime::Instant;

// A release this soon after its press is a quick tap.
inline constexpr std::chrono::milliseconds kQuickTapLimit{250};
// A quick tap is discarded unless the same hotkey is pressed again this soon.
inline constexpr std::chrono::milliseconds kTapWindow{300};
// While locked, two presses of the same hotkey this close stop the recording.
inline constexpr std::chrono::milliseconds kDoublePressWindow{300};

enum class GestureMode : std::uint8_t { Hold, Toggle };

enum class GesturePhase : std::uint8_t { Idle = 0, Holding = 1, TapPending = 2, Locked = 3 };

struct LockedTap {
  Instant at;
  RecordingHotkey hotkey;
  friend bool operator==(const LockedTap&, const LockedTap&) = default;
};

struct GestureState {
  std::optional<Instant> press_time;
  std::optional<Instant> tap_deadline;
  std::optional<LockedTap> locked_tap;
  bool key_down = false;
  bool lock_press_held = false;
  bool ignore_next_release = false;
  std::optional<RecordingHotkey> pending_tap_hotkey;
  GesturePhase phase = GesturePhase::Idle;
};

class GestureController {
 public:
  GestureController(std::shared_ptr<HotkeyHandler> handler, std::shared_ptr<core::runtime::Clock> clock,
                    GestureMode mode);
  GestureController(const GestureController&) = delete;
  GestureController& operator=(const GestureController&) = delete;

  void set_mode(GestureMode mode);
  GestureMode mode() const;

  void recording_hotkey_pressed(RecordingHotkey hotkey);
  void recording_hotkey_released(RecordingHotkey hotkey);
  // A non-modifier key went down while a modifier-only recording hotkey is held.
  void other_key_pressed();
  // The toggle decision whatever the mode (a second launch asking to toggle).
  void toggle();
  // Back to idle before a new accelerator is captured.
  void reset_gestures();

  // Routes one dispatcher event: presses and releases of ids 1 and 2 become
  // gestures, a press of id 3 cancels, a press of id 4 repastes; the rest is
  // ignored.
  void handle_event(const HotkeyEvent& event);

  // Body of the timer thread; returns once shutdown() was called.
  void run_gesture_timers();
  // Ends the timer thread.
  void shutdown();

  bool key_down() const;
  GestureState state() const;
  HotkeyHandler& handler() const { return *handler_; }

 private:
  using Lock = std::unique_lock<std::mutex>;
  // Each runs with the gesture lock held (`lock` proves it).
  void release_hold(const Lock& lock);
  void toggle_press(const Lock& lock);
  void hold_press(const Lock& lock, RecordingHotkey hotkey, Instant now);
  void discard_pending_tap(const Lock& lock);
  // Releases the lock and wakes the timer thread.
  void finish(Lock& lock);

  const std::shared_ptr<HotkeyHandler> handler_;
  const std::shared_ptr<core::runtime::Clock> clock_;
  std::atomic<bool> toggle_mode_;
  std::atomic<bool> shutdown_{false};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  GestureState state_;
  std::uint64_t wakes_ = 0;  // bumped on every change the timer must look at
};

// The event sink given to the dispatcher. It holds the controller weakly; once
// the controller is gone every event is dropped.
HotkeyEventSink gesture_event_sink(std::weak_ptr<GestureController> controller);

using core::runtime::try_spawn_thread;

// Starts the timer thread "ov-hotkey-timers", which keeps the controller alive
// until shutdown(). Fails with the system's text when no thread can be made.
std::expected<std::thread, std::string> spawn_gesture_timers(std::shared_ptr<GestureController> controller);

}  // namespace ov::hotkey::service
