/*
 * Builds the smart pass's lookup structures. text_hash feeds the FlatMaps; VariantTrie::build lays
 * a sorted trie out in one array with each node's children contiguous. VariantBucket::build orders
 * items by length and packs the data a search reads first into hot_. SmartIndex's constructor
 * collects exact variants into a table per case flag, with a bit filter on ends_key. It files each
 * long variant twice: under its first two characters with the rest, and under its last two with
 * the rest reversed.
 */
#include "ov-core/smart_index.h"

#include <cstring>
#include <unordered_map>

namespace ov::core::dictionary {

uint64_t text_hash(std::string_view s) {
  // The tail reads below overlap earlier bytes and do not by themselves show the length, so the
  // length enters the seed.
  uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  // Tail cases: 11 bytes read one word at 0 and then bytes 3..10; 5 bytes read bytes 0..3 and
  // 1..4; 3 bytes read bytes 0, 1 and 2; 1 byte reads s[0] three times.
  if (i < s.size()) {
    // The last bytes without a call to copy a variable length: the last
    // eight (overlapping the words above) or, in a shorter text, two words
    // of up to four that together cover it.
    const size_t n = s.size();
    uint64_t v;
    if (n >= 8) {
      std::memcpy(&v, s.data() + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a;
      uint32_t b;
      std::memcpy(&a, s.data(), 4);
      std::memcpy(&b, s.data() + n - 4, 4);
      v = (uint64_t{a} << 32) | b;
    } else {
      v = (uint64_t{static_cast<unsigned char>(s[0])} << 16) | (uint64_t{static_cast<unsigned char>(s[n / 2])} << 8) |
          static_cast<unsigned char>(s[n - 1]);
    }
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  // A final multiply spreads the last mix over the high bits that FlatMap uses as its tag.
  return h * 0x94D049BB133111EBull;
}

void VariantTrie::build(std::vector<std::pair<std::string, uint32_t>> items) {
  // Sorting keeps every prefix group contiguous and puts an exact-length text before its
  // extensions, which is what fill's scans rely on.
  std::sort(items.begin(), items.end());
  nodes_.clear();
  terminals_.clear();
  items_ = std::move(items);
  nodes_.push_back({});
  fill(0, 0, items_.size(), 0);
  // items_ is needed only while fill reads the texts.
  items_ = {};  // the nodes hold all a walk needs
}

// The range [lo, hi) holds the items that share the node's first `depth` characters; those of
// exactly that length sort first and become its terminals.
void VariantTrie::fill(uint32_t node, size_t lo, size_t hi, size_t depth) {
  nodes_[node].depth = static_cast<uint32_t>(depth);
  nodes_[node].term_begin = static_cast<uint32_t>(terminals_.size());
  size_t i = lo;
  for (; i < hi && items_[i].first.size() == depth; ++i) terminals_.push_back(items_[i].second);
  nodes_[node].term_count = static_cast<uint32_t>(terminals_.size()) - nodes_[node].term_begin;
  std::vector<std::pair<size_t, size_t>> groups;
  while (i < hi) {
    size_t e = i;
    while (e < hi && items_[e].first[depth] == items_[i].first[depth]) ++e;
    groups.emplace_back(i, e);
    i = e;
  }
  // A node's children take consecutive slots reserved before any recursion, so child_begin and
  // child_count describe them.
  const auto begin = static_cast<uint32_t>(nodes_.size());
  nodes_[node].child_begin = begin;
  nodes_[node].child_count = static_cast<uint32_t>(groups.size());
  nodes_.resize(nodes_.size() + groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    nodes_[begin + g].c = items_[groups[g].first].first[depth];
    fill(begin + static_cast<uint32_t>(g), groups[g].first, groups[g].second, depth + 1);
  }
  // The reference is taken only after the recursion, because the resize inside fill can move
  // nodes_.
  Node& nd = nodes_[node];
  // For example, items "ab" and "abcd" give the node at depth 2 min_len 2 and max_len 4.
  if (nd.term_count > 0) nd.min_len = nd.max_len = static_cast<uint32_t>(depth);
  for (uint32_t c = nd.child_begin; c < nd.child_begin + nd.child_count; ++c) {
    nd.min_len = std::min(nd.min_len, nodes_[c].min_len);
    nd.max_len = std::max(nd.max_len, nodes_[c].max_len);
  }
}

void VariantBucket::build(std::vector<std::pair<std::string, uint32_t>> items) {
  // A stable sort by length keeps the callers' order within each length.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
  count_ = static_cast<uint32_t>(items.size());
  items_.clear();
  texts_.clear();
  for (const auto& [text, id] : items) {
    items_.push_back({static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(text.size()), id});
    texts_ += text;
  }
  const size_t longest = items.empty() ? 0 : items.back().first.size();
  // hot_[l] is the first item at least l long, for l up to longest + 1; lengths 3, 3 and 5 give 0,
  // 0, 0, 0, 2, 2, 3.
  starts_count_ = static_cast<uint32_t>(longest + 2);
  // Three items of padding after each section, so that four items can be
  // read from any of them.
  const size_t padded = count_ + 3;
  // The starts, then the character and bigram words, then the edit bytes rounded up to whole
  // words; three items give padded 6 and one word of edits.
  hot_.assign(starts_count_ + 2 * padded + (padded + 7) / 8, 0);
  for (size_t l = 0, i = 0; l < starts_count_; ++l) {
    while (i < items.size() && items[i].first.size() < l) ++i;
    hot_[l] = i;
  }
  auto* characters = hot_.data() + starts_count_;
  auto* bigrams = characters + padded;
  auto* edits = reinterpret_cast<uint8_t*>(bigrams + padded);
  // Padding slots keep zero bits and allow one edit, so four-wide reads past the end see harmless
  // values.
  for (size_t i = 0; i < padded; ++i) {
    if (i < items.size()) {
      const TextBits bits = text_bits(items[i].first);
      characters[i] = bits.characters;
      bigrams[i] = bits.bigrams;
    }
    // Items of up to 8 characters in all (6 after the shared pair) allow one edit.
    edits[i] = i < items.size() && items[i].first.size() + 2 > 8 ? 2 : 1;
  }
  // The trie sorts by text on its own; payloads are the callers' ids, not positions in items_.
  trie_.build(std::move(items));
}

SmartIndex::SmartIndex(std::vector<SmartGroup> groups_in) {
  auto& ix = *this;
  ix.groups = std::move(groups_in);
  std::unordered_map<std::string, std::vector<uint32_t>> exact[2];
  std::unordered_map<int, std::vector<std::pair<std::string, uint32_t>>> first_items;
  std::unordered_map<int, std::vector<std::pair<std::string, uint32_t>>> last_items;
  for (uint32_t g = 0; g < ix.groups.size(); ++g) {
    const auto& group = ix.groups[g];
    ix.max_window = std::max(ix.max_window, group.max_window);
    for (const auto& v : group.variants) {
      ix.uses[v.case_sensitive] = true;
      auto& list = exact[v.case_sensitive][v.text];
      // Groups are visited in increasing order, so comparing with the last entry is enough to list
      // each group once per text.
      if (list.empty() || list.back() != g) list.push_back(g);
    }
    for (const auto& v : group.long_variants) {
      ix.uses[v.case_sensitive] = true;
      const std::string_view t = v.text;
      const auto id = static_cast<uint32_t>(ix.longs.size());
      ix.longs.push_back({g, t});
      // Reads t[0] and t[1], so a long variant needs at least two characters.
      first_items[bucket_key(v.case_sensitive, t[0], t[1])].emplace_back(std::string(t.substr(2)), id);
      std::string back(t.substr(0, t.size() - 2));
      // Reversed so that a walk from the shared last pair reads the variant backwards, like the
      // window.
      std::reverse(back.begin(), back.end());
      last_items[bucket_key(v.case_sensitive, t[t.size() - 2], t.back())].emplace_back(std::move(back), id);
    }
  }
  for (int f = 0; f < 2; ++f) {
    // One bit for each of the 65536 values of ends_key.
    ix.exact_ends[f].assign(65536 / 64, 0);
    for (const auto& [text, list] : exact[f]) {
      if (text.empty()) continue;  // never equal to a window
      const uint32_t key = SmartIndex::ends_key(text);
      ix.exact_ends[f][key >> 6] |= uint64_t{1} << (key & 63);
    }
    ix.exact[f].build(std::vector<std::pair<std::string, std::vector<uint32_t>>>(exact[f].begin(), exact[f].end()),
                      [](std::string_view t) { return text_hash(t); });
  }
  auto fill = [](SmartIndex::Buckets& map, auto& items) {
    for (auto& [key, list] : items) {
      if (key < 0) continue;  // not a normalised form's character: no window has it
      const VariantBucket& bucket = map.buckets.emplace_back();
      map.buckets.back().build(std::move(list));
      SmartIndex::Buckets::Lengths lengths;
      // Bit n matches a window of n characters without the pair; longer windows are checked in
      // SmartIndex::bucket itself.
      for (size_t n = 0; n < 64; ++n) {
        lengths.near |= uint64_t{bucket.band_size(n) > 0} << n;
        lengths.many |= uint64_t{bucket.band_size(n) >= kWorthKeeping} << n;
      }
      map.lengths.push_back(lengths);
      // Slot 0 is the empty bucket, so a stored position is never 0.
      map.index[static_cast<size_t>(key)] = static_cast<uint16_t>(map.buckets.size() - 1);
    }
  };
  fill(ix.by_first, first_items);
  fill(ix.by_last, last_items);
}

}  // namespace ov::core::dictionary
