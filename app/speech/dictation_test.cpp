/*
 * Checks the summary texts against exact strings built from one fixed record, and checks
 * command_summary through the captured log. The cases cover missing marks shown as "-", a decimal
 * sample rate, the extra and notes tail, and totals clamped at zero when the start lies after now.
 */
#include "app/speech/dictation.h"

#include <gtest/gtest.h>

#include "ov-core/testing/log_capture.h"

namespace orvane {
namespace {

DictationStats sample_stats() {
  // Marks at 10'000, 10'040, 10'900 and 11'000 give stop 40, insert 100 and total 1000; post_start
  // stays unset, so the first line shows "post -".
  return DictationStats{.t0 = 10'000,
                        .stop = 10'040,
                        .wait = 700,
                        .insert_start = 10'900,
                        .insert_end = 11'000,
                        .mic_name = "Studio Mic",
                        .mic_detail = "f32 via CoreAudio",
                        .sample_rate = 48'000,
                        .focus = "app (Notes)",
                        .insert_mode = "paste",
                        .audio_ms = 2'300};
}

TEST(DictationSummary, TheSuccessLineShowsAHyphenForAMissingMark) {
  auto stats = sample_stats();
  EXPECT_EQ(dictation_ok_text(stats, 5),
            "dictation ok: 2.3s audio, 5 chars, total 1000ms (stop 40, wait 700, post -, insert 100), mic "
            "\"Studio Mic\" 48kHz f32 via CoreAudio, insert paste, focus app (Notes), lang unknown");
  // post_start 10'800 against insert_start 10'900 gives "post 100", and 44'100 checks the decimal
  // kHz form.
  stats.post_start = 10'800;
  stats.lang = "de";
  stats.sample_rate = 44'100;
  stats.extra = "level low (avg 0.001 peak 0.010 clipped 0.0%)";
  stats.notes = {"E-AUD-03", "capped"};
  EXPECT_EQ(dictation_ok_text(stats, 12),
            "dictation ok: 2.3s audio, 12 chars, total 1000ms (stop 40, wait 700, post 100, insert 100), mic "
            "\"Studio Mic\" 44.1kHz f32 via CoreAudio, insert paste, focus app (Notes), lang de, level low (avg "
            "0.001 peak 0.010 clipped 0.0%), notes E-AUD-03 capped");
}

TEST(DictationSummary, TheFailureLineMeasuresToNowAndNeverGoesNegative) {
  auto stats = sample_stats();
  stats.notes = {"E-AUD-08"};
  EXPECT_EQ(dictation_failed_text(stats, "E-TRX-05", 12'500),
            "dictation failed [E-TRX-05]: 2.3s audio, total 2500ms, mic \"Studio Mic\" 48kHz f32 via CoreAudio, "
            "focus app (Notes), notes E-AUD-08");
  // now 9'000 is before t0 10'000, so the total is clamped to 0 instead of wrapping around.
  EXPECT_NE(dictation_failed_text(stats, "E-TRX-02", 9'000).find("total 0ms"), std::string::npos);
}

TEST(CommandSummary, StatusModeCharactersTotalAndInsertLabel) {
  ov::core::testing::LogCapture logs;
  command_summary("ok", "reply", 12, 9'250, 10'000, std::string_view("paste"));
  // A start of 20'000 after now 10'000 also gives a total of 0, and a missing label adds no ",
  // insert" part.
  command_summary("cancelled", "rewrite", 0, 20'000, 10'000, std::nullopt);
  EXPECT_TRUE(logs.contains("command ok: reply, 12 chars, total 750ms, insert paste"));
  EXPECT_TRUE(logs.contains("command cancelled: rewrite, 0 chars, total 0ms"));
}

}  // namespace
}  // namespace orvane
