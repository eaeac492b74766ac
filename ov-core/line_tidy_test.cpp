/*
 * Table-driven checks of tidy_block_lines, is_greeting_or_signoff and match_leading_word, each
 * case printing its input on failure. A further test checks that a greeting line of just over
 * 100,000 bytes is still recognised and tidied.
 */
#include "ov-core/line_tidy.h"

#include <gtest/gtest.h>

namespace ov::core::dictionary {
namespace {

TEST(TidyBlockLines, GivesLinesTheirEnds) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"Hi John\nPlease send the file\n\nBest regards\nAnna", "Hi John,\nPlease send the file.\n\nBest regards,\nAnna"},
           {"Thanks for the update\nsee you", "Thanks for the update,\nsee you"},
           {"Items:\nmilk", "Items:\nmilk"},
           {"Items:\n\nmilk", "Items.\n\nmilk"},
           {"Dear team:\n\nhello", "Dear team:\n\nhello"},
           {"Hi John, Mary\nok", "Hi John, Mary\nok"},
           {"- milk\n* eggs\n1. one\n2) two\nsee https://example.com/a\nend",
            "- milk\n* eggs\n1. one\n2) two\nsee https://example.com/a\nend"},
           {"12345 !!\n---\nend", "12345 !!\n---\nend"},
           {"first line\n, and then", "first line.\nand then"},
           {"first line \t\n\t  second", "first line.\nsecond"},
           {"first line\u00a0\nsecond", "first line.\u00a0\nsecond"},
           {"done!\r\nnext one\r\n\r\nlast", "done!\r\nnext one.\r\n\r\nlast"},
           {"no break at all ", "no break at all "},
       }) {
    EXPECT_EQ(tidy_block_lines(c.text), c.expected) << c.text;
  }
}

TEST(IsGreetingOrSignoff, RecognisesSalutationsAndClosings) {
  struct Case {
    const char* line;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{"Hi John", true},
                                         {"  HELLO,  there ;:", true},
                                         {"Thanks for the update", true},
                                         {"Thank you so much", true},
                                         {"Kind   regards", true},
                                         {"Warm regards,", true},
                                         {"Good morning everyone", true},
                                         {"Good night", false},
                                         {"Dear team:", true},
                                         {"History of hi", false},
                                         {"Highlights", false},
                                         {",,,", false},
                                         {"", false}}) {
    EXPECT_EQ(is_greeting_or_signoff(c.line), c.expected) << c.line;
  }
}

TEST(MatchLeadingWord, WordThenSeparator) {
  const std::vector<std::string> words = {"rewrite", "reply"};
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{"reply: yes", "reply:"},
                                         {"rewrite-this", "rewrite-"},
                                         {"rewrite this, now", "rewrite "},
                                         {"replying", std::nullopt},
                                         {"Reply, yes", std::nullopt},
                                         {"reply", std::nullopt}}) {
    EXPECT_EQ(match_leading_word(words, c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace ov::core::dictionary

namespace ov::core::dictionary {
namespace {

TEST(IsGreetingOrSignoff, LongLinesAreStillRecognised) {
  std::string line = "Thanks";
  // "Thanks" plus 20000 " word" makes 100,006 bytes, so the word-repeating pattern runs over a
  // very long line.
  for (int i = 0; i < 20000; ++i) line += " word";
  EXPECT_TRUE(is_greeting_or_signoff(line));
  EXPECT_EQ(tidy_block_lines(line + "\nend"), line + ",\nend");
}

}  // namespace
}  // namespace ov::core::dictionary
