/*
 * Checks the smart-matching builders and the indexed matcher against plain restatements of the
 * rules. add_smart_entry is traced on a small dictionary. SmartGroupBuilder must give the same
 * groups, in the same order, as one add_smart_entry call per entry. reference_pass applies the
 * rules directly: for each start token it tries each group and each window, compares each variant,
 * and picks the best candidate. Three randomised tests then require SmartMatcher::apply to produce
 * the same text as reference_pass: general phrases, many look-alike variants, and repeated windows
 * with reused buffers.
 */
#include "ov-core/smart_match.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>

#include "ov-core/dictionary.h"
#include "ov-core/testing/levenshtein.h"

namespace ov::core::dictionary {
namespace {

using config::DictionaryEntry;
using config::MatchMode;

}  // namespace
// Lets gtest print a Variant when an EXPECT_EQ fails, with "/cs" marking a case-sensitive one. It
// sits outside the unnamed namespace so that argument-dependent lookup finds it in Variant's own
// namespace.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.text << (v.case_sensitive ? "/cs" : ""); }
namespace {

TEST(AddSmartEntry, BuildsOneGroupPerCorrection) {
  std::vector<SmartGroup> groups;
  // Folded, the correction "Kubernetes" is "kubernetes", the same text as this variant, so each
  // list keeps one copy. Two tokens here against one in the correction gives a window of 2 + 1 =
  // 3.
  add_smart_entry(groups, {"1", "kuber netes", "Kubernetes", false, MatchMode::Smart}, "Kubernetes", false);
  // "cubeanetties" has 12 characters, enough for long_variants, and its three tokens raise
  // max_window to 4.
  add_smart_entry(groups, {"2", "cube a netties", "Kubernetes", false, MatchMode::Smart}, "Kubernetes", false);
  // "k8s" is too short to be a long variant. Case sensitivity makes the correction's form
  // "Kubernetes", which differs from the folded one, so it is added to both lists.
  add_smart_entry(groups, {"3", "k8s", "Kubernetes", true, MatchMode::Smart}, "Kubernetes", false);
  // A block group needs 10 characters before its incorrect text is a long variant, so "sig" is
  // exact only. The correction's form "bestanna" uses the plain minimum of 6.
  add_smart_entry(groups, {"4", "sig", "Best\nAnna", false, MatchMode::Smart}, "Best\nAnna", true);
  // Five tokens plus one would be 6, but the window is capped at 4.
  add_smart_entry(groups, {"5", "a b c d e", "X", false, MatchMode::Smart}, "X", false);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(
      groups[0].variants,
      (std::vector<Variant>{{"kubernetes", false}, {"cubeanetties", false}, {"k8s", true}, {"Kubernetes", true}}));
  EXPECT_EQ(groups[0].long_variants,
            (std::vector<Variant>{{"kubernetes", false}, {"cubeanetties", false}, {"Kubernetes", true}}));
  EXPECT_EQ(groups[0].max_window, 4u);  // three tokens plus one
  EXPECT_TRUE(groups[1].block);
  // The correction's own form is long enough to be compared by resemblance.
  EXPECT_EQ(groups[1].variants, (std::vector<Variant>{{"sig", false}, {"bestanna", false}}));
  EXPECT_EQ(groups[1].long_variants, (std::vector<Variant>{{"bestanna", false}}));
  EXPECT_EQ(groups[1].max_window, 3u);  // "Best" and "Anna": two tokens plus one
  EXPECT_EQ(groups[2].max_window, 4u);  // capped
}

TEST(SmartGroupBuilder, BuildsTheGroupsOfOneAddSmartEntryPerEntry) {
  // Many entries sharing few corrections and phrases: the tables must find
  // the same groups and drop the same repeated variants as the linear search.
  std::mt19937 rng(51);
  const std::vector<std::string> words = {"new", "york", "kuber", "netes", "4", "ever", "IoT", "sign", "off", "café"};
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)]; };
  std::vector<SmartGroup> expected;
  SmartGroupBuilder builder;
  for (int i = 0; i < 400; ++i) {
    std::string incorrect = pick(words);
    for (int k = std::uniform_int_distribution<int>(0, 2)(rng); k > 0; --k) incorrect += " " + pick(words);
    // Every fifth entry uses the one block correction. The rest draw from ten words and thirteen
    // suffixes, so groups repeat often and get many duplicate variants.
    const std::string correction = i % 5 == 0 ? "Best,\nAnna" : "Fix " + pick(words) + std::to_string(i % 13);
    const DictionaryEntry e{"id", incorrect, correction, i % 4 == 0, MatchMode::Smart};
    const bool block = is_block_correction(correction);
    add_smart_entry(expected, e, correction, block);
    builder.add(e, correction, block);
  }
  const auto built = builder.take();
  ASSERT_EQ(built.size(), expected.size());
  for (size_t g = 0; g < built.size(); ++g) {
    EXPECT_EQ(built[g].correction, expected[g].correction);
    EXPECT_EQ(built[g].variants, expected[g].variants) << built[g].correction;
    EXPECT_EQ(built[g].long_variants, expected[g].long_variants) << built[g].correction;
    EXPECT_EQ(built[g].max_window, expected[g].max_window);
    EXPECT_EQ(built[g].block, expected[g].block);
  }
}

// The smart pass exactly as the rules describe it, one group and one window
// at a time, to check the indexed matcher against.
SmartResult reference_pass(const std::vector<SmartGroup>& groups, std::string_view text) {
  // These tokens come without flat forms; windows are normalised one by one below.
  const auto tokens = word_tokens(text);
  struct Best {
    bool exact;
    size_t d;
    size_t len;
    size_t g;
    size_t k;
  };
  SmartResult out;
  size_t copied = 0;
  size_t p = 0;
  while (p < tokens.size()) {
    std::optional<Best> best;
    bool ambiguous = false;
    for (size_t g = 0; g < groups.size(); ++g) {
      // Windows grow one token at a time, up to the group's max_window and the end of the text. An
      // unmatchable token or a paragraph break ends the growth for this group.
      for (size_t k = 1; k <= groups[g].max_window && p + k - 1 < tokens.size(); ++k) {
        if (!tokens[p + k - 1].matchable) break;
        if (k > 1) {
          // Two line breaks (CR LF counting one) or U+2029 between the words.
          const auto gap = text.substr(tokens[p + k - 2].end, tokens[p + k - 1].start - tokens[p + k - 2].end);
          int breaks = 0;
          for (size_t i = 0; i < gap.size(); ++i)
            breaks += gap[i] == '\n' || (gap[i] == '\r' && gap.substr(i + 1, 1) != "\n");
          if (breaks >= 2 || gap.find("\u2029") != std::string_view::npos) break;
        }
        const auto window = text.substr(tokens[p].start, tokens[p + k - 1].end - tokens[p].start);
        std::optional<Best> cand;
        for (const auto& v : groups[g].variants)
          if (v.text == normalize_phrase(window, v.case_sensitive)) cand = Best{true, 0, window.size(), g, k};
        if (!cand) {
          for (const auto& v : groups[g].long_variants) {
            const std::string w = normalize_phrase(window, v.case_sensitive);
            // Tolerance is 1 edit up to 8 characters and 2 beyond. Levenshtein distance is at
            // least the length difference, so a larger difference cannot pass and skips the costly
            // distance.
            const size_t tol = v.text.size() <= 8 ? 1 : 2;
            if (w.size() < 6 || (w.size() > v.text.size() ? w.size() - v.text.size() : v.text.size() - w.size()) > tol)
              continue;
            const size_t d = testing::levenshtein(w, v.text);
            // A similarity of 0.82 shuts out some distances the tolerance allows. 1 edit over 8
            // characters gives 0.875 and passes. 2 edits over 11 give about 0.818 and fail, so 2
            // edits need at least 12 characters.
            if (d > tol || 1.0 - double(d) / double(std::max(w.size(), v.text.size())) < 0.82) continue;
            const size_t m = std::min({size_t{2}, w.size(), v.text.size()});
            const int ends =
                (w.substr(0, m) == v.text.substr(0, m)) + (w.substr(w.size() - m) == v.text.substr(v.text.size() - m));
            // A block group needs both the first and the last pair of characters to match; any
            // other group needs one of them.
            if (ends < (groups[g].block ? 2 : 1)) continue;
            // Among a group's long variants, the smallest distance stands for this window.
            if (!cand || d < cand->d) cand = Best{false, d, window.size(), g, k};
          }
        }
        if (!cand) continue;
        // An exact candidate ranks first, then the smaller distance, then the longer window in
        // bytes.
        const auto key = [](const Best& b) { return std::tuple(b.exact, -static_cast<long>(b.d), b.len); };
        if (!best || key(*cand) > key(*best)) {
          best = cand;
          ambiguous = false;
        } else if (key(*cand) == key(*best) && groups[cand->g].correction != groups[best->g].correction) {
          ambiguous = true;
        }
      }
    }
    // With no candidate, or a tie, nothing is replaced here and the scan moves on by one token.
    if (!best || ambiguous) {
      ++p;
      continue;
    }
    out.text.append(text.substr(copied, tokens[p].start - copied));
    out.text += groups[best->g].correction;
    out.block_replaced = out.block_replaced || groups[best->g].block;
    // The whole window, including the punctuation and spaces between its tokens, is replaced by
    // the correction.
    copied = tokens[p + best->k - 1].end;
    p += best->k;
  }
  out.text.append(text.substr(copied));
  return out;
}

TEST(SmartMatcher, AgreesWithTheOneWindowAtATimeRules) {
  const std::vector<std::string> words = {"new",        "york",     "kuber",    "netes",  "for",    "four", "4",
                                          "ever",       "sign",     "off",      "IoT",    "iot",    "and",  "the",
                                          "Kubernetis", "abcdefgh", "abcdefgz", "pleasx", "please", "İt",   "k8s",
                                          "café",       "cafe\u0301", "Zürich", "naïve"};
  // Joins include hyphens, an empty join that runs words together, and several paragraph breaks:
  // "\n\n", CR LF pairs and U+2029.
  const std::vector<std::string> joins = {" ", " ", "-", ", ", "", "'", ". ", "\n", "\n\n", " \r\n\r\n", "\u2029"};
  std::mt19937 rng(20261213);
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)]; };
  auto phrase = [&](int max_words) {
    std::string s;
    const int n = std::uniform_int_distribution<int>(1, max_words)(rng);
    for (int i = 0; i < n; ++i) {
      std::string w = pick(words);
      if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) w[0] = static_cast<char>(std::toupper(w[0]));
      // A wrong last letter gives the resemblance rules one-edit windows to judge.
      if (std::uniform_int_distribution<int>(0, 6)(rng) == 0) w.back() = 'q';  // a typo
      s += (i ? pick(joins) : "") + w;
    }
    return s;
  };
  const std::vector<std::string> corrections = {"New York",   "Kubernetes", "Forever", "Best,\nAnna",
                                                "IoT device", "abcdefgh",   "",        "Sign-off please"};
  for (int round = 0; round < 200; ++round) {
    std::vector<SmartGroup> groups;
    const int n = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < n; ++i) {
      const std::string c = pick(corrections);
      const bool cs = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
      // Entries with the same correction merge into one group, so a round has between one and six
      // groups.
      add_smart_entry(groups, {"id", phrase(3), c, cs, MatchMode::Smart}, c, is_block_correction(c));
    }
    const SmartMatcher matcher(groups);
    for (int t = 0; t < 5; ++t) {
      const std::string text = phrase(12);
      const auto expected = reference_pass(groups, text);
      const auto got = matcher.apply(text);
      ASSERT_EQ(got.text, expected.text) << "text: " << text;
      ASSERT_EQ(got.block_replaced, expected.block_replaced) << "text: " << text;
    }
  }
}

// Many variants that look alike (few letters, shared ends): too many pass the
// cheap tests, so windows are compared through the variant trie.
TEST(SmartMatcher, AgreesWithTheRulesWhenManyVariantsLookAlike) {
  std::mt19937 rng(1312);
  auto word = [&](size_t min_length, size_t max_length) {
    std::string w;
    const size_t n = std::uniform_int_distribution<size_t>(min_length, max_length)(rng);
    for (size_t i = 0; i < n; ++i) w += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 2)(rng));
    return w;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<SmartGroup> groups;
    for (int i = 0; i < 80; ++i) {
      // Every variant starts with "th" and ends with "ng" and uses only three letters, so many
      // pass the cheap end and bit tests.
      const std::string incorrect = "th" + word(2, 9) + (i % 3 == 0 ? " " + word(1, 4) : "") + "ng";
      const std::string correction = "Fix " + std::to_string(i % 25);
      add_smart_entry(groups, {"id", incorrect, correction, i % 11 == 0, MatchMode::Smart}, correction, false);
    }
    const SmartMatcher matcher(groups);
    for (int t = 0; t < 5; ++t) {
      std::string text;
      // Some text words share those ends, and windows of several tokens can join a "th" start to
      // an "ng" end.
      for (int i = 0; i < 30; ++i) text += (i % 4 == 0 ? "th" : "") + word(1, 6) + (i % 3 == 0 ? "ng" : "") + " ";
      const auto expected = reference_pass(groups, text);
      const auto got = matcher.apply(text);
      ASSERT_EQ(got.text, expected.text) << "text: " << text;
    }
  }
}

// Many corrections that share their first letters (so one bucket holds
// dozens of variants of each length) and texts that repeat their phrases:
// bucket searches are remembered within a pass. One set of buffers serves
// every pass, whatever the dictionary.
TEST(SmartMatcher, AgreesWithTheRulesWhenWindowsRepeatAndBuffersAreReused) {
  const std::vector<std::string> words = {"point", "pages", "study", "plant", "world", "house", "paper", "group",
                                          "river", "state", "story", "sound", "water", "light", "learn", "close"};
  std::mt19937 rng(1405);
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)]; };
  SmartBuffers buffers;
  for (int round = 0; round < 12; ++round) {
    std::vector<SmartGroup> groups;
    std::vector<std::string> phrases;
    for (int i = 0; i < 70; ++i) {
      // All corrections share the "Acme " start. With i % 40 some corrections repeat, so their
      // groups gather several entries.
      const std::string correction = "Acme " + pick(words) + " " + std::to_string(i % 40);
      const std::string incorrect = pick(words) + " " + pick(words);
      add_smart_entry(groups, {"id", incorrect, correction, i % 9 == 0, MatchMode::Smart}, correction, false);
      phrases.push_back(correction);
      phrases.push_back(incorrect);
    }
    const SmartMatcher matcher(groups);
    for (int t = 0; t < 3; ++t) {
      std::string text;
      for (int i = 0; i < 40; ++i) {
        std::string piece = pick(phrases);
        // About a third of the pieces get an 'x' in the middle, which makes windows that only
        // resemble a variant.
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) piece[piece.size() / 2] = 'x';
        text += piece + (i % 7 == 6 ? ". " : " ") + pick(words) + " ";
      }
      const auto expected = reference_pass(groups, text);
      // The same buffers serve every text and every matcher of all rounds. Results must not depend
      // on what earlier passes left in them.
      const auto got = matcher.apply(text, buffers);
      ASSERT_EQ(got.text, expected.text) << "text: " << text;
      // A pass with fresh buffers must give the same text as the one with reused buffers.
      ASSERT_EQ(matcher.apply(text).text, expected.text) << "text: " << text;
    }
  }
}

}  // namespace
}  // namespace ov::core::dictionary
