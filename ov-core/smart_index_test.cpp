#include "ov-core/smart_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "ov-core/testing/levenshtein.h"

namespace ov::core::dictionary {
namespace {

using testing::levenshtein;

// A bucket's search finds every item within its allowed edits of a window,
// with its true distance, whether it tests them one by one (a few dozen
// items) or walks the trie (hundreds over three letters, too many alike for
// the bit tests). The walk may also report items two edits away that the
// matcher's own checks then turn away.
TEST(VariantBucket, FindsEveryItemWithinItsEditsWithItsDistance) {
  std::mt19937 rng(53);
  for (const int count : {30, 600}) {
    const int letters = count > 100 ? 3 : 6;
    auto text = [&](int min_length, int max_length) {
      std::string s;
      for (int n = std::uniform_int_distribution<int>(min_length, max_length)(rng); n > 0; --n)
        s += static_cast<char>('a' + std::uniform_int_distribution<int>(0, letters - 1)(rng));
      return s;
    };
    std::vector<std::pair<std::string, uint32_t>> items;
    for (int i = 0; i < count; ++i) items.emplace_back(text(4, 14), static_cast<uint32_t>(i));
    VariantBucket bucket;
    bucket.build(items);
    for (int t = 0; t < 200; ++t) {
      std::string w = t % 2 ? text(4, 14) : items[static_cast<size_t>(t) % items.size()].first;
      if (t % 4 == 0) w[w.size() / 2] = 'a';
      std::set<std::pair<uint32_t, size_t>> got;
      bucket.search(w, [&](uint32_t id, uint8_t d) { got.emplace(id, d); });
      for (const auto& [item, id] : items) {
        // Both without the pair of end characters they share.
        const size_t tolerance = item.size() + 2 > 8 ? 2 : 1;
        const size_t d = levenshtein(w, item);
        const bool found = got.contains({id, d});
        if (d <= edit_limit(item.size(), w.size(), tolerance)) {
          ASSERT_TRUE(found) << "window " << w << ", item " << item << " among " << count;
        }
        got.erase({id, d});
      }
      ASSERT_TRUE(got.empty()) << "window " << w << ": an item reported with a wrong distance";
    }
  }
}

}  // namespace
}  // namespace ov::core::dictionary
