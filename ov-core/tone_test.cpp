/*
 * Table-driven checks of apply_tone across presets, the language gate, contractions, full stops,
 * casing, commas and white space, plus one direct check of collapse_line_whitespace. Each ToneCase
 * names the input, preset, language and the exact expected output.
 */
#include "ov-core/tone.h"

#include <gtest/gtest.h>

namespace ov::core::tone {
namespace {

using config::TonePreset;

struct ToneCase {
  const char* text;
  TonePreset preset;
  const char* language;
  const char* expected;
  // gtest uses PrintTo to label a failing parameter by its text and language.
  friend void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.text << " [" << c.language << "]"; }
};

// Each ToneCase below runs as its own instance of RewritesTheRegister.
class ApplyToneTest : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ApplyToneTest, RewritesTheRegister) {
  const auto& c = GetParam();
  EXPECT_EQ(apply_tone(c.text, c.preset, c.language), c.expected);
}

// The sample has casual contractions, "going to" (contracted only when very casual), a comma
// before a blank and a final full stop, so one sentence shows how the presets differ.
constexpr const char* kSample = "I am going to send the files later today, do not worry about it.";

// "thanks, see you." matches the thanks? and you markers, so two hits pass the "auto" gate and
// casual capitalises it and drops the stop. "ok thanks." has only one marker and stays unchanged.
// "THANKS, SEE YOU." keeps its capitals, since casual changes only the first letter.
INSTANTIATE_TEST_SUITE_P(
    Presets, ApplyToneTest,
    ::testing::Values(
        ToneCase{kSample, TonePreset::Casual, "en", "I'm going to send the files later today, don't worry about it"},
        ToneCase{kSample, TonePreset::VeryCasual, "en", "i'm gonna send the files later today don't worry about it"},
        ToneCase{kSample, TonePreset::Formal, "en", kSample},
        ToneCase{kSample, TonePreset::Casual, "auto", "I'm going to send the files later today, don't worry about it"},
        // Only exactly "en" and "auto" are toned.
        ToneCase{kSample, TonePreset::Casual, "en-US", kSample},
        ToneCase{kSample, TonePreset::Casual, "EN", kSample},
        ToneCase{kSample, TonePreset::Casual, "de", kSample},
        // The "auto" gate: another script anywhere, or fewer than two markers.
        ToneCase{"I am here and the Привет.", TonePreset::Casual, "auto", "I am here and the Привет."},
        ToneCase{"I am here and the 你.", TonePreset::Casual, "auto", "I am here and the 你."},
        ToneCase{"ok thanks.", TonePreset::Casual, "auto", "ok thanks."},
        ToneCase{"ok thanks thanks thank.", TonePreset::Casual, "auto", "ok thanks thanks thank."},
        ToneCase{"thanks, see you.", TonePreset::Casual, "auto", "Thanks, see you"},
        ToneCase{"THANKS, SEE YOU.", TonePreset::Casual, "auto", "THANKS, SEE YOU"},
        // Contractions keep a capital of the matched text; ASCII word boundaries.
        ToneCase{"Do not", TonePreset::Casual, "en", "Don't"},
        ToneCase{"DO NOT", TonePreset::Casual, "en", "Don't"},
        ToneCase{"so do not", TonePreset::Casual, "en", "So don't"},
        ToneCase{"i am", TonePreset::Casual, "en", "I'm"},
        ToneCase{"You are sure you cannot, will not", TonePreset::Casual, "en", "You're sure you can't, won't"},
        ToneCase{"cannotation", TonePreset::Casual, "en", "Cannotation"},
        ToneCase{"going to go", TonePreset::Casual, "en", "Going to go"},
        // Full stops.
        ToneCase{"Wait…", TonePreset::Casual, "en", "Wait..."},
        ToneCase{"Yes. Sure.", TonePreset::Casual, "en", "Yes. Sure."},
        ToneCase{"Sure.", TonePreset::Casual, "en", "Sure"},
        ToneCase{"Sure?", TonePreset::Casual, "en", "Sure?"},
        ToneCase{"hello there.", TonePreset::Casual, "en", "Hello there"},
        // Very casual casing and commas.
        ToneCase{"Meet Anna in Paris.", TonePreset::VeryCasual, "en", "meet Anna in Paris"},
        ToneCase{"NASA and iPhone", TonePreset::VeryCasual, "en", "nasa and iphone"},
        ToneCase{"Hello. World", TonePreset::VeryCasual, "en", "hello. world"},
        ToneCase{"Hi,\nthere", TonePreset::VeryCasual, "en", "hi there"},
        ToneCase{"see Anna\nTom and A then Émile", TonePreset::VeryCasual, "en", "see Anna\ntom and a then émile"},
        ToneCase{"1,000 a,b", TonePreset::VeryCasual, "en", "1,000 a,b"},
        // White space.
        ToneCase{"  a \t b  \r\n\r\n  c\u00a0\u00a0d  ", TonePreset::Casual, "en", "A b\n\nc d"},
        ToneCase{" \t\n ", TonePreset::Casual, "en", " \t\n "},
        ToneCase{".", TonePreset::Casual, "en", "."},
        ToneCase{"", TonePreset::VeryCasual, "en", ""}));

// The blank before the carriage return collapses to one, the carriage return is copied, and the
// blank after it starts a new run.
TEST(CollapseLineWhitespace, CarriageReturnEndsARun) {
  EXPECT_EQ(collapse_line_whitespace(" a\t \u3000b \r c "), "a b \r c");
}

}  // namespace
}  // namespace ov::core::tone
