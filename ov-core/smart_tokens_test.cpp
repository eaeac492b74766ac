#include "ov-core/smart_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::core::dictionary {
namespace {

// Each token with "?" after it when it is not matchable.
std::vector<std::string> token_texts(std::string_view text) {
  std::vector<std::string> got;
  for (auto t : word_tokens(text))
    got.push_back(std::string(text.substr(t.start, t.end - t.start)) + (t.matchable ? "" : "?"));
  return got;
}

TEST(WordTokens, LettersAndDigitsJoinedBySingleApostrophesOrHyphens) {
  EXPECT_EQ(token_texts("it's a well-known 4-way--street 'quoted' x- 9"),
            (std::vector<std::string>{"it's", "a", "well-known", "4-way", "street", "quoted", "x", "9"}));
}

TEST(WordTokens, ATokenTouchingALetterNumberOrMarkOfAnotherScriptIsNotMatchable) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  for (const auto& c : std::vector<Case>{
           {"two cafés", {"two", "caf?", "s?"}},
           {"cafe\u0301 ok", {"cafe?", "ok"}},                 // a combining accent on the last letter
           {"nai\u0308ve", {"nai?", "ve?"}},                   // ... and inside the word
           {"Zпривет", {"Z?"}},                                // Cyrillic letters
           {"abcé日本 x", {"abc?", "x"}},                      // Latin before ideographs
           // Scripts written without spaces run their words into the token,
           // which stays a word of its own; a combining mark does not.
           {"abc日本 でxyzを ไปq", {"abc", "xyz", "q"}},
           {"日本abc\u0301 ー", {"abc?"}},
           {"x²y x٣", {"x?", "y?", "x?"}},                     // numbers of other scripts
           {"«quoted» — dash… “x”", {"quoted", "dash", "x"}},  // punctuation of any script is a boundary
           {"a\u00a0b", {"a", "b"}},                           // so is a no-break space
       }) {
    EXPECT_EQ(token_texts(c.text), c.tokens) << c.text;
  }
}

TEST(NormalizeToken, FoldsCaseAndReadsFourAsFor) {
  struct Case {
    const char* token;
    bool case_sensitive;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{{"Don't", false, "dont"},
                                         {"Don't", true, "Dont"},
                                         {"4ever", false, "forever"},
                                         {"4EVER", true, "4EVER"},
                                         {"Fourever", false, "forever"},
                                         {"4four", false, "forfour"},
                                         {"4", false, "for"},
                                         {"four", false, "for"},
                                         {"44", false, "44"},
                                         {"4-2", false, "42"}}) {
    EXPECT_EQ(normalize_token(c.token, c.case_sensitive), c.expected) << c.token;
  }
}

// The forms written while tokenising are the tokens normalised one by one,
// in either form alone or both, with memory kept from a longer text.
TEST(WordTokens, FormsWrittenInTheSamePassAreTheTokensNormalised) {
  FlatForm folded;
  FlatForm exact;
  std::vector<TokenSpan> tokens;
  std::string longer(300, 'x');
  longer += " 4 four 4444";
  word_tokens(longer, tokens, &folded, &exact);  // leaves longer buffers
  for (std::string_view text : {"4ever Four-ever FOUR 4-way 4 four x- it's Don't", "cafés 4é", "a-4 44 ...four4 4"}) {
    for (int asked = 1; asked < 4; ++asked) {
      FlatForm* f0 = asked & 1 ? &folded : nullptr;
      FlatForm* f1 = asked & 2 ? &exact : nullptr;
      word_tokens(text, tokens, f0, f1);
      ASSERT_EQ(tokens, word_tokens(text)) << text;
      for (int f = 0; f < 2; ++f) {
        const FlatForm* form = f == 0 ? f0 : f1;
        if (!form) continue;
        ASSERT_EQ(form->offsets.size(), tokens.size() + 1) << text;
        for (size_t i = 0; i < tokens.size(); ++i) {
          const std::string_view got = std::string_view(form->flat).substr(
              form->offsets[i], form->offsets[i + 1] - form->offsets[i]);
          EXPECT_EQ(got, normalize_token(text.substr(tokens[i].start, tokens[i].end - tokens[i].start), f == 1))
              << text << " token " << i << " form " << f;
        }
      }
    }
  }
}

TEST(NormalizePhrase, FullLowerCasingBeforeTokens) {
  EXPECT_EQ(normalize_phrase("New-York, 4 you!", false), "newyorkforyou");
  EXPECT_EQ(normalize_phrase("New-York", true), "NewYork");
  EXPECT_EQ(normalize_phrase("...", false), "");
  // A phrase with part of a word of another script in it is never matched.
  EXPECT_EQ(normalize_phrase("café", false), "");
  EXPECT_EQ(normalize_phrase("the cafe\u0301 bar", true), "");
  // The dotted capital I lower-cases to "i" and a combining dot.
  EXPECT_EQ(normalize_phrase("İstanbul", false), "");
}

TEST(ParagraphBreak, TwoLineBreaksOrAParagraphSeparator) {
  struct Case {
    const char* gap;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{" ", false},
                                         {"\n", false},
                                         {"\r\n", false},
                                         {"\n\n", true},
                                         {" \r\n \r\n", true},
                                         {"\r\r", true},
                                         {"\u2029", true}}) {
    EXPECT_EQ(has_paragraph_break(c.gap), c.expected) << c.gap;
  }
}

}  // namespace
}  // namespace ov::core::dictionary
