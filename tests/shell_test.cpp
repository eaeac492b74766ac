// The shell's parts that later subsystems plug into: the exit clean-up over
// the recording controller and the indicator, page loads, "recording-stopped"
// and the indicator window's warm-up.

#include "app/entry/events.h"
#include "app/indicator/indicator.h"
#include "app/ui/main_window.h"
#include "app/ui/window.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

// Records what the shell asks of the recording service, in order.
class RecordingControllerProbe final : public RecordingController {
 public:
  // Queries return fields the test sets directly, while each action the shell asks for is recorded
  // by name through note(), so a test can compare the exact sequence of requests.
  bool is_recording() const override { return recording; }
  SpeakerMuteState& mute_state() override { return mute; }
  void force_stop_recording() override { note("force_stop"); }
  void set_cancel_hotkey_active(bool active) override { note(active ? "cancel_on" : "cancel_off"); }
  void reset_to_idle() override { note("reset"); }
  std::atomic<bool>& first_run_capture() override { return first_run; }
  void on_microphone_disconnected() override { note("disconnected"); }

  // Returns a copy taken under the lock, so the test can read the list while the application may
  // still be adding to it.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return calls_;
  }
  // Shares the mutex with calls(), so calls noted from the application's threads and reads by the
  // test never interleave.
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls_.push_back(std::move(call));
  }

  // Atomic so the test can flip it while the application is running.
  std::atomic<bool> recording{false};
  std::atomic<bool> first_run{false};
  // The test sets muted and restore here and holds its lock to stand in for a mute change that is
  // under way.
  SpeakerMuteState mute;
  std::mutex mutex;
  std::vector<std::string> calls_;
};

// Counts window creations and interaction resets; every other post succeeds and does nothing. Here
// it is only offered to a slot that is already filled.
class IndicatorProbe final : public IndicatorHandle {
 public:
  // The comma operator counts first and then returns true.
  bool post_window_creation() override { return ++windows, true; }
  bool post_interaction_reset() override { return ++resets, true; }
  bool emit_retry_state(bool, uint32_t, uint32_t) override { return true; }
  bool emit_audio_levels(double) override { return true; }
  bool post_capture_paused(bool) override { return true; }
  std::atomic<int> windows{0};
  std::atomic<int> resets{0};
};

using Shell = AppFixture;

TEST_F(Shell, TheExitCleanUpStopsARunningRecordingAndResetsTheIndicator) {
  auto controller = std::make_shared<RecordingControllerProbe>();
  // Must be set before start(), so that setup installs this probe rather than the real controller.
  recording_controller_override = controller;
  start();
  // Setup fills the slot after App is registered, which is all start() waits for.
  ASSERT_TRUE(eventually([&] { return app()->recording_controller.get() == controller; }));
  // Setup fills the indicator slot once App is registered.
  ASSERT_TRUE(eventually([&] { return app()->indicator_handle.filled(); }));
  // The probe is never installed: setup has already filled the slot, and set() refuses a second
  // value.
  EXPECT_FALSE(app()->indicator_handle.set(std::make_shared<IndicatorProbe>())) << "a slot is filled once";
  // Gives the real indicator a window, so that the exit clean-up has one to remove, as checked
  // further down.
  ASSERT_TRUE(app()->indicator_handle.get()->post_window_creation());
  ASSERT_TRUE(eventually([&] { return backend->window_exists("indicator"); }));
  // With recording reported as running, the clean-up is expected to ask for force_stop before
  // anything else.
  controller->recording = true;
  // A mute change is in progress: the speakers are left alone, with a warning.
  controller->mute.muted = true;
  // Holding the mute lock makes the clean-up find a mute change in progress. finish() returns
  // while the lock is still held, so the exit does not block on it. It logs E-MUT-04 and leaves
  // muted set.
  std::unique_lock held(controller->mute.lock);

  app()->quit("tray");
  EXPECT_EQ(finish(), 0);
  held.unlock();
  EXPECT_EQ(controller->calls(), (std::vector<std::string>{"force_stop", "cancel_off", "reset"}));
  EXPECT_FALSE(backend->window_exists("indicator"));
  EXPECT_EQ(log_count("Speakers may stay muted: quit during a mute change [E-MUT-04]"), 1u);
  EXPECT_TRUE(controller->mute.muted);
}

TEST_F(Shell, SpeakersAreRestoredAtExitWhenTheApplicationMutedThem) {
  auto controller = std::make_shared<RecordingControllerProbe>();
  recording_controller_override = controller;
  start();
  ASSERT_TRUE(eventually([&] { return app()->recording_controller.get() == controller; }));
  controller->mute.muted = true;
  // Gives the mute state a saved output state to bring back. With the lock free, the clean-up can
  // restore it.
  controller->mute.restore = ov::platform::SavedOutputState{};
  app()->quit("tray");
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(controller->mute.muted) << "a successful restore clears the flag";
  // No force_stop here, because recording was never set to true.
  EXPECT_EQ(controller->calls(), (std::vector<std::string>{"cancel_off", "reset"}));
  // The "E-MUT-" prefix catches every mute error code at once.
  EXPECT_EQ(log_count("E-MUT-"), 0u);
}

TEST_F(Shell, AFinishedMainPageLoadClearsTheFirstRunCaptureFlag) {
  // Without automatic page loads, the test sends each load event itself.
  backend->set_auto_page_load(false);
  auto controller = std::make_shared<RecordingControllerProbe>();
  recording_controller_override = controller;
  start();
  ASSERT_TRUE(eventually([&] { return app()->recording_controller.get() == controller; }));
  on_main([&] { ASSERT_TRUE(build_main_window(*app())); });
  controller->first_run = true;
  backend->load_page("main", ov::webview::PageLoad::Started);
  // The empty job is a barrier. It returns once the main thread has handled the load event, so the
  // check after it sees the result. A Started load leaves the flag set, and only Finished clears
  // it.
  on_main([] {});
  EXPECT_TRUE(controller->first_run);
  backend->load_page("main", ov::webview::PageLoad::Finished);
  on_main([] {});
  EXPECT_FALSE(controller->first_run);
}

TEST_F(Shell, RecordingStoppedCarriesTheTimeSinceItsStart) {
  start();
  auto a = app();
  on_main([&] { ASSERT_TRUE(build_main_window(*a)); });
  auto ready = backend->invoke("main", "renderer_ready");
  ASSERT_TRUE(eventually([&] { return ready->ready(); }));

  // The base is the fixture clock's wall time, so the start times below are exact offsets from
  // what the code reads as now.
  const auto now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count());
  // A start 1000 ms ago gives a totalTime of 1000.0.
  emit_recording_stopped(a, DictationOutcome::Landed, now_ms - 1000);
  // With no start time, the payload has no totalTime key at all.
  emit_recording_stopped(a, DictationOutcome::Cancelled, std::nullopt);
  // A start 5000 ms in the future gives 0.0, not a negative time.
  emit_recording_stopped(a, DictationOutcome::Silent, now_ms + 5000);
  std::weak_ptr<App> gone;
  // An expired weak_ptr emits nothing. The count of 4 is auth-state-changed plus the three calls
  // above.
  emit_recording_stopped(gone, DictationOutcome::Failed, std::nullopt);

  auto events = page_events();
  ASSERT_EQ(events.size(), 4u);  // after "auth-state-changed"
  EXPECT_EQ(events[1].payload, (Json{{"totalTime", 1000.0}, {"outcome", "landed"}}));
  EXPECT_EQ(events[2].payload, (Json{{"outcome", "cancelled"}}));
  EXPECT_EQ(events[3].payload, (Json{{"totalTime", 0.0}, {"outcome", "silent"}}));
}

// The indicator window's warm-up: both pages share one engine process, so
// the window waits for the second after start-up and for the main page,
// whichever comes last.
class IndicatorWarmUp : public AppFixture {
 protected:
  // Timing in these tests starts from this settled point: the indicator exists, the start-up
  // record is logged, and the main thread has run what start-up posted.
  void start_and_settle() {
    start();
    ASSERT_TRUE(eventually([&] { return app()->indicator_handle.filled(); }));
    wait_for_startup_record();
    on_main([] {});
  }
  // Whether a window was made, once every job posted so far has run.
  size_t windows_made() {
    // A main-thread barrier comes first, then a job on the indicator thread whose completion is
    // awaited. Any window creation queued before that job has then reached the backend, and the
    // function counts its create_window calls labelled "indicator".
    on_main([] {});
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    EXPECT_TRUE(app()->indicator_handle.get()->job_sender().post([done](indicator::Indicator&) { done->set_value(); }));
    EXPECT_EQ(future.wait_for(kLimit), std::future_status::ready);
    const auto calls = backend->calls();
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& c) {
      return c.op == "create_window" && c.detail["label"] == "indicator";
    }));
  }
  void report_main_ready_again() {
    auto again = backend->invoke("main", "renderer_ready");
    ASSERT_TRUE(eventually([&] { return again->ready(); }));
  }
};

TEST_F(IndicatorWarmUp, ASecondPassedWaitsForTheMainPage) {
  start_and_settle();
  // One second has passed but the main page is not ready, so no window is made yet.
  clock->advance(1s);
  EXPECT_EQ(windows_made(), 0u);
  ready_main_page();
  ASSERT_TRUE(eventually([&] { return backend->window_exists("indicator"); }));
  // A reloaded main page makes no second one.
  report_main_ready_again();
  EXPECT_EQ(windows_made(), 1u);
}

TEST_F(IndicatorWarmUp, AReadyMainPageWaitsForTheSecond) {
  start_and_settle();
  ready_main_page();
  // The main page is ready, but the clock is 1 ms short of one second since start-up. The last
  // millisecond, at 1000 ms, releases the window.
  clock->advance(999ms);
  EXPECT_EQ(windows_made(), 0u);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return backend->window_exists("indicator"); }));
  EXPECT_EQ(windows_made(), 1u);
}

TEST_F(IndicatorWarmUp, AMainPageThatNeverLoadsHoldsItOnlyAsLongAsTheLoadWatch) {
  start_and_settle();
  // The main page never reports ready. The window is still held at 9 s and made at 10 s, when the
  // load watch gives up waiting.
  clock->advance(9s);
  EXPECT_EQ(windows_made(), 0u);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return backend->window_exists("indicator"); }));
}

TEST_F(IndicatorWarmUp, AQuitWithinTheFirstSecondMakesNone) {
  start_and_settle();
  // Quitting is set before both conditions are met, so the warm-up never makes a window.
  app()->quitting = true;
  ready_main_page();
  clock->advance(1s);
  EXPECT_EQ(windows_made(), 0u);
}

}  // namespace
}  // namespace orvane::testing
