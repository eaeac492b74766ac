/*
 * Drives a GestureController in hold and toggle mode with a manual clock and a fake handler, and
 * checks the handler calls, the controller's log lines and the gesture phase that each gesture
 * leaves behind. Every fixture test runs a real timer thread. advance() moves the manual clock and
 * lets that thread reach its next wait, so tap deadlines fall at exact simulated times. Calls made
 * from the timer thread are awaited with wait_for before they are checked. Calls made from presses
 * and releases are checked straight after the call.
 */
#include "ov-hotkey/service/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov-core/testing/log_capture.h"
#include "ov-hotkey/service/bindings.h"
#include "ov-hotkey/testing/fake_handler.h"

namespace ov::hotkey::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeHandler;

constexpr auto kR = RecordingHotkey::Recording;
constexpr auto kS = RecordingHotkey::Secondary;

class GestureTest : public ::testing::Test {
 protected:
  void SetUp() override { start(GestureMode::Hold); }

  void start(GestureMode mode) {
    // Built in hold mode unless a test passes another mode. The spawned timer thread shares
    // ownership of the controller.
    controller = std::make_shared<GestureController>(handler, clock, mode);
    auto thread = spawn_gesture_timers(controller);
    ASSERT_TRUE(thread.has_value());
    timer = std::move(*thread);
  }

  void TearDown() override {
    // shutdown() must come first: the timer thread keeps running until then, so joining without it
    // would wait forever.
    controller->shutdown();
    timer.join();
  }

  void press(RecordingHotkey h = kR) { controller->recording_hotkey_pressed(h); }
  void release(RecordingHotkey h = kR) { controller->recording_hotkey_released(h); }
  // Moves time and lets the timer thread settle on its next wait.
  void advance(core::runtime::Duration d) {
    clock->advance(d);
    // Lets the timer thread settle on its next wait after the jump. Tests that expect a timer-made
    // call still wait_for it before checking.
    clock->wait_for_blocked_waiters(1);
  }
  // A quick tap followed by a second press: the recording is locked on.
  void lock_recording() {
    // 100 ms held is under the 250 ms quick-tap limit, and the second press comes 100 ms after the
    // release, inside the 300 ms tap window. The phase becomes Locked with that second press still
    // held.
    press();
    advance(100ms);
    release();
    advance(100ms);
    press();
    ASSERT_EQ(controller->state().phase, GesturePhase::Locked);
    // Later checks see only the calls made after the lock.
    handler->clear();
  }
  std::vector<std::string> controller_log() const {
    // Only records under the controller's target are kept, so log lines from other code cannot
    // upset the exact ElementsAre checks.
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.target == "ov_hotkey::service::controller") out.push_back(r.message);
    }
    return out;
  }

  core::testing::LogCapture logs;
  std::shared_ptr<core::runtime::ManualClock> clock = std::make_shared<core::runtime::ManualClock>();
  // Built from clock, which is declared above it; members are initialised in declaration order.
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>(clock);
  std::shared_ptr<GestureController> controller;
  std::thread timer;
};

TEST_F(GestureTest, HoldOf250MsOrMoreStopsOnRelease) {
  press();
  // 250 ms is not under kQuickTapLimit, so the release counts as a hold and stops at once instead
  // of opening a tap window.
  advance(250ms);
  release();
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "stop"));
  EXPECT_THAT(controller_log(), ElementsAre("hotkey pressed; starting recording (hold)", "stopping recording (hold)"));
  EXPECT_EQ(controller->state().phase, GesturePhase::Idle);
}

TEST_F(GestureTest, LoneQuickTapIsCancelledExactlyAtTheTapDeadline) {
  press();
  // One millisecond short of the 250 ms limit, so the release only leaves a pending tap.
  advance(249ms);
  release();
  const auto released_at = clock->now();
  EXPECT_EQ(controller->state().phase, GesturePhase::TapPending);
  // The deadline is the release time plus 300 ms, so at 299 ms nothing has been sent yet.
  advance(299ms);
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start"));

  advance(1ms);
  // The cancel comes from the timer thread at the 300 ms mark, so the test waits for it rather
  // than reading the calls at once.
  ASSERT_TRUE(handler->wait_for("cancel"));
  auto calls = handler->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].what, "key_held(false)");
  EXPECT_EQ(calls[3].what, "cancel");
  // Calls are stamped with the manual clock, so the cancel lands exactly one tap window after the
  // release.
  EXPECT_EQ(calls[3].at - released_at, 300ms);
  EXPECT_THAT(controller_log(), ElementsAre("hotkey pressed; starting recording (hold)",
                                            "lone quick tap; discarding the recording (hold)"));
  EXPECT_EQ(controller->state().phase, GesturePhase::Idle);
}

TEST_F(GestureTest, TapThenPressLocksTheRecordingOn) {
  press();
  advance(100ms);
  release();
  // The second press comes 299 ms after the release, just inside the 300 ms window.
  advance(299ms);
  press();
  EXPECT_EQ(controller->state().phase, GesturePhase::Locked);
  EXPECT_TRUE(logs.contains("double-press; recording locked on (hold)"));
  release();
  // Locking also drops the tap deadline, so five seconds later no cancel has been sent.
  advance(5s);  // well past the old tap deadline
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start"));
  EXPECT_TRUE(handler->recording);
}

// Two presses of a locked recording, `gap` ms apart.
class LockedDoublePressTest : public GestureTest, public ::testing::WithParamInterface<int> {};

TEST_P(LockedDoublePressTest, StopsOnlyWithin300Ms) {
  // The gap runs from press to press: 10 ms held plus gap minus 10 ms released. A gap of 300 stops
  // the recording and 301 does not, so the window includes its limit.
  const auto gap = std::chrono::milliseconds(GetParam());
  lock_recording();
  release();
  // Puts the locking press far outside the 300 ms window, so only the two presses below can form
  // the stopping pair.
  advance(1s);
  press();
  advance(10ms);
  release();
  advance(gap - 10ms);
  press();
  if (gap <= 300ms) {
    EXPECT_THAT(handler->names(), ElementsAre("key_held(false)", "stop"));
    EXPECT_TRUE(logs.contains("double-press; stopping locked recording (hold)"));
    EXPECT_EQ(controller->state().phase, GesturePhase::Idle);
  } else {
    EXPECT_THAT(handler->names(), IsEmpty());
    EXPECT_EQ(controller->state().phase, GesturePhase::Locked);
  }
}
INSTANTIATE_TEST_SUITE_P(Gaps, LockedDoublePressTest, ::testing::Values(300, 301));

TEST_F(GestureTest, DoublePressMustUseTheSameHotkeyToStop) {
  lock_recording();
  release();
  press(kR);
  release(kR);
  advance(50ms);
  // A kS press 50 ms after the kR press is well inside the window, yet it does not count as the
  // second press of a kR pair.
  press(kS);
  EXPECT_THAT(handler->names(), IsEmpty());
  EXPECT_EQ(controller->state().phase, GesturePhase::Locked);
}

TEST_F(GestureTest, QuickTapFollowedByTheOtherHotkeyDiscardsThenStartsAfresh) {
  press(kR);
  advance(100ms);
  release(kR);
  advance(100ms);
  // A press of the other hotkey inside the tap window does not lock. The pending tap's recording
  // is cancelled and a new hold starts, so the phase ends as Holding.
  press(kS);
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "cancel",
                                            "key_held(true)", "start"));
  EXPECT_EQ(controller->state().phase, GesturePhase::Holding);
}

TEST_F(GestureTest, FreshPressAfterDiscardDoesNotStartWhileTheOldRecordingStillRuns) {
  // The cancel has not taken effect yet when the fresh press is judged.
  handler->follow_calls = false;
  press(kR);
  // Set by hand and left true after the cancel, so the kS press finds a recording still running,
  // starts nothing and leaves the phase Idle.
  handler->recording = true;
  advance(100ms);
  release(kR);
  press(kS);
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "cancel"));
  EXPECT_EQ(controller->state().phase, GesturePhase::Idle);
}

TEST_F(GestureTest, KeyRepeatIsIgnoredInBothModes) {
  for (auto mode : {GestureMode::Hold, GestureMode::Toggle}) {
    // Each round starts from a cleared fake and ends with reset_gestures, so the key held in one
    // mode does not leak into the next.
    controller->set_mode(mode);
    handler->clear();
    handler->recording = false;
    press();
    // A repeated press of the held hotkey, and a press of the other hotkey while one is down, both
    // change nothing.
    press();
    press(kS);
    EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start")) << static_cast<int>(mode);
    release();
    controller->reset_gestures();
  }
}

TEST_F(GestureTest, ReleaseWhileStillStartingDefersTheStop) {
  handler->follow_calls = false;
  press();
  // Still starting when the release comes after 300 ms, so the stop cannot happen yet and is
  // requested for after the start instead.
  handler->starting = true;
  advance(300ms);
  release();
  EXPECT_THAT(handler->names(),
              ElementsAre("key_held(true)", "start", "key_held(false)", "stop_after_start(true)"));
  EXPECT_TRUE(logs.contains("recording still starting; will stop after start completes (hold)"));
}

TEST_F(GestureTest, QuickReleaseWhileStartingIsCancelledByTheTapWindow) {
  handler->follow_calls = false;
  press();
  handler->starting = true;
  advance(100ms);
  // A 100 ms release while starting is still a quick tap, and the timer's cancel 300 ms later is
  // sent even though the start has not finished.
  release();
  advance(300ms);
  ASSERT_TRUE(handler->wait_for("cancel"));
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "cancel"));
}

TEST_F(GestureTest, PressWhileProcessingOnlyLogs) {
  for (auto mode : {GestureMode::Hold, GestureMode::Toggle}) {
    controller->set_mode(mode);
    logs.clear();
    // With processing set, neither mode calls the handler, and the release adds no log line.
    handler->processing = true;
    press();
    advance(500ms);
    release();
    EXPECT_THAT(handler->names(), IsEmpty());
    EXPECT_THAT(controller_log(), ElementsAre("ignoring hotkey press while processing the previous recording"));
    EXPECT_EQ(controller->state().phase, GesturePhase::Idle);
  }
}

TEST_F(GestureTest, HoldPressAndReleaseLeaveARecordingStartedElsewhereAlone) {
  // The recording was not started by this controller, so a hold neither starts it nor stops it on
  // release.
  handler->recording = true;
  press();
  advance(500ms);
  release();
  EXPECT_THAT(handler->names(), IsEmpty());
  EXPECT_TRUE(handler->recording);
}

TEST_F(GestureTest, AnotherKeyWhileHoldingCancelsAndIgnoresTheRelease) {
  press();
  advance(400ms);
  // Another key 400 ms into a hold cancels the recording at once. The release that follows is
  // swallowed, and the check below shows that it also clears ignore_next_release.
  controller->other_key_pressed();
  release();
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "cancel"));
  EXPECT_TRUE(logs.contains("another key pressed while holding the hotkey; cancelling dictation (hold)"));
  EXPECT_FALSE(controller->state().ignore_next_release);
  // The next hold works normally again.
  handler->clear();
  press();
  advance(300ms);
  release();
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "stop"));
}

TEST_F(GestureTest, AnotherKeyWhileTheLockingPressIsHeldCancels) {
  lock_recording();
  // lock_recording leaves the locking press held, so another key here cancels the locked
  // recording.
  controller->other_key_pressed();
  EXPECT_THAT(handler->names(), ElementsAre("key_held(false)", "cancel"));
  EXPECT_EQ(controller->state().phase, GesturePhase::Idle);
}

TEST_F(GestureTest, AnotherKeyBetweenLockedPressesBreaksTheStoppingDoublePress) {
  lock_recording();
  release();
  press();
  release();
  // Another key between the two presses breaks the pair, so the press 100 ms later does not stop
  // the recording.
  controller->other_key_pressed();
  advance(100ms);
  press();
  EXPECT_THAT(handler->names(), IsEmpty());
  EXPECT_EQ(controller->state().phase, GesturePhase::Locked);
}

struct TogglePressCase {
  const char* name;
  bool starting, recording, processing;
  std::vector<std::string> calls;
  const char* log;
};

class TogglePressTest : public GestureTest, public ::testing::WithParamInterface<TogglePressCase> {};

// The cases are tried in order: starting wins even while recording, recording wins even while
// processing, processing blocks a start, and only the idle case starts. The 1 s hold and the
// release add no calls in toggle mode.
TEST_P(TogglePressTest, FirstMatchingRuleWins) {
  const auto& c = GetParam();
  controller->set_mode(GestureMode::Toggle);
  // Keeps the four flags as the case sets them, so only the decision for the press is seen.
  handler->follow_calls = false;
  handler->starting = c.starting;
  handler->recording = c.recording;
  handler->processing = c.processing;
  press();
  advance(1s);
  release();
  EXPECT_EQ(handler->names(), c.calls);
  EXPECT_THAT(controller_log(), ElementsAre(c.log));
}

// Each case is named by its name field, which gives readable test names.
INSTANTIATE_TEST_SUITE_P(
    Rules, TogglePressTest,
    ::testing::Values(
        TogglePressCase{"StartingEvenWhileRecording", true, true, false, {"stop_after_start(true)"},
                        "hotkey pressed during startup; will stop after start completes"},
        TogglePressCase{"Recording", false, true, true, {"key_held(false)", "stop"}, "hotkey pressed; stopping recording"},
        TogglePressCase{"Processing", false, false, true, {},
                        "ignoring hotkey press while processing the previous recording"},
        TogglePressCase{"Idle", false, false, false, {"key_held(true)", "start"}, "hotkey pressed; starting recording"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GestureTest, ToggleModeIgnoresOtherKeys) {
  controller->set_mode(GestureMode::Toggle);
  press();
  // In toggle mode another key neither cancels the recording nor swallows the release.
  controller->other_key_pressed();
  release();
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start"));
}

TEST_F(GestureTest, ToggleEntryPointIgnoresTheHoldMode) {
  // toggle() starts and then stops even though the fixture is in hold mode.
  controller->toggle();
  controller->toggle();
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "stop"));
}

TEST_F(GestureTest, ResetWhileHoldingEndsTheHold) {
  press();
  // A reset during a hold stops the recording the way a release would, and it also clears
  // key_down.
  controller->reset_gestures();
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "stop"));
  const auto s = controller->state();
  EXPECT_EQ(s.phase, GesturePhase::Idle);
  EXPECT_FALSE(s.key_down);
}

TEST_F(GestureTest, ResetClearsAPendingTapSoTheTimerDoesNothing) {
  handler->follow_calls = false;
  press();
  advance(100ms);
  release();
  handler->recording = false;
  // The reset drops the pending tap's deadline, so after one more second the timer thread sends
  // nothing.
  controller->reset_gestures();
  handler->clear();
  advance(1s);
  EXPECT_THAT(handler->names(), IsEmpty());
}

TEST_F(GestureTest, EventSinkRoutesByBindingId) {
  auto sink = gesture_event_sink(controller);
  // Presses of Cancel and Repaste become handler calls. The Cancel release and the unbound ids 7
  // and 0 are dropped.
  sink({HotkeyEventKind::Pressed, BindingId::Cancel});
  sink({HotkeyEventKind::Pressed, BindingId::Repaste});
  sink({HotkeyEventKind::Released, BindingId::Cancel});
  sink({HotkeyEventKind::Pressed, static_cast<BindingId>(7)});
  sink({HotkeyEventKind::Pressed, static_cast<BindingId>(0)});
  EXPECT_THAT(handler->names(), ElementsAre("cancel", "repaste"));

  handler->clear();
  sink({HotkeyEventKind::Pressed, BindingId::Secondary});
  advance(100ms);
  sink({HotkeyEventKind::Released, BindingId::Secondary});
  EXPECT_EQ(controller->state().pending_tap_hotkey, kS);
  sink({HotkeyEventKind::Pressed, BindingId::Secondary});
  // A Secondary tap followed by a press inside the window locks, just as direct calls would.
  EXPECT_EQ(controller->state().phase, GesturePhase::Locked);
  // Arrives while the locking press is still held, so it cancels the locked recording.
  sink({HotkeyEventKind::OtherKeyPressed, BindingId::Secondary});
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "cancel"));
}

TEST(GestureSinkTest, EventsAfterTheControllerIsGoneAreDropped) {
  auto clock = std::make_shared<core::runtime::ManualClock>();
  auto handler = std::make_shared<FakeHandler>(clock);
  auto controller = std::make_shared<GestureController>(handler, clock, GestureMode::Toggle);
  auto sink = gesture_event_sink(controller);
  // Drops the only strong owner; no timer thread was spawned here. The sink's weak pointer is then
  // empty, so both events are dropped.
  controller.reset();
  sink({HotkeyEventKind::Pressed, BindingId::Recording});
  sink({HotkeyEventKind::Pressed, BindingId::Cancel});
  EXPECT_THAT(handler->names(), IsEmpty());
}

// A modifier-only hold hotkey seen through the dispatcher: another key cancels
// and the hotkey's own release changes nothing.
TEST_F(GestureTest, ModifierOnlyHotkeyPlusAnotherKeyCancelsThroughTheDispatcher) {
  KeyboardState keyboard;
  // Control+Alt has no ordinary key, so A pressed while both are down reaches the controller as
  // another key.
  auto binding = parse_binding("Control+Alt");
  ASSERT_TRUE(binding.has_value());
  keyboard.insert_binding(BindingId::Recording, *binding, true);
  auto sink = gesture_event_sink(controller);
  auto key = [&](KeyCode code, bool down) {
    for (const auto& e : keyboard.apply(code, down)) sink(e);
  };
  key(keys::kLeftControl, true);
  key(keys::kLeftAlt, true);
  advance(400ms);
  key(keys::kA, true);
  key(keys::kA, false);
  key(keys::kLeftAlt, false);
  key(keys::kLeftControl, false);
  // The releases of A, Alt and Control after the cancel add nothing.
  EXPECT_THAT(handler->names(), ElementsAre("key_held(true)", "start", "key_held(false)", "cancel"));
  EXPECT_EQ(controller->state().phase, GesturePhase::Idle);
}

}  // namespace
}  // namespace ov::hotkey::service
