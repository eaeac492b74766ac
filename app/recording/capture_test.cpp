/*
 * Tests CaptureSession and its helpers against simulated microphones driven by a manual clock. The
 * Capture fixture puts a SimMicrophones host, a Runtime and an AudioPipeline that reports to
 * RecordingObserver on one ManualClock, so audio only flows when pump advances time, and
 * LogCapture records the warning lines. The tests cover a whole take played from a WAV file,
 * silent takes, falling back to the default device with its once-per-fallback warning, failed
 * opens and their user texts, stall reporting, abandoning a paused take, concurrent opens, and
 * AppCaptureObserver's routing to the indicator and the controller.
 */
#include "app/recording/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"
#include "ov-core/testing/wav_file.h"
#include "ov-os/sim/sim_microphones.h"

namespace orvane::recording {
namespace {

using namespace std::chrono_literals;
using ov::core::audio::AudioPipeline;
using ov::core::audio::LiveSinkMessage;
using ov::core::runtime::ManualClock;
using ov::core::testing::eventually;
using ov::os::HostError;
using ov::os::HostErrorKind;
using ov::os::SampleFormat;
using ov::os::sim::SimMicrophones;
using ov::os::sim::simple_microphone;

constexpr std::string_view kStallLine = "Mic stopped delivering audio mid-recording [E-AUD-01]";

// Levels and pauses arrive from the capture thread while the test thread reads them, hence the
// mutex; stalls is atomic for the same reason.
class RecordingObserver final : public ov::core::audio::CaptureObserver {
 public:
  void on_level(double level) override {
    std::lock_guard lock(mutex);
    levels.push_back(level);
  }
  void on_paused(bool paused) override {
    std::lock_guard lock(mutex);
    pauses.push_back(paused);
  }
  // Stalls are counted only, so tests can check that a take reports exactly one.
  void on_stalled() override { ++stalls; }
  std::vector<double> level_list() {
    std::lock_guard lock(mutex);
    return levels;
  }

  std::mutex mutex;
  std::vector<double> levels;
  std::vector<bool> pauses;
  std::atomic<int> stalls{0};
};

class Capture : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimMicrophones> mics = std::make_shared<SimMicrophones>(clock);
  std::shared_ptr<ov::core::runtime::Runtime> runtime = std::make_shared<ov::core::runtime::Runtime>(clock);
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<AudioPipeline> pipeline = std::make_shared<AudioPipeline>(
      observer, [] { return std::uint8_t{3}; }, clock);
  std::shared_ptr<CaptureSession> session = std::make_shared<CaptureSession>(
      pipeline, std::make_shared<ov::audio::AudioHostSlot>([this] { return std::shared_ptr<ov::os::AudioHost>(mics); }),
      runtime);
  ov::core::testing::LogCapture logs;

  // Moves the clock on by whole device buffers (10 ms each) whenever the
  // microphone's thread and the capture thread are both parked on it.
  void pump(int buffers) {
    for (int i = 0; i < buffers; ++i) {
      // Time only moves once both threads are parked on the clock, so no buffer is skipped or half
      // handled between steps.
      ASSERT_TRUE(clock->wait_for_blocked_waiters(2));
      clock->advance(10ms);
    }
    // The final wait makes sure the last buffer has been handled before the caller inspects the
    // take.
    ASSERT_TRUE(clock->wait_for_blocked_waiters(2));
  }
  bool active() { return pipeline->lock_state()->active; }
};

TEST_F(Capture, AWavFileBecomesTheTakeAndTheLevelFallsToZeroAtTheEnd) {
  // 8000 samples at 16 kHz are half a second of audio, with an amplitude of 12000 that keeps them
  // clearly above the silence threshold.
  std::vector<std::int16_t> voice(8000);
  for (std::size_t i = 0; i < voice.size(); ++i) {
    voice[i] = static_cast<std::int16_t>(12000.0 * std::sin(static_cast<double>(i) * 0.05));
  }
  const auto path = ov::core::testing::write_test_wav(voice);
  // The plugged device is made the system default, so opening with no id selects it.
  mics->plug(simple_microphone("usb", "USB Mic", 16000, 2), true);
  ASSERT_TRUE(mics->play_wav("usb", path));
  std::filesystem::remove(path);

  std::vector<LiveSinkMessage> forwarded;
  session->set_live_sink([&](LiveSinkMessage m) { forwarded.push_back(std::move(m)); });
  ASSERT_TRUE(session->open_microphone(std::nullopt));
  EXPECT_TRUE(session->is_capturing());
  EXPECT_TRUE(active());
  EXPECT_EQ(session->input_info(), (InputInfo{.name = "USB Mic",
                                              .description = "f32 via CoreAudio",
                                              .sample_rate = 16000,
                                              .used_default = false,
                                              .stalled = false}));
  // 8000 frames / 160 frames per 10 ms buffer at 16 kHz = 50 buffers.
  pump(50);  // the whole file in buffers of 160 frames

  auto take = session->finish_capture();
  ASSERT_TRUE(take);
  EXPECT_FALSE(session->is_capturing());
  // The take holds two bytes per sample, read below as little-endian 16-bit values.
  ASSERT_EQ(take->audio.size(), voice.size() * 2);
  for (std::size_t i = 0; i < voice.size(); ++i) {
    const auto got = static_cast<std::int16_t>(take->audio[2 * i] | (take->audio[2 * i + 1] << 8));
    // One step of difference is allowed for rounding on the way through the device's f32 samples.
    ASSERT_NEAR(got, voice[i], 1) << i;
  }
  EXPECT_FALSE(take->silent);
  EXPECT_FALSE(forwarded.empty());
  const auto levels = observer->level_list();
  ASSERT_GE(levels.size(), 2u);
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.0);
  // After the last buffer the level reported to the observer drops back to zero.
  EXPECT_EQ(levels.back(), 0.0);
  EXPECT_TRUE(session->take_stats());
  // E-AUD-14 is the silent-take warning; this take is loud, so it must not appear.
  EXPECT_EQ(logs.count_containing("E-AUD-14"), 0u);

  // Nothing is open any more: no take, and the pipeline is left alone.
  EXPECT_FALSE(session->finish_capture());
  // No new level shows that the second finish_capture left the pipeline untouched.
  EXPECT_EQ(observer->level_list().size(), levels.size());
}

TEST_F(Capture, ASilentTakeIsLoggedAndStillReturned) {
  mics->plug(simple_microphone("mic", "Mic", 48000), true);
  ASSERT_TRUE(session->open_microphone(std::nullopt));
  // The simulated microphone plays nothing, so these 50 ms are all zero and the raw peak is 0.
  pump(5);
  auto take = session->finish_capture();
  ASSERT_TRUE(take);
  EXPECT_TRUE(take->silent);
  // The peak is logged with six decimals, followed by the stream description.
  EXPECT_TRUE(logs.contains("Take was silent (raw peak 0.000000, f32 via CoreAudio) [E-AUD-14]"));
}

TEST_F(Capture, AMissingMicrophoneFallsBackToTheDefaultWarningOncePerFallback) {
  mics->plug(simple_microphone("built-in", "MacBook Microphone", 48000), true);
  mics->plug(simple_microphone("usb", "USB Mic", 48000));
  constexpr std::string_view kGone =
      "Selected mic \"coreaudio:gone\" not connected; using the system default \"MacBook Microphone\" [E-AUD-03]";
  // Opens, records whether the default was used, and finishes, so each call is a complete take.
  auto take_with = [&](std::optional<std::string> id) {
    auto opened = session->open_microphone(id);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    const bool fell_back = session->input_info().used_default;
    (void)session->finish_capture();
    return fell_back;
  };

  EXPECT_TRUE(take_with("coreaudio:gone"));
  EXPECT_EQ(session->input_info().name, "MacBook Microphone");
  // The same id falls back to the same default again, so no second warning is logged.
  EXPECT_TRUE(take_with("coreaudio:gone"));
  EXPECT_EQ(logs.count_containing("[E-AUD-03]"), 1u);
  EXPECT_TRUE(logs.contains(kGone));

  // A take on the selected microphone re-arms the warning.
  EXPECT_FALSE(take_with("coreaudio:usb"));
  EXPECT_EQ(session->input_info().name, "USB Mic");
  EXPECT_TRUE(take_with("coreaudio:gone"));
  EXPECT_EQ(logs.count_containing(kGone), 2u);

  // Ids of another host or without a colon count as missing too.
  EXPECT_TRUE(take_with("alsa:usb"));
  EXPECT_TRUE(take_with("usb"));
  EXPECT_TRUE(logs.contains(
      "Selected mic \"alsa:usb\" not connected; using the system default \"MacBook Microphone\" [E-AUD-03]"));
  EXPECT_TRUE(
      logs.contains("Selected mic \"usb\" not connected; using the system default \"MacBook Microphone\" [E-AUD-03]"));
}

TEST_F(Capture, FailedOpensGiveTheUserTextAndLeaveNothingOpen) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> id;
    std::string text;
  };
  // The cases build on one another: devices plugged by earlier cases stay plugged, so "busy" fails
  // on the "mic" plugged by "access refused".
  const std::vector<Case> cases = {
      {"no microphone at all", [] {}, std::nullopt,
       "Audio recording failed: No microphone found. Please connect a microphone and try again."},
      {"the selected one is gone and there is no default", [] {}, "coreaudio:gone",
       "Audio recording failed: No microphone found. Please connect a microphone and try again."},
      {"a 24-bit device",
       [&] {
         auto mic = simple_microphone("i24", "Interface", 48000, 2, SampleFormat::I24);
         mics->plug(mic, true);
       },
       std::nullopt,
       "Audio recording failed: microphone error: Sample format is not supported; supported formats are F32 and I16"},
      {"access refused",
       [&] {
         mics->plug(simple_microphone("mic", "Mic"), true);
         mics->fail_next_build("mic", HostError{HostErrorKind::PermissionDenied, {}});
       },
       std::nullopt,
       "Audio recording failed: Permission denied. Please grant microphone permissions to this application."},
      {"busy",
       [&] {
         // The host's own busy text contains no marker, so it passes through unchanged.
         mics->fail_next_build("mic", HostError{HostErrorKind::DeviceBusy, {}});
       },
       std::nullopt,
       "Audio recording failed: microphone error: The requested device is temporarily busy. Another application or "
       "stream may be using it."},
      {"busy as the system says it",
       [&] {
         // This text contains the marker "Device or resource busy" and so gets the friendlier user
         // text.
         mics->fail_next_build("mic", HostError{HostErrorKind::Other, "Device or resource busy"});
       },
       std::nullopt,
       "Audio recording failed: Microphone is being used by another application. Please close other audio "
       "applications and try again."},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto opened = session->open_microphone(c.id);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.text) << c.what;
    EXPECT_FALSE(session->is_capturing()) << c.what;
    // Every failed open must also reset the take it had begun.
    EXPECT_FALSE(active()) << c.what;
  }
  // The fallback warning is only logged after a fallback open has succeeded.
  EXPECT_EQ(logs.count_containing("E-AUD-03"), 0u) << "no fallback was opened";
  EXPECT_EQ(observer->stalls, 0) << "a take that never started reports no stall";
}

// The cases show that the row order decides, not the order of the markers in the text.
TEST(OpenFailureText, TheFirstMatchingRowDecides) {
  using ov::audio::AudioError;
  const std::pair<AudioError, std::string> cases[] = {
      {{AudioError::Kind::Backend, "AbortError: gone"}, "Recording was aborted. Please try again."},
      {{AudioError::Kind::Backend, "NotSupportedError"}, "Audio recording is not supported in this environment."},
      {{AudioError::Kind::Backend, "NotAllowedError and AbortError"},
       "Permission denied. Please grant microphone permissions to this application."},
      {{AudioError::Kind::Backend, "permission denied"}, "microphone error: permission denied"},
      {{AudioError::Kind::DeviceNotFound, "coreaudio:x"}, "microphone `coreaudio:x` is not connected"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(open_failure_text(error), text) << error.detail;
}

TEST_F(Capture, AnUnpluggedMicrophoneIsReportedOnceAndTheTakeKeepsItsAudio) {
  mics->plug(simple_microphone("usb", "USB Mic", 16000), true);
  mics->play_tone("usb", 200.0, 0.3f);
  ASSERT_TRUE(session->open_microphone(std::nullopt));
  // 10 buffers of 160 frames give the 1600 frames checked below.
  pump(10);
  mics->unplug("usb");
  // The stall is reported from the capture side, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return observer->stalls.load() == 1; }));
  EXPECT_TRUE(session->stall_reported());
  // The silence that follows times out again; the take still reports once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock->wait_for_blocked_waiters(2));
    // The continued silence keeps the stall detection timing out, but the generation is already
    // claimed.
    clock->advance(9s);
  }
  ASSERT_TRUE(clock->wait_for_blocked_waiters(2));
  auto take = session->finish_capture();
  ASSERT_TRUE(take);
  EXPECT_EQ(take->audio.size(), 1600u * 2);
  EXPECT_EQ(observer->stalls, 1);
  EXPECT_EQ(logs.count_containing(kStallLine), 1u);

  // The next take starts with a clean slate.
  mics->plug(simple_microphone("usb", "USB Mic", 16000), true);
  ASSERT_TRUE(session->open_microphone(std::nullopt));
  // The new open begins a new generation, whose stall is not yet reported.
  EXPECT_FALSE(session->stall_reported());
  (void)session->finish_capture();
}

TEST_F(Capture, StallReportsOfOtherTakesOrAGonePipelineChangeNothing) {
  const std::uint64_t g = pipeline->begin_take();
  // A report for the previous generation is ignored.
  report_stall(pipeline, g - 1, "old take");
  EXPECT_FALSE(pipeline->stall_reported);
  std::vector<std::thread> racers;
  // Four threads report for the same generation at once; only one claim may succeed.
  for (int i = 0; i < 4; ++i) racers.emplace_back([&] { report_stall(pipeline, g, "USB Mic vanished"); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(observer->stalls, 1);
  EXPECT_EQ(logs.count_containing(kStallLine), 1u);
  EXPECT_EQ(logs.count_containing("vanished"), 0u) << "the reason is not logged";

  std::weak_ptr<AudioPipeline> gone;
  {
    auto temporary = std::make_shared<AudioPipeline>(
        observer, [] { return std::uint8_t{3}; }, clock);
    gone = temporary;
  }
  // The pipeline is destroyed, so the weak lock fails and nothing is reported.
  report_stall(gone, 1, "late");
  EXPECT_EQ(observer->stalls, 1);
}

TEST_F(Capture, ATakeAbandonedWhilePausedEndsWithoutResultResumeOrFlush) {
  mics->plug(simple_microphone("usb", "USB Mic", 16000), true);
  std::atomic<int> forwarded{0};
  session->set_live_sink([&](LiveSinkMessage) { ++forwarded; });
  ASSERT_TRUE(session->open_microphone(std::nullopt));
  // 310 buffers of 10 ms each make 3.1 s.
  pump(310);  // 3.1 s of silence: the gate pauses and holds it back
  {
    std::lock_guard lock(observer->mutex);
    // The gate has paused exactly once.
    ASSERT_EQ(observer->pauses, std::vector<bool>{true});
  }
  // The capture thread may still be handling the last buffer: read the
  // counts once they have stopped moving.
  auto settled = [&] {
    auto counts = [&] { return std::pair(forwarded.load(), observer->level_list().size()); };
    auto last = counts();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(2ms);
      const auto now = counts();
      if (now == last) break;
      last = now;
    }
    return last;
  };
  // The baseline is taken only after the counts have settled, so late callbacks do not make the
  // checks below flaky.
  const auto [forwarded_before, levels_before] = settled();

  session->abandon_capture();
  EXPECT_FALSE(session->is_capturing());
  EXPECT_FALSE(active());
  // The stream is stopped on the blocking pool, so the test waits for the stop instead of
  // expecting it at once.
  ASSERT_TRUE(eventually([&] { return mics->running_streams("usb") == 0; }));
  EXPECT_FALSE(session->finish_capture());
  EXPECT_EQ(forwarded, forwarded_before) << "the held silence is discarded, not flushed";
  EXPECT_EQ(observer->level_list().size(), levels_before) << "no level drop";
  std::lock_guard lock(observer->mutex);
  // Abandoning neither resumes the paused gate nor flushes what it holds.
  EXPECT_EQ(observer->pauses, std::vector<bool>{true}) << "no resume";
}

TEST_F(Capture, ConcurrentOpensStartOneStream) {
  mics->plug(simple_microphone("mic", "Mic", 48000), true);
  std::vector<std::thread> openers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i) {
    openers.emplace_back([&] {
      // Every opener succeeds: the first opens the stream, and the others find it already open.
      if (session->open_microphone(std::nullopt)) ++succeeded;
    });
  }
  for (auto& t : openers) t.join();
  EXPECT_EQ(succeeded, 4) << "an open while capturing succeeds without a new stream";
  // A single stream started shows that the serialised opens never opened a second device.
  EXPECT_EQ(mics->streams_started("mic"), 1u);
  EXPECT_EQ(mics->running_streams("mic"), 1u);
  (void)session->finish_capture();
  // finish_capture stops the stream before it returns, so no stream is left running.
  EXPECT_EQ(mics->running_streams("mic"), 0u);
}

// Records what the observer sends, in order, and reports every post as accepted.
class FakeIndicator final : public CaptureIndicator {
 public:
  bool emit_audio_levels(double level) override {
    levels.push_back(level);
    return true;
  }
  bool post_capture_paused(bool paused) override {
    pauses.push_back(paused);
    return true;
  }
  std::vector<double> levels;
  std::vector<bool> pauses;
};

TEST(AppCaptureObserver, ReportsToTheIndicatorWhileItExistsAndStallsToTheController) {
  auto indicator = std::make_shared<FakeIndicator>();
  std::shared_ptr<FakeIndicator> current;
  int disconnects = 0;
  AppCaptureObserver observer(CaptureObserverLinks{
      .indicator = [&]() -> std::shared_ptr<CaptureIndicator> { return current; },
      .microphone_disconnected = [&] { ++disconnects; },
  });
  // There is no indicator yet, so this level is dropped.
  observer.on_level(0.5);  // no indicator yet
  current = indicator;
  observer.on_level(0.25);
  // NaN is passed through unchanged; checking it is left to the indicator.
  observer.on_level(std::nan(""));
  observer.on_paused(true);
  observer.on_paused(false);
  // A stall calls the controller link once, without going through the indicator.
  observer.on_stalled();
  EXPECT_EQ(indicator->levels.size(), 2u);
  EXPECT_EQ(indicator->levels[0], 0.25);
  EXPECT_TRUE(std::isnan(indicator->levels[1])) << "the indicator sends null for it";
  EXPECT_EQ(indicator->pauses, (std::vector<bool>{true, false}));
  EXPECT_EQ(disconnects, 1);
}

}  // namespace
}  // namespace orvane::recording
