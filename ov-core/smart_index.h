#pragma once
// The index of the smart pass: the groups' exact variants by their text, and
// their long variants (those a window may resemble) in buckets by their
// first and by their last two characters, each bucket searched by length
// band, a cheap bit test and a bounded edit distance, or through a trie of
// its variants when many look alike.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov-core/edit_distance.h"
#include "ov-core/smart_match.h"
#include "ov-core/text.h"

namespace ov::core::dictionary {

// The rules' figures: windows of fewer characters match only exactly; a
// resemblance keeps at least this similarity; two edits pass it only in
// forms this long (2 of 11 is 0.818).
inline constexpr size_t kFuzzyWindowMin = 6;
inline constexpr double kMinSimilarity = 0.82;
inline constexpr size_t kTwoEditsMinLength = 12;
static_assert(1.0 - 2.0 / kTwoEditsMinLength >= kMinSimilarity);
static_assert(1.0 - 2.0 / (kTwoEditsMinLength - 1) < kMinSimilarity);
// Windows whose search compares them with at least this many variants have
// their findings kept for the rest of the pass.
inline constexpr size_t kWorthKeeping = 16;

// Edits a variant of this many characters tolerates.
inline size_t tolerance_for(size_t variant_length) { return variant_length <= 8 ? 1 : 2; }

// A short text's hash for the matcher's own tables: eight bytes at a time,
// mixed by multiplication (the tables are rebuilt per process; no need for a
// hash that resists chosen inputs).
uint64_t text_hash(std::string_view s);

// An open-addressing table built once. Its slots hold only a tag of the
// hash and the entry's index, so a probe that finds nothing touches one
// small slot and no entry.
template <class Key, class Value>
class FlatMap {
 public:
  template <class Hash>
  void build(std::vector<std::pair<Key, Value>> items, Hash hash) {
    size_t capacity = 8;
    while (capacity < items.size() * 2) capacity *= 2;
    mask_ = capacity - 1;
    slots_.assign(capacity, 0);
    entries_ = std::move(items);
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint64_t h = hash(entries_[i].first);
      size_t at = h & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = (tag(h) << 32) | (i + 1);
    }
  }

  template <class Probe, class Hash>
  const Value* find(const Probe& key, Hash hash) const {
    if (slots_.empty()) return nullptr;
    const uint64_t h = hash(key);
    for (size_t at = h & mask_; slots_[at] != 0; at = (at + 1) & mask_) {
      if ((slots_[at] >> 32) != tag(h)) continue;
      const auto& entry = entries_[(slots_[at] & 0xFFFFFFFFu) - 1];
      if (same_text(entry.first, key)) return &entry.second;
    }
    return nullptr;
  }

 private:
  static uint64_t tag(uint64_t h) { return h >> 32; }
  std::vector<uint64_t> slots_;  // tag << 32 | entry index + 1; 0 when empty
  std::vector<std::pair<Key, Value>> entries_;
  size_t mask_ = 0;
};

// A bucket's key: the flag and two characters. Normalised forms hold only
// ASCII letters and digits (62 of them), so keys fit in 13 bits; -1 for any
// other character.
inline constexpr std::array<int8_t, 256> kBucketSlots = [] {
  std::array<int8_t, 256> slots{};
  slots.fill(-1);
  for (int c = '0'; c <= '9'; ++c) slots[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'z'; ++c) slots[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'Z'; ++c) slots[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 36);
  return slots;
}();
inline int bucket_key(bool case_sensitive, char a, char b) {
  const int sa = kBucketSlots[static_cast<unsigned char>(a)];
  const int sb = kBucketSlots[static_cast<unsigned char>(b)];
  if ((sa | sb) < 0) return -1;
  return (case_sensitive ? 1 << 12 : 0) | (sa << 6) | sb;
}
inline constexpr size_t kBucketKeys = size_t{1} << 13;

// The long variants that share two end characters with a window, as a trie
// over their remaining characters (after the first two, or before the last
// two read backwards). Characters both strings share at an end do not change
// their edit distance, so the distance of a window to every variant under a
// root is found by one walk that carries a row of the distance table down the
// trie, shared by all variants with a common prefix, and abandons a branch as
// soon as its row exceeds the largest tolerance. The walk's cost depends on
// how many trie nodes lie within two edits of the window, not on how many
// variants share its ends.
class VariantTrie {
 public:
  static constexpr size_t kMaxEdits = 2;

  // `items` holds (text, payload); the texts are what remains after the
  // shared ends, read in walking order.
  void build(std::vector<std::pair<std::string, uint32_t>> items);

  // For every item within kMaxEdits of some prefix of `w` whose length is
  // listed in `targets` (ascending, at most kMaxTargets, each at most
  // w.size()), calls `hit(payload, target index, distance)`: windows that
  // are prefixes of one another can share one walk.
  static constexpr size_t kMaxTargets = 4;
  // Returns false, after reporting only part of the items, when the walk
  // would visit more than kMaxVisits nodes.
  template <class Hit>
  bool walk(std::string_view w, const size_t* targets, size_t target_count, Hit&& hit) const {
    Walk<Hit> walk{*this, w, targets, target_count, hit};
    uint8_t root[kBand];
    for (size_t o = 0; o < kBand; ++o) root[o] = o < kMaxEdits || o - kMaxEdits > w.size() ? kFar : o - kMaxEdits;
    if (walk.hopeless(nodes_[0], root)) return true;
    walk.report(nodes_[0], root);
    walk.descend(nodes_[0], root);
    return !walk.exhausted;
  }

 private:
  struct Node {
    uint32_t child_begin = 0;
    uint32_t child_count = 0;
    uint32_t term_begin = 0;
    uint32_t term_count = 0;
    uint32_t depth = 0;
    uint32_t min_len = UINT32_MAX;  // shortest and longest item in the subtree
    uint32_t max_len = 0;
    char c = 0;
  };

  void fill(uint32_t node, size_t lo, size_t hi, size_t depth);

  static constexpr size_t kBand = 2 * kMaxEdits + 1;
  // A walk's budget of nodes and reported items: about four times what the
  // densest dictionaries seen need (a thousand variants over four letters
  // with shared ends take about a thousand; English phrases a few hundred),
  // so that no dictionary makes a window cost more than this.
  static constexpr size_t kMaxVisits = 4096;
  static constexpr uint8_t kFar = 100;

  // One walk: the row of the distance table at each node holds the band of
  // cells around the diagonal; cell o of a node at depth i is the distance
  // between the node's first i characters and w's first i − kMaxEdits + o.
  template <class Hit>
  struct Walk {
    const VariantTrie& trie;
    std::string_view w;
    const size_t* targets;
    size_t target_count;
    Hit& hit;
    size_t visits_left = kMaxVisits;
    bool exhausted = false;

    void descend(const Node& parent, const uint8_t* prow) {
      const long n = static_cast<long>(w.size());
      for (uint32_t c = parent.child_begin; c < parent.child_begin + parent.child_count; ++c) {
        if (visits_left == 0) {
          exhausted = true;
          return;
        }
        --visits_left;
        const Node& nd = trie.nodes_[c];
        const long j0 = static_cast<long>(nd.depth) - static_cast<long>(kMaxEdits);
        uint8_t row[kBand];
        for (size_t o = 0; o < kBand; ++o) {
          const long j = j0 + static_cast<long>(o);
          if (j < 0 || j > n) {
            row[o] = kFar;
            continue;
          }
          unsigned v = j == 0 ? nd.depth : prow[o] + (w[static_cast<size_t>(j - 1)] == nd.c ? 0u : 1u);  // pair them
          if (o + 1 < kBand) v = std::min<unsigned>(v, prow[o + 1] + 1u);  // skip the node's character
          if (o > 0) v = std::min<unsigned>(v, row[o - 1] + 1u);           // skip w's character
          row[o] = static_cast<uint8_t>(std::min<unsigned>(v, kFar));
        }
        if (hopeless(nd, row)) continue;
        report(nd, row);
        if (nd.child_count > 0) descend(nd, row);
      }
    }

    // The least distance any item below `nd` can reach against any target:
    // the row's distance plus the difference in what is left of both
    // strings. Compared with the largest tolerance in the subtree (items of
    // up to 8 characters in all tolerate one edit).
    bool hopeless(const Node& nd, const uint8_t* row) const {
      const long shortest = static_cast<long>(nd.min_len) - static_cast<long>(nd.depth);
      const long longest = static_cast<long>(nd.max_len) - static_cast<long>(nd.depth);
      const long first = static_cast<long>(targets[0]);
      const long last = static_cast<long>(targets[target_count - 1]);
      const unsigned tolerance = nd.max_len + 2 > 8 ? 2 : 1;
      for (size_t o = 0; o < kBand; ++o) {
        if (row[o] > tolerance) continue;
        const long j = static_cast<long>(nd.depth) - static_cast<long>(kMaxEdits) + static_cast<long>(o);
        // What is left of w runs over [first − j, last − j] across the targets.
        const long gap = shortest > last - j ? shortest - (last - j) : first - j > longest ? first - j - longest : 0;
        if (row[o] + gap <= tolerance) return false;
      }
      return true;
    }

    void report(const Node& nd, const uint8_t* row) {
      if (nd.term_count == 0) return;
      for (size_t t = 0; t < target_count; ++t) {
        const size_t n = targets[t];
        if (nd.depth + kMaxEdits < n || n + kMaxEdits < nd.depth) continue;
        const uint8_t d = row[n + kMaxEdits - nd.depth];
        if (d > kMaxEdits) continue;
        // Each reported item counts against the budget too: many groups can
        // share one variant.
        for (uint32_t i = nd.term_begin; i < nd.term_begin + nd.term_count; ++i) {
          if (visits_left == 0) {
            exhausted = true;
            return;
          }
          --visits_left;
          hit(trie.terminals_[i], t, d);
        }
      }
    }
  };

  std::vector<Node> nodes_;
  std::vector<uint32_t> terminals_;
  std::vector<std::pair<std::string, uint32_t>> items_;
};

// What a match of a window and an item (both without their shared pair of
// end characters, n and m long) may cost: the item's own tolerance, and one
// edit unless the longer form is long enough for two to pass the
// similarity.
inline size_t edit_limit(size_t m, size_t n, size_t tolerance) {
  return std::max(m, n) + 2 >= kTwoEditsMinLength ? tolerance : 1;
}

// The long variants that share one pair of end characters. A window compares
// with those whose length is within two of its own: one by one when they are
// few (a bigram test rejects most before any distance is computed), by a
// walk of the trie when they are many, so that no arrangement of entries
// makes a window cost more than the trie nodes within two edits of it.
class VariantBucket {
 public:
  void build(std::vector<std::pair<std::string, uint32_t>> items);

  // Whether some item's length is close enough to a window of `n`
  // characters (without the shared pair) for a match.
  bool may_hold(size_t n) const { return band_size(n) > 0; }
  size_t band_size(size_t n) const {
    const auto [lo, hi] = band(n);
    return hi - lo;
  }

  // Calls hit(item, distance) for every item within its allowed edits of
  // `w`, a window without the shared pair.
  template <class Hit>
  void search(std::string_view w, Hit&& hit) const {
    const TextBits bits = text_bits(w);
    search(w.size(), bits.characters, bits.bigrams, [&] { return w; }, hit);
  }

  // The same for a window of `n` characters given by its character and
  // bigram bits; `text()` gives the window itself, asked for only when some
  // item passes the bit tests.
  template <class Text, class Hit>
  void search(size_t n, uint64_t characters, uint64_t bigrams, Text&& text, Hit&& hit) const {
    const auto [lo, hi] = band(n);
    if (hi == lo) return;
    uint32_t survivors[kOneByOne];
    size_t kept = 0;
    if (hi - lo <= kInline) {
      // Most windows meet a few items: tested here, without a call.
      for (size_t i = lo; i < hi; ++i)
        if (!far_by_bits(characters_of()[i], bigrams_of()[i], edits_of()[i], characters, bigrams))
          survivors[kept++] = static_cast<uint32_t>(i);
    } else if (hi - lo <= kScanLimit) {
      kept = pass_bit_tests(characters_of(), bigrams_of(), edits_of(), lo, hi, characters, bigrams, survivors, kOneByOne);
    }
    if (hi - lo > kScanLimit || kept > kOneByOne) {
      // Too many to test one by one, or too many look alike for a bigram
      // test to tell apart: the walk's cost is bounded by the trie, not by
      // how many there are. A window that resembles more variants than a
      // walk may visit has no one it clearly means: its walk reports nothing.
      std::vector<std::pair<uint32_t, uint8_t>> found;
      const std::string_view w = text();
      if (trie_.walk(w, &n, 1, [&](uint32_t id, size_t, uint8_t d) { found.emplace_back(id, d); })) {
        for (const auto& [id, d] : found) hit(id, d);
      }
      return;
    }
    if (kept == 0) return;
    const std::string_view w = text();
    for (size_t s = 0; s < kept; ++s) {
      const Item& item = items_[survivors[s]];
      const size_t m = item.length;
      const size_t limit = edit_limit(m, n, edits_of()[survivors[s]]);
      if ((m > n ? m - n : n - m) > limit) continue;
      if (auto d = bounded_distance(w, std::string_view(texts_).substr(item.text_at, m), limit))
        hit(item.id, static_cast<uint8_t>(*d));
    }
  }

 private:
  // The items whose length can match a window of `n` characters: two
  // characters longer or shorter need two edits, which pass the similarity
  // only in forms of twelve characters or more (both with the shared pair).
  std::pair<size_t, size_t> band(size_t n) const {
    constexpr size_t kEdits = VariantTrie::kMaxEdits;
    const size_t shorter = n + 2 >= kTwoEditsMinLength ? kEdits : 1;
    const size_t longer = n + 2 + kEdits >= kTwoEditsMinLength ? kEdits : 1;
    const uint64_t* starts = hot_.data();
    const size_t lo = starts[std::min<size_t>(n > shorter ? n - shorter : 0, starts_count_ - 1)];
    const size_t hi = starts[std::min<size_t>(n + longer + 1, starts_count_ - 1)];
    return {lo, hi};
  }

  // Survivors of the bit tests up to this many have their distance computed
  // one by one (a few dozen short comparisons each), cheaper than a walk.
  static constexpr size_t kOneByOne = 48;
  // Bands of up to this many items are tested one by one, in line.
  static constexpr size_t kInline = 8;
  static_assert(kInline <= kOneByOne);
  // Beyond this many items of a window's lengths, the bit tests alone would
  // cost more than a walk of the trie.
  static constexpr size_t kScanLimit = 256;

  // What a search reads before any item passes its bit tests, in one
  // allocation, so that it touches a few neighbouring cache lines rather
  // than one per array: the first item of each length and one past the
  // longest (`starts_count_` words), then the items' character bits and
  // their bigram bits (each with three items of padding), then their allowed
  // edits (bytes, with padding). The items are by length, shortest first.
  std::vector<uint64_t> hot_ = std::vector<uint64_t>(1, 0);
  uint32_t starts_count_ = 1;
  uint32_t count_ = 0;
  const uint64_t* characters_of() const { return hot_.data() + starts_count_; }
  const uint64_t* bigrams_of() const { return characters_of() + count_ + 3; }
  const uint8_t* edits_of() const { return reinterpret_cast<const uint8_t*>(bigrams_of() + count_ + 3); }
  struct Item {
    uint32_t text_at;  // in texts_
    uint32_t length;
    uint32_t id;
  };
  std::vector<Item> items_;
  std::string texts_;  // all items' texts end to end
  VariantTrie trie_;
};

// The smart groups prepared for passes: exact variants by their text, long
// variants in buckets by their end characters.
struct SmartIndex {
  explicit SmartIndex(std::vector<SmartGroup> groups);

  struct Long {
    uint32_t group;
    std::string_view text;
  };
  std::vector<SmartGroup> groups;
  size_t max_window = 0;
  bool uses[2] = {false, false};  // [0] folded forms, [1] case-sensitive forms
  // Exact variants by flag and text, and a filter of their lengths and end
  // characters that turns most windows away before their text is hashed.
  FlatMap<std::string, std::vector<uint32_t>> exact[2];
  std::vector<uint64_t> exact_ends[2];
  // Long variants, each under (flag, first two characters) in `by_first` and
  // under (flag, last two characters) in `by_last`: a resembling window shares
  // at least one of the two ends with the variant.
  std::vector<Long> longs;
  struct Buckets {
    // Bucket by key, 0 for none; one more slot, also 0, for a pair that is
    // not a key (so that finding a bucket takes no branch).
    std::vector<uint16_t> index = std::vector<uint16_t>(kBucketKeys + 1);
    std::vector<VariantBucket> buckets = std::vector<VariantBucket>(1);  // [0] is empty
    // Per bucket, bit n of `near` set when a window of n characters
    // (without the shared pair) may match one of its items: most windows are
    // turned away by this word alone. Bit n of `many` set when such a window
    // is compared with many items, so that its findings are worth keeping.
    struct Lengths {
      uint64_t near = 0;
      uint64_t many = 0;
    };
    std::vector<Lengths> lengths = std::vector<Lengths>(1);
  };
  Buckets by_first;
  Buckets by_last;

  static uint32_t ends_key(std::string_view w) {
    const uint32_t v = (static_cast<uint32_t>(w.size() & 0xFF) << 16) |
                       (uint32_t{static_cast<unsigned char>(w.front())} << 8) | static_cast<unsigned char>(w.back());
    return (v * 2654435761u) >> 16;
  }
  const std::vector<uint32_t>* exact_groups(int form, std::string_view w) const {
    if (w.empty()) return nullptr;
    const uint32_t key = ends_key(w);
    if (!(exact_ends[form][key >> 6] & (uint64_t{1} << (key & 63)))) return nullptr;
    return exact[form].find(w, [](std::string_view s) { return text_hash(s); });
  }
  // The bucket of a pair of end characters when it may hold a match for a
  // window of `n` characters without the pair.
  // `many` tells whether the search compares the window with many items.
  // Whether a window may match lies in data, not in the code's path: it is
  // computed without a branch up to the answer.
  static const VariantBucket* bucket(const Buckets& map, bool case_sensitive, char a, char b, size_t n, bool& many) {
    const int key = bucket_key(case_sensitive, a, b);
    const size_t entry = map.index[key < 0 ? kBucketKeys : static_cast<size_t>(key)];
    if (n >= 64) [[unlikely]] {
      if (entry == 0 || !map.buckets[entry].may_hold(n)) return nullptr;
      many = true;
      return &map.buckets[entry];
    }
    const Buckets::Lengths& l = map.lengths[entry];
    many = many || ((l.many >> n) & 1);  // only where `near` is set too
    return (l.near >> n) & 1 ? &map.buckets[entry] : nullptr;
  }
};

}  // namespace ov::core::dictionary
