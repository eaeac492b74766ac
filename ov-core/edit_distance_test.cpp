/*
 * Checks bounded_distance against a full-table levenshtein reference, on fixed pairs and on random
 * short texts, and checks that pass_bit_tests keeps every item truly within its allowed edits and
 * agrees item by item with far_by_bits. Each random test uses a fixed seed, so a failure repeats
 * run after run.
 */
#include "ov-core/edit_distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ov-core/testing/levenshtein.h"

namespace ov::core::dictionary {
namespace {

using testing::levenshtein;

TEST(BoundedDistance, KnownPairs) {
  struct Case {
    const char* a;
    const char* b;
    size_t limit;
    std::optional<size_t> expected;
  };
  // "abc" against "" differs in length by 3, above the limit of 2, so there is no answer; "abcdef"
  // against "bcdefa" needs a deletion at the front and an insertion at the end, so it needs a
  // limit of 2.
  for (const auto& c : std::vector<Case>{{"kubernetes", "kubernetis", 2, 1},
                                         {"kubernetes", "kubernetes", 0, 0},
                                         {"kubernetes", "kubrnetis", 2, 2},
                                         {"kubernetes", "kbrnetis", 2, std::nullopt},
                                         {"abc", "", 2, std::nullopt},
                                         {"ab", "", 2, 2},
                                         {"", "", 0, 0},
                                         {"abcdef", "bcdefa", 2, 2},  // one deletion, one insertion
                                         {"abcdef", "bcdefa", 1, std::nullopt}}) {
    EXPECT_EQ(bounded_distance(c.a, c.b, c.limit), c.expected) << c.a << " / " << c.b << " within " << c.limit;
  }
}

// Short texts over a few letters, so that near pairs are common.
TEST(BoundedDistance, AgreesWithTheFullTableWithinTheLimit) {
  std::mt19937 rng(42);
  auto text = [&] {
    std::string s;
    for (int n = std::uniform_int_distribution<int>(0, 9)(rng); n > 0; --n)
      s += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 2)(rng));
    return s;
  };
  // Even rounds copy `a` and set one byte to 'z', which a..c texts never hold, so the distance is
  // exactly 1 (0 when `a` is empty); odd rounds draw an unrelated text.
  for (int i = 0; i < 20000; ++i) {
    const std::string a = text();
    std::string b = i % 2 ? text() : a;
    if (i % 2 == 0 && !b.empty()) b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] = 'z';
    // Since i % 2 and i % 3 cycle together, every six rounds cover each pairing of same-or-random
    // text with limits 0, 1 and 2.
    const size_t limit = static_cast<size_t>(i % 3);
    const size_t d = levenshtein(a, b);
    const auto got = bounded_distance(a, b, limit);
    // Within the limit the exact distance must come back; beyond it, none.
    if (d <= limit) {
      ASSERT_EQ(got, d) << a << " / " << b;
    } else {
      ASSERT_EQ(got, std::nullopt) << a << " / " << b;
    }
  }
}

// The bit tests only turn pairs away: an item within its allowed edits of the
// window always passes, whichever way the tests run (four at a time or one by
// one), and the first `room` passing items come out in order.
TEST(PassBitTests, NeverTurnsAwayAnItemWithinItsEdits) {
  std::mt19937 rng(7);
  auto text = [&] {
    std::string s;
    for (int n = std::uniform_int_distribution<int>(3, 12)(rng); n > 0; --n)
      s += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 5)(rng));
    return s;
  };
  // Rounds alternate the allowed edits between 1 and 2 and move `from` through 0 to 4, so the last
  // block of four is cut at different points.
  for (int round = 0; round < 300; ++round) {
    const std::string window = text();
    std::vector<std::string> items;
    for (int i = 0; i < 37; ++i) {
      // Every third item is a random text; the others copy the window and set one or two bytes (i
      // % 3) to 'q', outside a..f, so with one allowed edit some two-change items are rightly
      // turned away.
      std::string item = i % 3 == 0 ? text() : window;
      for (int e = i % 3; e > 0 && !item.empty(); --e)
        item[std::uniform_int_distribution<size_t>(0, item.size() - 1)(rng)] = 'q';
      items.push_back(item);
    }
    std::vector<uint64_t> characters, bigrams;
    std::vector<uint8_t> edits;
    for (const auto& item : items) {
      const auto bits = text_bits(item);
      characters.push_back(bits.characters);
      bigrams.push_back(bits.bigrams);
      edits.push_back(static_cast<uint8_t>(1 + round % 2));
    }
    // The three zero items keep the four-at-a-time loads past `to` inside the vectors.
    for (int pad = 0; pad < 3; ++pad) {
      characters.push_back(0);
      bigrams.push_back(0);
      edits.push_back(1);
    }
    const auto window_bits = text_bits(window);
    const size_t from = static_cast<size_t>(round % 5);
    // `room` equals the item count, at least the number of items from `from` on, so the output
    // never fills up.
    std::vector<uint32_t> out(items.size());
    const size_t kept = pass_bit_tests(characters.data(), bigrams.data(), edits.data(), from, items.size(),
                                       window_bits.characters, window_bits.bigrams, out.data(), out.size());
    ASSERT_LE(kept, items.size() - from);
    out.resize(kept);
    // Sorted output shows the passing items come out in index order.
    ASSERT_TRUE(std::is_sorted(out.begin(), out.end()));
    for (size_t i = from; i < items.size(); ++i) {
      const bool passed = std::find(out.begin(), out.end(), i) != out.end();
      // Only one direction is required: an item truly within its edits must pass, while a far item
      // may still pass.
      if (levenshtein(window, items[i]) <= edits[i]) {
        ASSERT_TRUE(passed) << window << " / " << items[i];
      }
      // Four at a time or one by one, the tests agree.
      ASSERT_EQ(passed, !far_by_bits(characters[i], bigrams[i], edits[i], window_bits.characters, window_bits.bigrams))
          << window << " / " << items[i];
    }
  }
}

}  // namespace
}  // namespace ov::core::dictionary
