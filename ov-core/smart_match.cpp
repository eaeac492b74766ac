#include "ov-core/smart_match.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::dictionary {

namespace {

constexpr size_t kMaxWindow = 4;
constexpr size_t kLongVariantMin = 6;
constexpr size_t kLongBlockVariantMin = 10;
constexpr size_t kFuzzyWindowMin = 6;
constexpr double kMinSimilarity = 0.82;
// Windows whose search compares them with at least this many variants have
// their findings kept for the rest of the pass.
constexpr size_t kWorthKeeping = 16;
// Two edits pass the similarity only in forms this long: 2 of 11 is 0.818.
constexpr size_t kTwoEditsMinLength = 12;
static_assert(1.0 - 2.0 / kTwoEditsMinLength >= kMinSimilarity);
static_assert(1.0 - 2.0 / (kTwoEditsMinLength - 1) < kMinSimilarity);

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

size_t tolerance_for(size_t variant_length) { return variant_length <= 8 ? 1 : 2; }

// Lower-casing these two turns them into ASCII letters ("i̇", "k"), which
// changes how the lower-cased text splits into tokens.
bool lowering_adds_ascii(std::string_view text) {
  return text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

// Two line breaks (a blank line between) or a paragraph separator: a phrase
// never continues across them.
bool has_paragraph_break(std::string_view gap) {
  int breaks = 0;
  for (size_t i = 0; i < gap.size(); ++i) {
    const char c = gap[i];
    if (c == '\n' || (c == '\r' && (i + 1 == gap.size() || gap[i + 1] != '\n'))) {
      if (++breaks == 2) return true;
    } else if (gap.substr(i).starts_with("\xE2\x80\xA9")) {  // U+2029
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<TokenSpan> word_tokens(std::string_view t) {
  std::vector<TokenSpan> out;
  word_tokens(t, out);
  return out;
}

void word_tokens(std::string_view t, std::vector<TokenSpan>& out) {
  out.clear();
  out.reserve(t.size() / 5 + 1);  // about one token per word of English
  size_t i = 0;
  const size_t n = t.size();
  // Only a character outside ASCII can be a letter, number or mark of
  // another script; ASCII text never decodes anything.
  const auto other_script_before = [&](size_t at) {
    return at > 0 && static_cast<unsigned char>(t[at - 1]) >= 0x80 &&
           unicode::is_letter_number_or_mark(decode_utf8_before(t, at).first);
  };
  const auto other_script_at = [&](size_t at) {
    return at < n && static_cast<unsigned char>(t[at]) >= 0x80 &&
           unicode::is_letter_number_or_mark(decode_utf8(t, at).first);
  };
  while (i < n) {
    if (!is_alnum(t[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && is_alnum(t[i])) ++i;
    while (i + 1 < n && (t[i] == '\'' || t[i] == '-') && is_alnum(t[i + 1])) {
      ++i;
      while (i < n && is_alnum(t[i])) ++i;
    }
    out.push_back({start, i, !other_script_before(start) && !other_script_at(i)});
  }
}

namespace {

// normalize_token appended to `out`, without a string of its own.
void append_normalized_token(std::string& out, std::string_view token, bool case_sensitive) {
  const size_t from = out.size();
  for (char c : token)
    if (is_alnum(c)) out += case_sensitive ? c : unicode::ascii_lower(c);
  if (case_sensitive) return;
  const std::string_view r = std::string_view(out).substr(from);
  if (r.size() > 1 && r[0] == '4' && is_lower_letter(r[1])) {
    out.replace(from, 1, "for");
  } else if (r.size() > 4 && r.starts_with("four") && is_lower_letter(r[4])) {
    out.replace(from, 4, "for");
  } else if (r == "4" || r == "four") {
    out.replace(from, r.size(), "for");
  }
}

}  // namespace

std::string normalize_token(std::string_view token, bool case_sensitive) {
  std::string r;
  r.reserve(token.size() + 2);
  append_normalized_token(r, token, case_sensitive);
  return r;
}

std::string normalize_phrase(std::string_view text, bool case_sensitive) {
  const std::string lowered = case_sensitive ? std::string() : unicode::to_lower(text);
  const std::string_view s = case_sensitive ? text : std::string_view(lowered);
  std::string out;
  for (const auto& t : word_tokens(s)) {
    if (!t.matchable) return {};
    append_normalized_token(out, s.substr(t.start, t.end - t.start), case_sensitive);
  }
  return out;
}

void add_variant(std::vector<Variant>& list, std::string_view text, bool case_sensitive) {
  for (const auto& v : list)
    if (v.text == text && v.case_sensitive == case_sensitive) return;
  list.push_back({std::string(text), case_sensitive});
}

namespace {

// The steps of add_smart_entry once the entry's group is found; `add(list,
// text, flag)` adds a variant unless the list has it.
template <class Add>
void fill_smart_group(SmartGroup& group, const std::string& n, const config::DictionaryEntry& entry,
                      std::string_view unescaped_correction, bool block, Add&& add) {
  const bool cs = entry.case_sensitive;
  add(group.variants, n, cs);
  if (n.size() >= (block ? kLongBlockVariantMin : kLongVariantMin)) add(group.long_variants, n, cs);
  const std::string m = normalize_phrase(unescaped_correction, cs);
  if (m.size() >= kLongVariantMin) {
    add(group.variants, m, cs);
    add(group.long_variants, m, cs);
  }
  const size_t k = word_tokens(entry.incorrect).size();
  const size_t l = word_tokens(unescaped_correction).size();
  const size_t w = std::min(std::max({k, l, size_t{1}}) + 1, kMaxWindow);
  group.max_window = std::max(group.max_window, w);
}

}  // namespace

void add_smart_entry(std::vector<SmartGroup>& groups, const config::DictionaryEntry& entry,
                     std::string_view unescaped_correction, bool block) {
  const std::string n = normalize_phrase(entry.incorrect, entry.case_sensitive);
  if (n.empty()) return;
  auto group = std::find_if(groups.begin(), groups.end(),
                            [&](const SmartGroup& g) { return g.correction == unescaped_correction; });
  if (group == groups.end()) {
    groups.push_back({std::string(unescaped_correction), {}, {}, 2, block});
    group = groups.end() - 1;
  }
  fill_smart_group(*group, n, entry, unescaped_correction, block, add_variant);
}

void SmartGroupBuilder::add(const config::DictionaryEntry& entry, std::string_view unescaped_correction, bool block) {
  const std::string n = normalize_phrase(entry.incorrect, entry.case_sensitive);
  if (n.empty()) return;
  auto [found, created] = by_correction_.try_emplace(std::string(unescaped_correction), groups_.size());
  if (created) groups_.push_back({std::string(unescaped_correction), {}, {}, 2, block});
  const size_t index = found->second;
  SmartGroup& group = groups_[index];
  fill_smart_group(group, n, entry, unescaped_correction, block,
                   [&](std::vector<Variant>& list, std::string_view text, bool cs) {
                     std::string key;
                     key.reserve(text.size() + 24);
                     key += &list == &group.variants ? 'v' : 'l';
                     key += cs ? '1' : '0';
                     key += std::to_string(index);
                     key += ':';
                     key += text;
                     if (variants_.insert(std::move(key)).second) list.push_back({std::string(text), cs});
                   });
}

std::vector<SmartGroup> SmartGroupBuilder::take() {
  by_correction_.clear();
  variants_.clear();
  return std::move(groups_);
}

namespace {

// A short text's hash for the matcher's own tables: eight bytes at a time,
// mixed by multiplication (the tables are rebuilt per process; no need for a
// hash that resists chosen inputs).
uint64_t text_hash(std::string_view s) {
  uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  if (i < s.size()) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + i, s.size() - i);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return h * 0x94D049BB133111EBull;
}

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
      if (entry.first == key) return &entry.second;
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
constexpr std::array<int8_t, 256> kBucketSlots = [] {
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
constexpr size_t kBucketKeys = size_t{1} << 13;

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
  void build(std::vector<std::pair<std::string, uint32_t>> items) {
    std::sort(items.begin(), items.end());
    nodes_.clear();
    terminals_.clear();
    items_ = std::move(items);
    nodes_.push_back({});
    fill(0, 0, items_.size(), 0);
    items_ = {};  // the nodes hold all a walk needs
  }

  // For every item within kMaxEdits of some prefix of `w` whose length is
  // listed in `targets` (ascending, at most kMaxTargets, each at most
  // w.size()), calls `hit(payload, target index, distance)`. The windows that start (or end)
  // at one token are prefixes of the longest, so one walk serves them all.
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

  void fill(uint32_t node, size_t lo, size_t hi, size_t depth) {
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
    const auto begin = static_cast<uint32_t>(nodes_.size());
    nodes_[node].child_begin = begin;
    nodes_[node].child_count = static_cast<uint32_t>(groups.size());
    nodes_.resize(nodes_.size() + groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      nodes_[begin + g].c = items_[groups[g].first].first[depth];
      fill(begin + static_cast<uint32_t>(g), groups[g].first, groups[g].second, depth + 1);
    }
    Node& nd = nodes_[node];
    if (nd.term_count > 0) nd.min_len = nd.max_len = static_cast<uint32_t>(depth);
    for (uint32_t c = nd.child_begin; c < nd.child_begin + nd.child_count; ++c) {
      nd.min_len = std::min(nd.min_len, nodes_[c].min_len);
      nd.max_len = std::max(nd.max_len, nodes_[c].max_len);
    }
  }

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

}  // namespace

// Levenshtein distance when it is at most `limit` (0 to 2 here). A shared
// start or end does not change the distance, and at the first difference an
// optimal alignment substitutes, deletes or inserts, so the search tries those
// three with one edit less: at most 3^limit short comparisons, no table.
namespace {

// The distance of a[0, la) and b[0, lb) when it is at most `limit`, else
// limit + 1.
size_t distance_within(const char* a, size_t la, const char* b, size_t lb, size_t limit) {
  size_t i = 0;
  while (i < la && i < lb && a[i] == b[i]) ++i;
  a += i;
  b += i;
  la -= i;
  lb -= i;
  while (la > 0 && lb > 0 && a[la - 1] == b[lb - 1]) {
    --la;
    --lb;
  }
  if ((la > lb ? la - lb : lb - la) > limit) return limit + 1;
  if (la == 0 || lb == 0) return std::max(la, lb);
  if (limit == 0) return 1;
  size_t best = distance_within(a + 1, la - 1, b + 1, lb - 1, limit - 1) + 1;
  if (best > 1) best = std::min(best, distance_within(a + 1, la - 1, b, lb, std::min(limit, best - 1) - 1) + 1);
  if (best > 1) best = std::min(best, distance_within(a, la, b + 1, lb - 1, std::min(limit, best - 1) - 1) + 1);
  return best;
}

}  // namespace

std::optional<size_t> bounded_distance(std::string_view a, std::string_view b, size_t limit) {
  const size_t d = distance_within(a.data(), a.size(), b.data(), b.size(), limit);
  if (d > limit) return std::nullopt;
  return d;
}

// The items in [from, to) whose character and bigram sets could be within
// their allowed edits of the window's (see character_bits and bigram_bits),
// in order, until more than `room` pass; returns how many passed (at most
// room + 1; the first `room` are written to `out`). Built twice, for
// processors with and without a population count instruction (once under
// ThreadSanitizer, which instruments the loader-run chooser between the two
// before it is itself set up, so every program would crash at load).
#if defined(__SANITIZE_THREAD__)
#define OV_POPCNT_CLONES
#else
#define OV_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#endif
OV_POPCNT_CLONES size_t pass_bit_tests_one_by_one(
    const uint64_t* characters, const uint64_t* bigrams, const uint8_t* edits, size_t from, size_t to,
    uint64_t window_characters, uint64_t window_bigrams, uint32_t* out, size_t room, size_t kept) {
  for (size_t i = from; i < to && kept <= room; ++i) {
    const int e = edits[i];
    const bool far = std::popcount(window_characters & ~characters[i]) > e ||
                     std::popcount(characters[i] & ~window_characters) > e ||
                     std::popcount(window_bigrams & ~bigrams[i]) > 2 * e;
    if (far) continue;
    if (kept < room) out[kept] = static_cast<uint32_t>(i);
    ++kept;
  }
  return kept;
}

#if defined(__x86_64__)
// pass_bit_tests four items at a time; the arrays hold three items of
// padding past `to`. A set has more than e bits exactly when it keeps a bit
// after its lowest e bits are cleared (x & (x − 1) clears one), so no
// population count is needed.
__attribute__((target("avx2"), always_inline)) inline __m256i drop_lowest(__m256i x) {
  return _mm256_and_si256(x, _mm256_add_epi64(x, _mm256_set1_epi64x(-1)));
}

__attribute__((target("avx2"))) size_t pass_bit_tests_avx2(const uint64_t* characters, const uint64_t* bigrams,
                                                           const uint8_t* edits, size_t from, size_t to,
                                                           uint64_t window_characters, uint64_t window_bigrams,
                                                           uint32_t* out, size_t room) {
  const __m256i wc = _mm256_set1_epi64x(static_cast<long long>(window_characters));
  const __m256i wb = _mm256_set1_epi64x(static_cast<long long>(window_bigrams));
  const __m256i two = _mm256_set1_epi64x(2);
  size_t kept = 0;
  size_t i = from;
  for (; i < to && kept <= room; i += 4) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(characters + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bigrams + i));
    int32_t four_edits;
    std::memcpy(&four_edits, edits + i, 4);
    const __m256i two_edits = _mm256_cmpeq_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four_edits)), two);
    const __m256i missing1 = drop_lowest(_mm256_andnot_si256(c, wc));
    const __m256i extra1 = drop_lowest(_mm256_andnot_si256(wc, c));
    const __m256i bigrams2 = drop_lowest(drop_lowest(_mm256_andnot_si256(b, wb)));
    const __m256i bigrams4 = drop_lowest(drop_lowest(bigrams2));
    const __m256i far_one = _mm256_or_si256(_mm256_or_si256(missing1, extra1), bigrams2);
    const __m256i far_two = _mm256_or_si256(_mm256_or_si256(drop_lowest(missing1), drop_lowest(extra1)), bigrams4);
    const __m256i far = _mm256_blendv_epi8(far_one, far_two, two_edits);
    auto near =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(far, _mm256_setzero_si256()))));
    if (to - i < 4) near &= (1u << (to - i)) - 1;  // the last block reaches into the padding
    for (; near != 0 && kept <= room; near &= near - 1) {
      if (kept < room) out[kept] = static_cast<uint32_t>(i + static_cast<size_t>(std::countr_zero(near)));
      ++kept;
    }
  }
  return kept;
}
#endif

size_t pass_bit_tests(const uint64_t* characters, const uint64_t* bigrams, const uint8_t* edits, size_t from, size_t to,
                      uint64_t window_characters, uint64_t window_bigrams, uint32_t* out, size_t room) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    return pass_bit_tests_avx2(characters, bigrams, edits, from, to, window_characters, window_bigrams, out, room);
#endif
  return pass_bit_tests_one_by_one(characters, bigrams, edits, from, to, window_characters, window_bigrams, out, room,
                                   0);
}

// What a match of a window and an item (both without their shared pair of
// end characters, n and m long) may cost: the item's own tolerance, and one
// edit unless the longer form is long enough for two to pass the
// similarity.
size_t edit_limit(size_t m, size_t n, size_t tolerance) {
  return std::max(m, n) + 2 >= kTwoEditsMinLength ? tolerance : 1;
}

// The characters of a text as bits of a set (letters and digits have their
// own bits). Each edit brings in at most one character and takes away at
// most one, so two texts within d edits each have at most d bits the other
// lacks.
uint64_t character_bit(char c) { return uint64_t{1} << (static_cast<unsigned char>(c) & 63); }
uint64_t character_bits(std::string_view s) {
  uint64_t bits = 0;
  for (char c : s) bits |= character_bit(c);
  return bits;
}

// Bigrams of a text as bits of a 64-bit set. Each edit adds at most two
// bigrams, so a text within d edits of another has at most 2d bits the
// other lacks.
uint64_t bigram_bit(char a, char b) {
  const auto pair = static_cast<uint32_t>(static_cast<unsigned char>(a)) * 131u + static_cast<unsigned char>(b);
  return uint64_t{1} << ((pair * 2654435761u) >> 26);
}
uint64_t bigram_bits(std::string_view s) {
  uint64_t bits = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) bits |= bigram_bit(s[i], s[i + 1]);
  return bits;
}

// The bucket hits of the windows searched in one pass, by form and
// normalised text: texts repeat their words and phrases, and a repeated
// window then costs one lookup. Slots of earlier passes read as empty, so a
// pass does not clear the table.
class SeenWindows {
 public:
  explicit SeenWindows(SmartBuffers& b) : b_(b) {
    b_.seen.clear();
    b_.seen_texts.clear();
    b_.seen_hits.clear();
    if (b_.seen_slots.empty()) b_.seen_slots.assign(kFirstSlots, 0);
    if (++b_.seen_pass == 0) {  // wrapped: an old slot could pass for new
      std::fill(b_.seen_slots.begin(), b_.seen_slots.end(), 0);
      b_.seen_pass = 1;
    }
  }

  static uint64_t hash(int form, std::string_view window) {
    return text_hash(window) ^ (form ? 0x9E3779B97F4A7C15ull : 0);
  }

  // The window's hits, or null when it was not searched yet.
  const SmartBuffers::Seen* find(int form, std::string_view window, uint64_t h) const {
    const size_t mask = b_.seen_slots.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      const uint64_t slot = b_.seen_slots[at];
      if ((slot >> 48) != b_.seen_pass) return nullptr;
      if (((slot >> 32) & 0xFFFF) != tag(h)) continue;
      const SmartBuffers::Seen& s = b_.seen[(slot & 0xFFFFFFFFu) - 1];
      if (s.form == form && std::string_view(b_.seen_texts).substr(s.text_at, s.text_length) == window) return &s;
    }
  }
  std::span<const uint32_t> hits(const SmartBuffers::Seen& s) const {
    return std::span<const uint32_t>(b_.seen_hits).subspan(s.hits_at, s.hit_count);
  }

  // Starts the window's entry; its hits follow through add_hit.
  void open(int form, std::string_view window, uint64_t h) {
    if ((b_.seen.size() + 1) * 2 > b_.seen_slots.size()) grow();
    b_.seen.push_back({h, static_cast<uint32_t>(b_.seen_texts.size()), static_cast<uint32_t>(window.size()),
                       static_cast<uint32_t>(b_.seen_hits.size()), 0, static_cast<uint8_t>(form)});
    b_.seen_texts += window;
    place(h, b_.seen.size());
  }
  // Starts an entry that no lookup will find, for a window whose search is
  // cheap.
  void open_unkept(int form, std::string_view window) {
    b_.seen.push_back({0, 0, static_cast<uint32_t>(window.size()), static_cast<uint32_t>(b_.seen_hits.size()), 0,
                       static_cast<uint8_t>(form)});
  }
  void add_hit(uint32_t id, uint8_t d) {
    b_.seen_hits.push_back((id << 2) | d);
    ++b_.seen.back().hit_count;
  }
  const SmartBuffers::Seen& latest() const { return b_.seen.back(); }
  static uint32_t hit_id(uint32_t hit) { return hit >> 2; }
  static uint8_t hit_distance(uint32_t hit) { return static_cast<uint8_t>(hit & 3); }

 private:
  static constexpr size_t kFirstSlots = size_t{1} << 12;
  static uint64_t tag(uint64_t h) { return h >> 48; }
  void place(uint64_t h, size_t number) {
    const size_t mask = b_.seen_slots.size() - 1;
    size_t at = h & mask;
    while ((b_.seen_slots[at] >> 48) == b_.seen_pass) at = (at + 1) & mask;
    b_.seen_slots[at] = (uint64_t{b_.seen_pass} << 48) | (tag(h) << 32) | number;
  }
  void grow() {
    b_.seen_slots.assign(b_.seen_slots.size() * 2, 0);
    for (size_t i = 0; i < b_.seen.size(); ++i) place(b_.seen[i].hash, i + 1);
  }
  SmartBuffers& b_;
};

// The long variants that share one pair of end characters. A window compares
// with those whose length is within two of its own: one by one when they are
// few (a bigram test rejects most before any distance is computed), by a
// walk of the trie when they are many, so that no arrangement of entries
// makes a window cost more than the trie nodes within two edits of it.
class VariantBucket {
 public:
  void build(std::vector<std::pair<std::string, uint32_t>> items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
    for (const auto& [text, id] : items) {
      text_at_.push_back(static_cast<uint32_t>(texts_.size()));
      lengths_.push_back(static_cast<uint32_t>(text.size()));
      texts_ += text;
      ids_.push_back(id);
      bigrams_.push_back(bigram_bits(text));
      characters_.push_back(character_bits(text));
      // Items of up to 8 characters in all (6 after the shared pair) allow one edit.
      edits_.push_back(text.size() + 2 > 8 ? 2 : 1);
    }
    const size_t longest = lengths_.empty() ? 0 : lengths_.back();
    starts_.assign(longest + 2, 0);
    for (size_t l = 0, i = 0; l < starts_.size(); ++l) {
      while (i < lengths_.size() && lengths_[i] < l) ++i;
      starts_[l] = i;
    }
    // Padding, so that four items can be read from any of them.
    for (int i = 0; i < 3; ++i) {
      bigrams_.push_back(0);
      characters_.push_back(0);
      edits_.push_back(1);
    }
    trie_.build(std::move(items));
  }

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
    const size_t n = w.size();
    const auto [lo, hi] = band(n);
    if (hi == lo) return;
    uint32_t survivors[kOneByOne];
    size_t kept = 0;
    if (hi - lo <= kScanLimit) {
      uint64_t characters = 0;
      uint64_t bigrams = 0;
      for (size_t i = 0; i < n; ++i) {
        characters |= character_bit(w[i]);
        if (i > 0) bigrams |= bigram_bit(w[i - 1], w[i]);
      }
      kept = pass_bit_tests(characters_.data(), bigrams_.data(), edits_.data(), lo, hi, characters, bigrams, survivors,
                            kOneByOne);
    }
    if (hi - lo > kScanLimit || kept > kOneByOne) {
      // Too many to test one by one, or too many look alike for a bigram
      // test to tell apart: the walk's cost is bounded by the trie, not by
      // how many there are. A window that resembles more variants than a
      // walk may visit has no one it clearly means: its walk reports nothing.
      std::vector<std::pair<uint32_t, uint8_t>> found;
      if (trie_.walk(w, &n, 1, [&](uint32_t id, size_t, uint8_t d) { found.emplace_back(id, d); })) {
        for (const auto& [id, d] : found) hit(id, d);
      }
      return;
    }
    for (size_t s = 0; s < kept; ++s) {
      const size_t i = survivors[s];
      const size_t m = lengths_[i];
      const size_t limit = edit_limit(m, n, edits_[i]);
      if ((m > n ? m - n : n - m) > limit) continue;
      if (auto d = bounded_distance(w, std::string_view(texts_).substr(text_at_[i], m), limit))
        hit(ids_[i], static_cast<uint8_t>(*d));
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
    const size_t lo = starts_[std::min(n > shorter ? n - shorter : 0, starts_.size() - 1)];
    const size_t hi = starts_[std::min(n + longer + 1, starts_.size() - 1)];
    return {lo, hi};
  }

  // Survivors of the bit tests up to this many have their distance computed
  // one by one (a few dozen short comparisons each), cheaper than a walk.
  static constexpr size_t kOneByOne = 48;
  // Beyond this many items of a window's lengths, the bit tests alone would
  // cost more than a walk of the trie.
  static constexpr size_t kScanLimit = 256;
  // The items by length, shortest first, one array per field.
  std::string texts_;  // all items' texts end to end
  std::vector<uint32_t> text_at_;
  std::vector<uint32_t> lengths_;
  std::vector<uint32_t> ids_;
  std::vector<uint64_t> bigrams_;     // and three items of padding
  std::vector<uint64_t> characters_;  // and three items of padding
  std::vector<uint8_t> edits_;        // and three items of padding
  std::vector<size_t> starts_;        // first item of each length, and one past the longest
  VariantTrie trie_;
};

struct SmartMatcher::Index {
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
    std::vector<uint16_t> index = std::vector<uint16_t>(kBucketKeys);  // bucket + 1 by key; 0 for none
    std::vector<VariantBucket> buckets;
    // Per bucket, bit n of `near` set when a window of n characters
    // (without the shared pair) may match one of its items: most windows are
    // turned away by this word alone. Bit n of `many` set when such a window
    // is compared with many items, so that its findings are worth keeping.
    struct Lengths {
      uint64_t near = 0;
      uint64_t many = 0;
    };
    std::vector<Lengths> lengths;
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
  static const VariantBucket* bucket(const Buckets& map, bool case_sensitive, char a, char b, size_t n, bool& many) {
    const int key = bucket_key(case_sensitive, a, b);
    if (key < 0 || map.index[static_cast<size_t>(key)] == 0) return nullptr;
    const size_t at = map.index[static_cast<size_t>(key)] - 1u;
    if (n >= 64) {
      if (!map.buckets[at].may_hold(n)) return nullptr;
      many = true;
    } else {
      const Buckets::Lengths& l = map.lengths[at];
      if (!(l.near & (uint64_t{1} << n))) return nullptr;
      many = many || (l.many & (uint64_t{1} << n));
    }
    return &map.buckets[at];
  }
};

SmartMatcher::SmartMatcher(std::vector<SmartGroup> groups) : index_(std::make_unique<Index>()) {
  auto& ix = *index_;
  ix.groups = std::move(groups);
  std::unordered_map<std::string, std::vector<uint32_t>> exact[2];
  std::unordered_map<int, std::vector<std::pair<std::string, uint32_t>>> first_items;
  std::unordered_map<int, std::vector<std::pair<std::string, uint32_t>>> last_items;
  for (uint32_t g = 0; g < ix.groups.size(); ++g) {
    const auto& group = ix.groups[g];
    ix.max_window = std::max(ix.max_window, group.max_window);
    for (const auto& v : group.variants) {
      ix.uses[v.case_sensitive] = true;
      auto& list = exact[v.case_sensitive][v.text];
      if (list.empty() || list.back() != g) list.push_back(g);
    }
    for (const auto& v : group.long_variants) {
      ix.uses[v.case_sensitive] = true;
      const std::string_view t = v.text;
      const auto id = static_cast<uint32_t>(ix.longs.size());
      ix.longs.push_back({g, t});
      first_items[bucket_key(v.case_sensitive, t[0], t[1])].emplace_back(std::string(t.substr(2)), id);
      std::string back(t.substr(0, t.size() - 2));
      std::reverse(back.begin(), back.end());
      last_items[bucket_key(v.case_sensitive, t[t.size() - 2], t.back())].emplace_back(std::move(back), id);
    }
  }
  for (int f = 0; f < 2; ++f) {
    ix.exact_ends[f].assign(65536 / 64, 0);
    for (const auto& [text, list] : exact[f]) {
      if (text.empty()) continue;  // never equal to a window
      const uint32_t key = Index::ends_key(text);
      ix.exact_ends[f][key >> 6] |= uint64_t{1} << (key & 63);
    }
    ix.exact[f].build(std::vector<std::pair<std::string, std::vector<uint32_t>>>(exact[f].begin(), exact[f].end()),
                      [](std::string_view t) { return text_hash(t); });
  }
  auto fill = [](Index::Buckets& map, auto& items) {
    for (auto& [key, list] : items) {
      if (key < 0) continue;  // not a normalised form's character: no window has it
      const VariantBucket& bucket = map.buckets.emplace_back();
      map.buckets.back().build(std::move(list));
      Index::Buckets::Lengths lengths;
      for (size_t n = 0; n < 64; ++n) {
        lengths.near |= uint64_t{bucket.band_size(n) > 0} << n;
        lengths.many |= uint64_t{bucket.band_size(n) >= kWorthKeeping} << n;
      }
      map.lengths.push_back(lengths);
      map.index[static_cast<size_t>(key)] = static_cast<uint16_t>(map.buckets.size());
    }
  };
  fill(ix.by_first, first_items);
  fill(ix.by_last, last_items);
}

SmartMatcher::~SmartMatcher() = default;

const std::vector<SmartGroup>& SmartMatcher::groups() const { return index_->groups; }

SmartResult SmartMatcher::apply(std::string_view text) const {
  SmartBuffers buffers;
  return apply(text, buffers);
}

SmartResult SmartMatcher::apply(std::string_view text, SmartBuffers& buffers) const {
  const auto& ix = *index_;
  std::vector<TokenSpan>& tokens = buffers.tokens;
  word_tokens(text, tokens);
  if (tokens.empty() || ix.groups.empty()) return {std::string(text), false};
  const bool exact_lowering = lowering_adds_ascii(text);
  // Windows end at a paragraph break.
  std::vector<char>& break_after = buffers.break_after;
  break_after.assign(tokens.size(), 0);
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string_view gap = text.substr(tokens[i].end, tokens[i + 1].start - tokens[i].end);
    break_after[i] = gap.size() >= 2 && has_paragraph_break(gap);
  }

  // The normalised tokens of each form laid end to end, so that the form of
  // any window is one contiguous piece.
  std::string(&flat)[2] = buffers.flat;
  std::vector<size_t>(&offsets)[2] = buffers.offsets;
  for (int f = 0; f < 2; ++f) {
    flat[f].clear();
    offsets[f].clear();
    if (!ix.uses[f]) continue;
    flat[f].reserve(text.size());
    offsets[f].reserve(tokens.size() + 1);
    for (const auto& t : tokens) {
      offsets[f].push_back(flat[f].size());
      append_normalized_token(flat[f], text.substr(t.start, t.end - t.start), f == 1);
    }
    offsets[f].push_back(flat[f].size());
  }

  struct Candidate {
    uint32_t group;
    bool exact;
    size_t distance;
    size_t k;
    size_t length;  // window bytes
  };
  struct Record {
    size_t start;
    size_t end;
    uint32_t group;
  };
  std::vector<Record> records;
  std::vector<Candidate> candidates;
  std::string_view forms[kMaxWindow + 1][2];
  std::string lowered_forms[kMaxWindow + 1];

  // Only the best candidates matter: an exact one beats every resemblance,
  // then the smaller distance, then the longer window. Equally good
  // candidates of two groups leave the position unchanged.
  auto better = [](const Candidate& a, const Candidate& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.length > b.length;
  };

  // Windows per start token: up to the longest any group compares, never
  // across a paragraph break and never over a token that is part of a word
  // of another script (none start there).
  std::vector<uint8_t>& window_count = buffers.window_count;
  window_count.resize(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    size_t windows = tokens[i].matchable ? 1 : 0;
    while (windows > 0 && windows < std::min(ix.max_window, tokens.size() - i) && !break_after[i + windows - 1] &&
           tokens[i + windows].matchable)
      ++windows;
    window_count[i] = static_cast<uint8_t>(windows);
  }

  // The long variants within their allowed edits of a window's normalised
  // form `w` that share its first pair of characters (found in the bucket of
  // that pair) or only its last pair (in the bucket of the last pair, read
  // backwards), each once, as SeenWindows hits.
  SeenWindows seen(buffers);
  std::string& reversed = buffers.reversed;
  const bool resemble[2] = {ix.uses[0] && !ix.longs.empty(), ix.uses[1] && !ix.longs.empty()};
  auto resemblances = [&](int f, std::string_view w) -> std::span<const uint32_t> {
    bool many = false;
    const VariantBucket* first = Index::bucket(ix.by_first, f == 1, w[0], w[1], w.size() - 2, many);
    const VariantBucket* last = Index::bucket(ix.by_last, f == 1, w[w.size() - 2], w.back(), w.size() - 2, many);
    if (!first && !last) return {};
    // A search of a few items costs less than keeping its findings.
    const uint64_t h = many ? SeenWindows::hash(f, w) : 0;
    if (many) {
      if (const SmartBuffers::Seen* s = seen.find(f, w, h)) return seen.hits(*s);
      seen.open(f, w, h);
    } else {
      seen.open_unkept(f, w);
    }
    if (first) first->search(w.substr(2), [&](uint32_t id, uint8_t d) { seen.add_hit(id, d); });
    if (last) {
      reversed.assign(w.rbegin() + 2, w.rend());
      last->search(reversed, [&](uint32_t id, uint8_t d) {
        const std::string_view v = ix.longs[id].text;
        if (v[0] == w[0] && v[1] == w[1]) return;  // found in the first bucket
        seen.add_hit(id, d);
      });
    }
    return seen.hits(seen.latest());
  };

  size_t p = 0;
  while (p < tokens.size()) {
    candidates.clear();
    const size_t windows = window_count[p];
    for (size_t k = 1; k <= windows; ++k) {
      for (int f = 0; f < 2; ++f) {
        if (!ix.uses[f]) continue;
        if (f == 0 && exact_lowering) {
          lowered_forms[k] =
              normalize_phrase(text.substr(tokens[p].start, tokens[p + k - 1].end - tokens[p].start), false);
          forms[k][f] = lowered_forms[k];
        } else {
          forms[k][f] = std::string_view(flat[f]).substr(offsets[f][p], offsets[f][p + k] - offsets[f][p]);
        }
      }
    }
    // Exact windows first; only without any can a resemblance be the best.
    for (size_t k = 1; k <= windows; ++k) {
      const size_t length = tokens[p + k - 1].end - tokens[p].start;
      for (int f = 0; f < 2; ++f) {
        if (!ix.uses[f]) continue;
        const std::vector<uint32_t>* groups = ix.exact_groups(f, forms[k][f]);
        if (!groups) continue;
        for (uint32_t g : *groups) {
          if (k > ix.groups[g].max_window) continue;
          if (std::none_of(candidates.begin(), candidates.end(),
                           [&](const Candidate& c) { return c.group == g && c.k == k; }))
            candidates.push_back({g, true, 0, k, length});
        }
      }
    }
    if (candidates.empty()) {
      // A long variant within two edits of a window that shares at least one
      // pair of end characters with it (both pairs for a block group).
      auto consider = [&](size_t k, std::string_view w, uint32_t id, size_t d) {
        const size_t length = tokens[p + k - 1].end - tokens[p].start;
        const Index::Long& lv = ix.longs[id];
        const auto& group = ix.groups[lv.group];
        if (k > group.max_window) return;
        const bool first_same = lv.text[0] == w[0] && lv.text[1] == w[1];
        const bool last_same = lv.text[lv.text.size() - 2] == w[w.size() - 2] && lv.text.back() == w.back();
        if ((first_same ? 1 : 0) + (last_same ? 1 : 0) < (group.block ? 2 : 1)) return;
        if (d > tolerance_for(lv.text.size())) return;
        const double similarity =
            1.0 - static_cast<double>(d) / static_cast<double>(std::max(w.size(), lv.text.size()));
        if (similarity < kMinSimilarity) return;
        for (auto& c : candidates) {
          if (c.group == lv.group && c.k == k) {
            c.distance = std::min(c.distance, d);
            return;
          }
        }
        candidates.push_back({lv.group, false, d, k, length});
      };
      for (int f = 0; f < 2; ++f) {
        if (!resemble[f]) continue;
        for (size_t k = 1; k <= windows; ++k) {
          const std::string_view w = forms[k][f];
          if (w.size() < kFuzzyWindowMin) continue;
          for (uint32_t found : resemblances(f, w))
            consider(k, w, SeenWindows::hit_id(found), SeenWindows::hit_distance(found));
        }
      }
    }

    const Candidate* best = nullptr;
    bool ambiguous = false;
    for (const auto& c : candidates) {
      if (!best || better(c, *best)) {
        best = &c;
        ambiguous = false;
      } else if (!better(*best, c) && c.group != best->group) {
        ambiguous = true;
      }
    }
    const size_t next = !best || ambiguous ? p + 1 : p + best->k;
    if (best && !ambiguous) records.push_back({tokens[p].start, tokens[p + best->k - 1].end, best->group});
    p = next;
  }

  if (records.empty()) return {std::string(text), false};
  SmartResult result;
  result.text.reserve(text.size());
  size_t copied = 0;
  for (const auto& r : records) {
    result.text.append(text.substr(copied, r.start - copied));
    result.text += ix.groups[r.group].correction;
    result.block_replaced = result.block_replaced || ix.groups[r.group].block;
    copied = r.end;
  }
  result.text.append(text.substr(copied));
  return result;
}

SmartResult apply_smart_groups(const std::vector<SmartGroup>& groups, std::string_view text) {
  return SmartMatcher(groups).apply(text);
}

}  // namespace ov::core::dictionary
