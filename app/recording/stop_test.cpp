/*
 * Table tests of the pure helpers of the stop path: take length from bytes, the two wait limits,
 * the cap boundary, level flags, note order and focus text. One test blocks a reader thread on a
 * locked saved-audio slot until the guard stores and releases. Another checks that start_error_id
 * classes a start failure by its text.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "app/recording/controller.h"

namespace orvane::recording {
namespace {

TEST(StopLimits, WaitsGrowWithTheTakeAndStopAtTheirCeilings) {
  struct Case {
    size_t bytes;
    uint64_t audio_ms;
    uint64_t whole_take;
    uint64_t live_wait;
  };
  // For 320000 bytes: 10000 ms, whole take 5000 + 21000 + 15000 = 41000, live wait 26000.
  const Case cases[] = {
      {320'000, 10'000, 41'000, 26'000},
      {9'600'000, 300'000, 155'000, 55'000},
      {0, 0, 35'000, 25'000},
      {1, 1, 35'003, 25'002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(take_audio_ms(c.bytes), c.audio_ms);
    EXPECT_EQ(whole_take_limit_ms(c.audio_ms), c.whole_take);
    EXPECT_EQ(live_finish_wait_ms(c.audio_ms), c.live_wait);
  }
  // Exactly 300000 ms apart is capped; 1 ms less is not.
  EXPECT_TRUE(take_is_capped(1'000'300'000, 1'000'000'000));
  EXPECT_FALSE(take_is_capped(1'000'299'999, 1'000'000'000));
}

TEST(StopRecords, LevelFlagsNeedFiniteStatisticsAndKeepTheirOrder) {
  using ov::core::audio::TakeStats;
  struct Case {
    TakeStats stats;
    bool low;
    bool clipped;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{.peak = 0.25, .rms = 0.005}, false, false},
      {{.peak = 0.2499, .rms = 0.0099}, true, false},
      {{.peak = 0.9, .rms = 0.2, .clipped_fraction = 0.005}, false, true},
      {{.peak = 0.9, .rms = 0.2, .clipped_fraction = nan}, false, false},
      {{.peak = nan, .rms = 0.001, .clipped_fraction = 0.5}, false, false},
  };
  for (const auto& c : cases) {
    const auto flags = audio_flags(c.stats);
    EXPECT_EQ(flags.low, c.low) << c.stats.peak << " " << c.stats.rms;
    EXPECT_EQ(flags.clipped, c.clipped) << c.stats.clipped_fraction;
  }
  EXPECT_FALSE(audio_flags(std::nullopt).low);

  const TakeStats both{.mean_level = 0.0123, .peak = 0.1, .rms = 0.001, .clipped_fraction = 0.012};
  // 0.0123 prints as 0.012 and a 0.012 fraction as 1.2%.
  EXPECT_EQ(level_description(both, audio_flags(both)), "level low/clipped (avg 0.012 peak 0.100 clipped 1.2%)");
  // Flags with neither bit set give no description, even with stats present.
  EXPECT_EQ(level_description(TakeStats{.peak = 0.5, .rms = 0.1}, {}), std::nullopt);
}

TEST(StopRecords, NotesComeInTheirOrder) {
  const uint64_t start = 1'000'000'000;
  // Every note at once, in their fixed order; a length of 300000 ms adds "capped".
  EXPECT_EQ(stop_notes(true, true, FocusTarget{.status = FocusStatus::Failed}, start + 300'000, start),
            (std::vector<std::string>{"E-AUD-03", "E-AUD-01", "E-FOC-01", "capped"}));
  EXPECT_EQ(stop_notes(false, false, std::nullopt, start + 299'999, start), (std::vector<std::string>{"E-FOC-02"}));
  EXPECT_TRUE(stop_notes(false, false, FocusTarget{}, start + 10, start).empty()) << "unknown adds no note";

  ov::platform::TargetApp notes{.id = "com.apple.notes", .name = "Notes"};
  EXPECT_EQ(focus_description(FocusStatus::App, notes), "app (Notes)");
  EXPECT_EQ(focus_description(FocusStatus::Failed, std::nullopt), "unknown");
}

TEST(StopRecords, AReaderOfTheSavedSlotWaitsForTheSave) {
  auto slot = std::make_shared<SavedAudioSlot>();
  auto guard = SavedAudioSlot::lock(slot);
  std::atomic<bool> read{false};
  SavedAudio seen;
  std::thread reader([&] {
    seen = slot->read();
    read = true;
  });
  // The sleep only gives the reader time to reach read(); it must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(read.load());
  guard.store(SavedAudio{.recording_id = "rec_1_abc", .low = true});
  guard.release();
  // The store and release above are what let the reader return.
  reader.join();
  EXPECT_EQ(seen, (SavedAudio{.recording_id = "rec_1_abc", .low = true}));
}

TEST(StartErrors, TheTextDecidesTheClass) {
  EXPECT_EQ(start_error_id("Could not mute your speakers. Please try again or turn off automatic speaker muting in "
                           "Settings."),
            "mute-failed");
  EXPECT_EQ(start_error_id("No microphone found. Please connect a microphone and try again."), "no-mic");
  EXPECT_EQ(start_error_id("Permission denied. Please grant microphone permissions to this application."),
            "permission");
  EXPECT_EQ(start_error_id("Microphone is being used by another application. Please close other audio applications "
                           "and try again."),
            "mic-busy");
  // Text that matches no known message falls into "other".
  EXPECT_EQ(start_error_id("Audio start did not finish"), "other");
}

}  // namespace
}  // namespace orvane::recording
