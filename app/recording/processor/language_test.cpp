/*
 * Tests the parts of the language check that need no running app: when language_question asks, how
 * candidates are named, and the re-transcription time limit.
 */
#include "app/recording/processor/language.h"

#include <gtest/gtest.h>

namespace orvane::recording {
namespace {

using ov::backend::TranscriptionResult;

// A result with the given detected language and, by default, non-blank text, so that only the
// language decides the outcome.
TranscriptionResult heard(std::optional<std::string> language, std::string text = "Bonjour tout le monde") {
  return TranscriptionResult{.text = std::move(text), .detected_language = std::move(language)};
}

// The cases cover each gate: which setting was used, the number of favourites, whether the
// language is a favourite, and whether the result has a language and text.
TEST(LanguageQuestion, AsksOnlyWhenTheServiceChoseAndTheLanguageIsNoFavourite) {
  const std::vector<std::string> two{"en", "fr"};
  const std::vector<std::string> six{"en", "fr", "es", "it", "pt", "nl"};
  struct Case {
    const char* name;
    std::string setting;
    std::optional<std::string> keyboard;
    std::vector<std::string> favorites;
    TranscriptionResult result;
    std::optional<LanguageQuestion> question;
  };
  // "case differs" fixes exact matching: the question keeps "FR" as it was heard.
  const Case cases[] = {
      {"heard another", "auto", std::nullopt, two, heard("de"), LanguageQuestion{"de", "en, fr"}},
      {"keyboard unknown", "keyboard", std::nullopt, two, heard("de"), LanguageQuestion{"de", "en, fr"}},
      {"five favourites", "auto", std::nullopt, {"en", "fr", "es", "it", "pt"}, heard("de"),
       LanguageQuestion{"de", "en, fr, es, it, pt"}},
      {"keyboard known", "keyboard", "en", two, heard("de"), std::nullopt},
      {"fixed language", "en", std::nullopt, two, heard("de"), std::nullopt},
      {"one favourite", "auto", std::nullopt, {"en"}, heard("de"), std::nullopt},
      {"six favourites", "auto", std::nullopt, six, heard("de"), std::nullopt},
      {"no favourites", "auto", std::nullopt, {}, heard("de"), std::nullopt},
      {"a favourite", "auto", std::nullopt, two, heard("fr"), std::nullopt},
      {"case differs", "auto", std::nullopt, two, heard("FR"), LanguageQuestion{"FR", "en, fr"}},
      {"no language", "auto", std::nullopt, two, heard(std::nullopt), std::nullopt},
      {"blank transcript", "auto", std::nullopt, two, heard("de", " \n"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(language_question(c.setting, c.keyboard, c.favorites, c.result), c.question);
  }
}

TEST(LanguageCandidates, TableNamesOrTheCode) {
  // "xx" has no name in the table, so the candidate shows its code.
  EXPECT_EQ(language_candidates({"en", "fr", "xx"}),
            (std::vector<indicator::LanguageCandidate>{{"en", "English"}, {"fr", "French"}, {"xx", "xx"}}));
}

// The byte counts imply 32 000 bytes per second: 320 000 bytes is 10 s, and 32 000 × 600 is ten
// minutes.
TEST(RetranscribeLimit, HalfTheAudioPlusTwiceTheAllowancePlusFifteenSeconds) {
  // 10 s of audio: 5000 + 2 × (500 + 10000) + 15000.
  EXPECT_EQ(retranscribe_limit_ms(320'000), 41'000u);
  // 1 byte rounds up to 1 ms: 1 + 2 × (1 + 10000) + 15000.
  EXPECT_EQ(retranscribe_limit_ms(1), 35'003u);
  // 10 min: the caps of 90 s and 30 s hold.
  EXPECT_EQ(retranscribe_limit_ms(32'000 * 600), 90'000u + 60'000u + 15'000u);
}

}  // namespace
}  // namespace orvane::recording
