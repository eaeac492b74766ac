/*
 * Drives RecordingState on a manual clock whose wall time is set past the epoch. start() counts
 * cap calls and counts stuck calls, and the stuck callback also clears the state, as a force stop
 * does. The tests advance the clock across the cap, the watchdog limits and a restart, then check
 * the counters, the log line and that no timer is left pending.
 */
#include "app/recording/state.h"

#include <gtest/gtest.h>

#include "app/recording/records.h"
#include "ov-core/testing/log_capture.h"

namespace orvane::recording {
namespace {

using namespace std::chrono_literals;

class StateTest : public ::testing::Test {
 protected:
  // A wall time past the epoch keeps wall_ms above 0; a release time of 0 would make the watchdog
  // ignore the released key.
  void SetUp() override { clock->set_wall_time(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}); }
  void start() {
    state->mark_started([this] { ++caps; },
                        [this] {
                          ++stuck;
                          // clear moves the generation on, so the watchdog stops re-arming and no
                          // job is left pending.
                          state->clear();  // what the force stop does
                        });
  }
  std::shared_ptr<ov::core::runtime::ManualClock> clock = std::make_shared<ov::core::runtime::ManualClock>();
  std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>(clock);
  int caps = 0;
  int stuck = 0;
  ov::core::testing::LogCapture logs;
};

TEST_F(StateTest, TheCapStopsAFullTakeBeforeTheWatchdogCouldDiscardIt) {
  start();
  EXPECT_TRUE(state->recording.load());
  EXPECT_TRUE(state->key_held.load());
  clock->advance(299'999ms);
  EXPECT_EQ(caps, 0);
  // The cap fires at exactly 300000 ms.
  clock->advance(1ms);
  EXPECT_EQ(caps, 1);
  // The cap callback here does not stop the recording, so the watchdog must still catch it.
  EXPECT_EQ(stuck, 0);
  // A stop that never came is still caught, later.
  clock->advance(10s);
  EXPECT_EQ(stuck, 0);
  // Ticks fall on even seconds: at 310 s the run is not over the 310000 ms limit; at 312 s it is.
  clock->advance(2s);
  EXPECT_EQ(stuck, 1);
  EXPECT_TRUE(logs.contains("Recording stuck (running 312s); force-stopped, nothing transcribed [E-REC-01]"));
  EXPECT_EQ(clock->pending_jobs(), 0u);
}

TEST_F(StateTest, AKeyReleasedWithoutAStopIsCaughtAfterTenSeconds) {
  start();
  clock->advance(3s);
  state->key_released();
  clock->advance(10s);
  EXPECT_EQ(stuck, 0);
  clock->advance(2s);
  // Released at 3 s: the ticks up to 12 s see at most 9 s; the 14 s tick sees 11 s.
  EXPECT_EQ(stuck, 1);
  EXPECT_TRUE(logs.contains("Recording stuck (key up 11s ago); force-stopped, nothing transcribed [E-REC-01]"));
}

TEST_F(StateTest, TimersOfAnEarlierRecordingNeverTouchTheNextOne) {
  start();
  clock->advance(1s);
  state->key_released();
  state->mark_stopped();
  // The second start at 1 s puts its cap at 301 s; the first take's cap, cancelled, was due at 300
  // s.
  start();
  const auto g = state->generation.load();
  clock->advance(299s);  // the first cap would have fired here
  EXPECT_EQ(caps, 0);
  EXPECT_EQ(stuck, 0);
  EXPECT_EQ(state->generation.load(), g);
  clock->advance(1s);
  EXPECT_EQ(caps, 1);
  // Cancels the second take's remaining watchdog, leaving nothing pending.
  state->mark_stopped();
  EXPECT_EQ(clock->pending_jobs(), 0u);
}

TEST(RecordsTest, FocusStatusesAndNoticeOutcomes) {
  EXPECT_EQ(focus_status_text(FocusStatus::Failed), "unknown");
  EXPECT_EQ(focus_status_note(FocusStatus::Failed), "E-FOC-01");
  EXPECT_EQ(focus_status_note(FocusStatus::Unknown), std::nullopt);
  EXPECT_EQ(focus_status_text(FocusStatus::Fallback), "fallback");
  EXPECT_EQ(outcome_for_notice(NoticeKind::Unreachable), DictationOutcome::Unreachable);
  EXPECT_EQ(outcome_for_notice(NoticeKind::Silent), DictationOutcome::Silent);
}

}  // namespace
}  // namespace orvane::recording
