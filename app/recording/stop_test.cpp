#include <gtest/gtest.h>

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
  EXPECT_TRUE(take_is_capped(1'000'300'000, 1'000'000'000));
  EXPECT_FALSE(take_is_capped(1'000'299'999, 1'000'000'000));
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
  EXPECT_EQ(start_error_id("Audio start did not finish"), "other");
}

}  // namespace
}  // namespace orvane::recording
