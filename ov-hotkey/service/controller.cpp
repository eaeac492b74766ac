/*
 * Turns recording-hotkey presses, releases and other-key presses into start, stop and cancel calls
 * on a HotkeyHandler, in toggle or hold mode. In hold mode a press starts recording and a release
 * stops it. A quick tap instead leaves a pending tap: a second press of the same hotkey within the
 * tap window locks recording on, and otherwise the timer discards it. While locked, a timely
 * double press stops it. Gesture state lives in state_ under mutex_, and each entry point ends
 * with finish, which wakes the timer thread started by spawn_gesture_timers; shutdown ends that
 * thread's loop.
 */
#include "ov-hotkey/service/controller.h"

#include <system_error>

#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace ov::hotkey::service {
namespace {

constexpr std::string_view kTarget = "ov_hotkey::service::controller";

// Only Recording and Secondary drive gestures; every other id maps to nullopt and is handled
// directly in handle_event.
std::optional<RecordingHotkey> recording_hotkey_of(BindingId id) {
  switch (id) {
    case BindingId::Recording: return RecordingHotkey::Recording;
    case BindingId::Secondary: return RecordingHotkey::Secondary;
    default: return std::nullopt;
  }
}

}  // namespace

// The mode is kept in an atomic so set_mode and mode never take mutex_.
GestureController::GestureController(std::shared_ptr<HotkeyHandler> handler,
                                     std::shared_ptr<core::runtime::Clock> clock, GestureMode mode)
    : handler_(std::move(handler)), clock_(std::move(clock)), toggle_mode_(mode == GestureMode::Toggle) {}

void GestureController::set_mode(GestureMode mode) { toggle_mode_.store(mode == GestureMode::Toggle); }

GestureMode GestureController::mode() const {
  return toggle_mode_.load() ? GestureMode::Toggle : GestureMode::Hold;
}

void GestureController::recording_hotkey_pressed(RecordingHotkey hotkey) {
  // The mode is read once, before locking, so each event is handled entirely under one mode even
  // if set_mode runs concurrently.
  const bool toggle_mode = toggle_mode_.load();
  Lock lock(mutex_);
  const Instant now = clock_->now();
  // key_down is tracked in both modes, so any further press before a release is ignored, whichever
  // recording hotkey sends it.
  if (state_.key_down) {
    // Auto-repeat, or the other recording hotkey while this one is down.
    finish(lock);
    return;
  }
  state_.key_down = true;
  if (toggle_mode) {
    toggle_press(lock);
  } else {
    hold_press(lock, hotkey, now);
  }
  finish(lock);
}

void GestureController::hold_press(const Lock& lock, RecordingHotkey hotkey, Instant now) {
  state_.press_time = now;
  switch (state_.phase) {
    case GesturePhase::Locked:
      // Example: the Recording hotkey is tapped at t while locked, then pressed again at t+d with
      // d no more than kDoublePressWindow and no other key in between, which stops recording. A
      // late press or a press of the other hotkey just records a new tap; a press while locked
      // never starts a recording.
      if (state_.locked_tap && state_.locked_tap->hotkey == hotkey && now - state_.locked_tap->at <= kDoublePressWindow) {
        core::log::info(kTarget, "double-press; stopping locked recording (hold)");
        state_.phase = GesturePhase::Idle;
        state_.locked_tap.reset();
        release_hold(lock);
      } else {
        state_.locked_tap = LockedTap{now, hotkey};
      }
      return;
    case GesturePhase::TapPending:
      if (state_.pending_tap_hotkey == hotkey) {
        // The second press of a double press locks the recording on; the
        // recording started by the first press simply goes on.
        state_.tap_deadline.reset();
        state_.pending_tap_hotkey.reset();
        state_.phase = GesturePhase::Locked;
        // Marks the second press as still physically down, so other_key_pressed treats it like
        // Holding until it is released.
        state_.lock_press_held = true;
        state_.locked_tap.reset();
        core::log::info(kTarget, "double-press; recording locked on (hold)");
        return;
      }
      // The other recording hotkey: the pending tap was a lone one; then this
      // press counts as a fresh press.
      discard_pending_tap(lock);
      break;
    case GesturePhase::Idle:
    case GesturePhase::Holding:
      break;
  }
  // A press while a recording is running or starting leaves the phase unchanged; a press during
  // processing is dropped.
  if (handler_->is_recording() || handler_->is_starting()) return;
  if (handler_->is_processing()) {
    core::log::info(kTarget, "ignoring hotkey press while processing the previous recording");
    return;
  }
  core::log::info(kTarget, "hotkey pressed; starting recording (hold)");
  state_.phase = GesturePhase::Holding;
  handler_->set_key_held(true);
  handler_->start_recording();
}

// Runs when the tap deadline passes on the timer thread, or when the other hotkey interrupts a
// pending tap; it cancels rather than stops.
void GestureController::discard_pending_tap(const Lock&) {
  state_.tap_deadline.reset();
  state_.pending_tap_hotkey.reset();
  state_.phase = GesturePhase::Idle;
  handler_->set_key_held(false);
  if (handler_->is_recording() || handler_->is_starting()) {
    core::log::info(kTarget, "lone quick tap; discarding the recording (hold)");
    handler_->cancel_recording();
  }
}

// During startup the stop is deferred through set_stop_after_start, because there is nothing to
// stop yet.
void GestureController::toggle_press(const Lock&) {
  if (handler_->is_starting()) {
    core::log::info(kTarget, "hotkey pressed during startup; will stop after start completes");
    handler_->set_stop_after_start(true);
  } else if (handler_->is_recording()) {
    core::log::info(kTarget, "hotkey pressed; stopping recording");
    handler_->set_key_held(false);
    handler_->stop_recording();
  } else if (handler_->is_processing()) {
    core::log::info(kTarget, "ignoring hotkey press while processing the previous recording");
  } else {
    core::log::info(kTarget, "hotkey pressed; starting recording");
    handler_->set_key_held(true);
    handler_->start_recording();
  }
}

// If neither recording nor starting, only the held flag is cleared.
void GestureController::release_hold(const Lock&) {
  handler_->set_key_held(false);
  if (handler_->is_recording()) {
    core::log::info(kTarget, "stopping recording (hold)");
    handler_->stop_recording();
  } else if (handler_->is_starting()) {
    core::log::info(kTarget, "recording still starting; will stop after start completes (hold)");
    handler_->set_stop_after_start(true);
  }
}

void GestureController::recording_hotkey_released(RecordingHotkey hotkey) {
  const bool toggle_mode = toggle_mode_.load();
  Lock lock(mutex_);
  const Instant now = clock_->now();
  // Cleared in both modes so that the next press counts as a fresh press.
  state_.key_down = false;
  if (!toggle_mode) {
    state_.lock_press_held = false;
    // Set by other_key_pressed after a cancel, so the release of that cancelled hold neither stops
    // anything nor starts a tap.
    if (state_.ignore_next_release) {
      state_.ignore_next_release = false;
    } else if (state_.phase == GesturePhase::Holding) {
      // Example: a press at 0 and a release before kQuickTapLimit gives TapPending with a deadline
      // of now + kTapWindow. A missing press_time counts as a long hold and stops at once.
      const bool quick_tap = state_.press_time && now - *state_.press_time < kQuickTapLimit;
      if (quick_tap) {
        // The recording keeps running and the key stays held towards the
        // application until the tap window tells a lone tap from a double press.
        state_.phase = GesturePhase::TapPending;
        state_.pending_tap_hotkey = hotkey;
        state_.tap_deadline = now + kTapWindow;
      } else {
        state_.phase = GesturePhase::Idle;
        release_hold(lock);
      }
    }
  }
  finish(lock);
}

void GestureController::other_key_pressed() {
  const bool toggle_mode = toggle_mode_.load();
  Lock lock(mutex_);
  if (!toggle_mode) {
    // The hotkey counts as held in Holding, or while the second press of a locking double press is
    // still down.
    const bool holding = state_.phase == GesturePhase::Holding ||
                         (state_.phase == GesturePhase::Locked && state_.lock_press_held);
    if (holding) {
      core::log::info(kTarget, "another key pressed while holding the hotkey; cancelling dictation (hold)");
      state_.phase = GesturePhase::Idle;
      state_.lock_press_held = false;
      state_.ignore_next_release = true;
      handler_->set_key_held(false);
      handler_->cancel_recording();
    } else if (state_.phase == GesturePhase::Locked) {
      // Other keys between the two presses of a stopping double press break it.
      state_.locked_tap.reset();
    }
  }
  finish(lock);
}

// Applies toggle_press whatever the mode, without touching key_down or the phase.
void GestureController::toggle() {
  Lock lock(mutex_);
  toggle_press(lock);
  finish(lock);
}

void GestureController::reset_gestures() {
  Lock lock(mutex_);
  const GesturePhase before = state_.phase;
  state_.tap_deadline.reset();
  state_.locked_tap.reset();
  state_.key_down = false;
  state_.lock_press_held = false;
  state_.ignore_next_release = false;
  state_.pending_tap_hotkey.reset();
  state_.phase = GesturePhase::Idle;
  // Only a non-Idle gesture needs releasing; from Idle, nothing is stopped.
  if (before != GesturePhase::Idle) release_hold(lock);
  finish(lock);
}

void GestureController::handle_event(const HotkeyEvent& event) {
  const auto hotkey = recording_hotkey_of(event.id);
  switch (event.kind) {
    case HotkeyEventKind::Pressed:
      if (hotkey) {
        recording_hotkey_pressed(*hotkey);
      } else if (event.id == BindingId::Cancel) {
        handler_->cancel_recording();
      } else if (event.id == BindingId::Repaste) {
        handler_->repaste();
      }
      return;
    case HotkeyEventKind::Released:
      if (hotkey) recording_hotkey_released(*hotkey);
      return;
    case HotkeyEventKind::OtherKeyPressed:
      // Other keys matter only for events whose id is a recording hotkey.
      if (hotkey) other_key_pressed();
      return;
  }
}

// The counter lets the timer's wait predicate tell a real change from a spurious wakeup; notifying
// after unlocking lets the woken thread take the mutex at once.
void GestureController::finish(Lock& lock) {
  ++wakes_;
  lock.unlock();
  cv_.notify_all();
}

void GestureController::run_gesture_timers() {
  Lock lock(mutex_);
  while (!shutdown_.load()) {
    // The loop holds the lock except while waiting. With no deadline it waits on Instant::max
    // until finish or shutdown wakes it, then recomputes the deadline.
    if (state_.tap_deadline && clock_->now() >= *state_.tap_deadline) discard_pending_tap(lock);
    const std::uint64_t seen = wakes_;
    const Instant deadline = state_.tap_deadline.value_or(Instant::max());
    // seen is taken before waiting, so any finish or shutdown in between changes wakes_ and ends
    // the wait.
    clock_->wait_until(lock, cv_, deadline, [&] { return shutdown_.load() || wakes_ != seen; });
  }
}

void GestureController::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // The flag and counter change under mutex_, so the timer cannot check its predicate and then
    // sleep through the shutdown.
    shutdown_.store(true);
    ++wakes_;
  }
  cv_.notify_all();
}

bool GestureController::key_down() const {
  std::lock_guard lock(mutex_);
  return state_.key_down;
}

// Returns a copy taken under the lock, so callers read a consistent snapshot.
GestureState GestureController::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

HotkeyEventSink gesture_event_sink(std::weak_ptr<GestureController> controller) {
  // Only a weak_ptr is held, so the sink does not keep the controller alive; events arriving after
  // it is destroyed are dropped.
  return [weak = std::move(controller)](const HotkeyEvent& event) {
    if (auto c = weak.lock()) c->handle_event(event);
  };
}

std::expected<std::thread, std::string> spawn_gesture_timers(std::shared_ptr<GestureController> controller) {
  // The thread owns a shared_ptr, so the controller outlives it until run_gesture_timers returns,
  // which only happens after shutdown().
  return try_spawn_thread("ov-hotkey-timers", [controller = std::move(controller)] { controller->run_gesture_timers(); });
}

}  // namespace ov::hotkey::service
