/*
 * Tests word_diff and its helpers on small texts, each chosen to keep or reject one kind of
 * change. Kept: single-word fixes inside the text, in text order. Dropped: edge prefixes,
 * capitalisation, punctuation, multi-word hunks, deletions, and originals still present elsewhere.
 */
#include "ov-core/correction/word_diff.h"

#include <gtest/gtest.h>

namespace ov::core::correction {
namespace {

struct DiffCase {
  const char* inserted;
  const char* edited;
  std::vector<WordSubstitution> expected;
  // gtest uses this to show a case as "inserted -> edited" in failure output.
  friend void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.inserted << " -> " << c.edited; }
};

class WordDiffTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(WordDiffTest, GivesOnlyPlausibleOneWordFixes) {
  const auto& c = GetParam();
  EXPECT_EQ(word_diff(c.inserted, c.edited), c.expected) << c.inserted << " -> " << c.edited;
}

// "a teh big dog" forms one hunk of two removed and two added words; "their" still stands in the
// edited text; "hello," and "hello." trim to the same word; all-white-space edited text has no
// words.
INSTANTIATE_TEST_SUITE_P(
    Cases, WordDiffTest,
    ::testing::Values(
        DiffCase{"the quick brwn fox", "the quick brown fox", {{"brwn", "brown"}}},
        DiffCase{"Hello, wrold!", "Hello, world!", {{"wrold", "world"}}},
        DiffCase{"meet at the cafe", "meet at the cafeteria", {}},
        DiffCase{"I sent it to Jon", "I sent it to John", {{"Jon", "John"}}},
        DiffCase{"hello world", "Hello world", {}}, DiffCase{"iphone case", "iPhone case", {{"iphone", "iPhone"}}},
        DiffCase{"a teh big dog", "a the bgi dog", {}}, DiffCase{"the the cat", "the cat", {}},
        DiffCase{"their car and their house", "there car and their house", {}}, DiffCase{"hello,", "hello.", {}},
        DiffCase{"same text", "same text", {}}, DiffCase{"some text", "", {}}, DiffCase{"some text", " \t\u3000", {}},
        // Two separate one-word fixes come back in text order.
        DiffCase{"teh cat sat on teh mat today", "the cat sat on a mat today", {{"teh", "the"}, {"teh", "a"}}},
        // A word at the edge of the region that the user is still typing.
        DiffCase{"see you tom", "see you tomorrow", {}},
        // Inside the text the prefix rule does not apply.
        DiffCase{"the cafe is open", "the cafeteria is open", {{"cafe", "cafeteria"}}},
        // Any run of white space separates words; non-ASCII punctuation is trimmed.
        DiffCase{"ein  «Fehlr» hier\n", "ein «Fehler» hier", {{"Fehlr", "Fehler"}}},
        // The original still present elsewhere, compared without case.
        DiffCase{"Teh end of teh story", "Teh end of the story", {}},
        // A combining accent belongs to the word (here "résumé" with U+0301).
        DiffCase{"my resume is here", "my re\u0301sume\u0301 is here", {{"resume", "re\u0301sume\u0301"}}}));

// The 300 equal leading words are skipped before the table, which then covers 300 by 300 word ids.
TEST(WordDiff, LongTextsStillFindTheFix) {
  std::string a;
  std::string b;
  for (int i = 0; i < 600; ++i) {
    const std::string w = "w" + std::to_string(i);
    a += w + " ";
    b += (i == 300 ? std::string("corrected") : w) + " ";
  }
  EXPECT_EQ(word_diff(a, b), (std::vector<WordSubstitution>{{"w300", "corrected"}}));
}

TEST(SplitWords, AnyWhitespaceRunSeparates) {
  EXPECT_EQ(split_words("  a\u00a0b\t\tc \u0085d  "), (std::vector<std::string_view>{"a", "b", "c", "\u0085d"}));
  EXPECT_TRUE(split_words(" \n ").empty());
}

TEST(TrimWordPunctuation, RemovesNonLetterNonNumberEdges) {
  struct Case {
    const char* word;
    const char* trimmed;
  };
  for (const auto& c : std::vector<Case>{{"world!", "world"},
                                         {"«Fehler»", "Fehler"},
                                         {"(3)", "3"},
                                         {"don't", "don't"},
                                         {"...", ""},
                                         {"¿qué?", "qué"},
                                         {"—日本—", "日本"},
                                         {"«re\u0301sume\u0301»", "re\u0301sume\u0301"},
                                         {"cafe\u0301.\u0301", "cafe\u0301"}}) {
    EXPECT_EQ(trim_word_punctuation(c.word), c.trimmed) << c.word;
  }
}

TEST(IsCapitalizationOnly, OnlyAFirstLetterCaseChangeOfAnOrdinaryWord) {
  struct Case {
    const char* original;
    const char* corrected;
    bool expected;
  };
  // "macOS" to "MacOS" fails on the capital after the first unit; "élan" shows the first-letter
  // comparison lowercasing a non-ASCII letter.
  for (const auto& c : std::vector<Case>{{"hello", "Hello", true},
                                         {"Hello", "hello", true},
                                         {"macOS", "MacOS", false},
                                         {"hello", "HELLO", false},
                                         {"élan", "Élan", true},
                                         {"hello", "jello", false},
                                         {"", "", false}}) {
    EXPECT_EQ(is_capitalization_only(c.original, c.corrected), c.expected) << c.original << "/" << c.corrected;
  }
}

}  // namespace
}  // namespace ov::core::correction
