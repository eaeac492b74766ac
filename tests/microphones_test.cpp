// The application's microphones: the watcher that keeps the list and tells
// the main page about changes, and a take through the App's capture session.

#include <cmath>

#include "app/ui/main_window.h"
#include "app/recording/capture.h"
#include "app/ui/window.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using ov::os::sim::simple_microphone;

// Microphone tests on the whole app. They read the app's list under its mutex and drive the
// watcher by moving the clock.
class Microphones : public AppFixture {
 protected:
  ov::os::sim::SimMicrophones& mics() { return desktop->microphones(); }

  // Makes the main page ready, so that events reach it instead of waiting.
  void open_main_page() {
    auto a = app();
    // Builds the main window on the main thread, then marks the page ready so microphone events
    // reach it instead of waiting.
    on_main([&] { ASSERT_TRUE(build_main_window(*a)); });
    auto ready = backend->invoke("main", "renderer_ready");
    ASSERT_TRUE(eventually([&] { return ready->ready(); }));
  }
  std::vector<Microphone> listed() {
    auto a = app();
    // Copied under microphones_mutex, because the watcher replaces the list while tests read it.
    std::lock_guard lock(a->microphones_mutex);
    return a->microphones;
  }
  // Moves the clock on in small steps until `done` holds.
  template <class F>
  bool advance_until(F done) {
    // Each probe checks first and only then moves the clock by 500 ms, so the watcher's next pass
    // runs between checks.
    return eventually([&] {
      if (done()) return true;
      clock->advance(std::chrono::milliseconds(500));
      return done();
    });
  }
};

TEST_F(Microphones, TheWatcherReportsChangesFromItsSecondPassOnRenamesIncluded) {
  mics().plug(simple_microphone("built-in", "MacBook Microphone"), true);
  // Plugged but never listed: the first list holds only the built-in microphone, with its id
  // prefixed by coreaudio:.
  mics().plug(simple_microphone("speaker.monitor", "Monitor"));
  start();
  open_main_page();
  const std::vector<Microphone> first{{"coreaudio:built-in", "MacBook Microphone"}};
  ASSERT_TRUE(eventually([&] { return listed() == first; })) << "the first pass fills the list";
  // The first pass fills the list quietly; only later passes log a change and notify the page.
  EXPECT_EQ(log_count("Microphone list changed"), 0u);
  EXPECT_EQ(events_named("microphones-changed"), 0u);

  mics().plug(simple_microphone("usb", "USB Mic"));
  ASSERT_TRUE(advance_until([&] { return listed().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return events_named("microphones-changed") == 1; }));
  EXPECT_EQ(log_count("Microphone list changed (2 devices)"), 1u);

  mics().rename("usb", "Podcast Mic");
  // A rename with the same two devices counts as a change, so the "(2 devices)" line now appears
  // twice.
  ASSERT_TRUE(advance_until([&] { return listed().back().name == "Podcast Mic"; }));
  ASSERT_TRUE(eventually([&] { return events_named("microphones-changed") == 2; }));
  EXPECT_EQ(log_count("Microphone list changed (2 devices)"), 2u);

  mics().unplug("built-in");
  ASSERT_TRUE(advance_until([&] { return listed().size() == 1; }));
  EXPECT_EQ(listed(), (std::vector<Microphone>{{"coreaudio:usb", "Podcast Mic"}}));
  ASSERT_TRUE(eventually([&] { return events_named("microphones-changed") == 3; }));
  EXPECT_EQ(log_count("Microphone list changed (1 devices)"), 1u);
}

// Records what the capture asks of the recording service.
class DisconnectProbe final : public RecordingController {
 public:
  // Always reports that it is recording, so the capture treats the unplug as happening
  // mid-recording.
  bool is_recording() const override { return true; }
  SpeakerMuteState& mute_state() override { return mute; }
  void force_stop_recording() override {}
  void set_cancel_hotkey_active(bool) override {}
  void reset_to_idle() override {}
  std::atomic<bool>& first_run_capture() override { return first_run; }
  // Counts the calls, so the test can see the controller is told exactly once.
  void on_microphone_disconnected() override { ++disconnects; }
  std::atomic<int> disconnects{0};
  std::atomic<bool> first_run{false};
  SpeakerMuteState mute;
};

TEST_F(Microphones, AnUnpluggedMicrophoneEndsTheTakeWithAStallReportAndTheAudioSoFar) {
  mics().plug(simple_microphone("usb", "USB Mic", 48000, 2), true);
  mics().play_tone("usb", 440.0, 0.5f);
  auto probe = std::make_shared<DisconnectProbe>();
  // Set before start(), so the app takes the probe as its recording controller.
  recording_controller_override = probe;
  start();
  ASSERT_EQ(app()->recording_controller.get(), probe);
  auto session = app()->capture_session;
  ASSERT_TRUE(session);

  ASSERT_TRUE(session->open_microphone("coreaudio:usb"));
  EXPECT_EQ(session->input_info().sample_rate, 48000u) << "a stereo 48 kHz range covers only 48 kHz";
  // 48000 frames is one second at 48 kHz.
  ASSERT_TRUE(advance_until([&] { return mics().frames_delivered("usb") >= 48000; }));  // a second of audio
  mics().unplug("usb");
  ASSERT_TRUE(eventually([&] { return probe->disconnects.load() == 1; })) << "the controller is told";
  ASSERT_TRUE(eventually([&] { return log_count("Mic stopped delivering audio mid-recording [E-AUD-01]") == 1; }));

  auto take = session->finish_capture();
  ASSERT_TRUE(take);
  // About a second of 16 kHz 16-bit audio, resampled from what was delivered.
  const auto frames = static_cast<double>(mics().frames_delivered("usb"));
  // Each 48 kHz frame becomes a third of a 16 kHz sample of 2 bytes. For 48000 frames that is
  // 16000 samples, or 32000 bytes, with a tolerance of 64.
  EXPECT_NEAR(static_cast<double>(take->audio.size()), frames / 3.0 * 2.0, 64.0);
  EXPECT_FALSE(take->silent);
  EXPECT_EQ(probe->disconnects, 1);
}

TEST_F(Microphones, StoppingACaptureTellsTheMainPageEvenWithoutAStream) {
  mics().plug(simple_microphone("built-in", "MacBook Microphone"), true);
  start();
  open_main_page();
  auto session = app()->capture_session;
  // With no id given, the session opens the default microphone.
  ASSERT_TRUE(session->open_microphone(std::nullopt));
  recording::stop_capture(*session, app());
  EXPECT_FALSE(session->is_capturing());
  EXPECT_FALSE(session->finish_capture()) << "a stopped take has no result";
  // A second stop on an already stopped session still notifies the page, which is why two events
  // are expected.
  recording::stop_capture(*session, app());
  ASSERT_TRUE(eventually([&] { return events_named("stop-audio-recording") == 2; }));
  // The stream on the device is closed as well.
  ASSERT_TRUE(eventually([&] { return mics().running_streams("built-in") == 0; }));
}

}  // namespace
}  // namespace orvane::testing
