#include "ov-core/smart_match.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::dictionary {

namespace {

constexpr size_t kMaxWindow = 4;
constexpr size_t kLongVariantMin = 6;
constexpr size_t kLongBlockVariantMin = 10;
constexpr size_t kFuzzyWindowMin = 6;
constexpr double kMinSimilarity = 0.82;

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
  size_t i = 0;
  const size_t n = t.size();
  // A letter carrying a combining mark is, like its precomposed form, not an
  // ASCII letter: "cafe" + U+0301 reads as "caf", never as "cafe". A dot above
  // on "i" or "j" is their own dot (lower-cased "İ" is "i" + U+0307).
  const auto token_char = [&](size_t at) {
    if (!is_alnum(t[at])) return false;
    if (at + 1 == n || static_cast<unsigned char>(t[at + 1]) < 0x80) return true;
    const char32_t next = decode_utf8(t, at + 1).first;
    if (next == 0x0307 && (t[at] == 'i' || t[at] == 'j')) return true;
    return !unicode::is_combining_mark(next);
  };
  while (i < n) {
    if (!token_char(i)) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && token_char(i)) ++i;
    while (i + 1 < n && (t[i] == '\'' || t[i] == '-') && token_char(i + 1)) {
      ++i;
      while (i < n && token_char(i)) ++i;
    }
    out.push_back({start, i});
  }
  return out;
}

std::string normalize_token(std::string_view token, bool case_sensitive) {
  std::string r;
  r.reserve(token.size() + 2);
  for (char c : token)
    if (is_alnum(c)) r += c;
  if (case_sensitive) return r;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (r.size() > 1 && r[0] == '4' && is_lower_letter(r[1])) r.replace(0, 1, "for");
  if (r.size() > 4 && r.starts_with("four") && is_lower_letter(r[4])) r.replace(0, 4, "for");
  if (r == "4" || r == "four") r = "for";
  return r;
}

std::string normalize_phrase(std::string_view text, bool case_sensitive) {
  const std::string lowered = case_sensitive ? std::string() : unicode::to_lower(text);
  const std::string_view s = case_sensitive ? text : std::string_view(lowered);
  std::string out;
  for (const auto& t : word_tokens(s)) out += normalize_token(s.substr(t.start, t.end - t.start), case_sensitive);
  return out;
}

void add_variant(std::vector<Variant>& list, std::string_view text, bool case_sensitive) {
  for (const auto& v : list)
    if (v.text == text && v.case_sensitive == case_sensitive) return;
  list.push_back({std::string(text), case_sensitive});
}

void add_smart_entry(std::vector<SmartGroup>& groups, const config::DictionaryEntry& entry,
                     std::string_view unescaped_correction, bool block) {
  const bool cs = entry.case_sensitive;
  const std::string n = normalize_phrase(entry.incorrect, cs);
  if (n.empty()) return;
  auto group = std::find_if(groups.begin(), groups.end(),
                            [&](const SmartGroup& g) { return g.correction == unescaped_correction; });
  if (group == groups.end()) {
    groups.push_back({std::string(unescaped_correction), {}, {}, 2, block});
    group = groups.end() - 1;
  }
  add_variant(group->variants, n, cs);
  if (n.size() >= (block ? kLongBlockVariantMin : kLongVariantMin)) add_variant(group->long_variants, n, cs);
  const std::string m = normalize_phrase(unescaped_correction, cs);
  if (m.size() >= kLongVariantMin) {
    add_variant(group->variants, m, cs);
    add_variant(group->long_variants, m, cs);
  }
  const size_t k = word_tokens(entry.incorrect).size();
  const size_t l = word_tokens(unescaped_correction).size();
  const size_t w = std::min(std::max({k, l, size_t{1}}) + 1, kMaxWindow);
  group->max_window = std::max(group->max_window, w);
}

namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

uint32_t bucket_key(bool case_sensitive, char a, char b) {
  return (uint32_t{case_sensitive} << 16) | (uint32_t{static_cast<unsigned char>(a)} << 8) |
         static_cast<unsigned char>(b);
}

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
  static constexpr uint32_t kNone = UINT32_MAX;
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
  }

  // Calls `hit(payload, distance)` for every item within kMaxEdits of `w`.
  template <class Hit>
  void walk(std::string_view w, std::vector<uint32_t>& stack, std::vector<uint8_t>& rows, Hit&& hit) const {
    // Band of the distance table around the diagonal: cell o of row i is the
    // distance between the node's first i characters and w's first
    // i − kMaxEdits + o characters.
    constexpr size_t kBand = 2 * kMaxEdits + 1;
    constexpr uint8_t kFar = 100;
    const size_t n = w.size();
    stack.clear();
    rows.clear();
    uint8_t root[kBand];
    for (size_t o = 0; o < kBand; ++o) root[o] = o < kMaxEdits ? kFar : static_cast<uint8_t>(o - kMaxEdits);
    for (size_t o = 0; o < kBand; ++o)
      if (o >= kMaxEdits && o - kMaxEdits > n) root[o] = kFar;
    report(0, 0, root, n, hit);
    push_children(0, 1, root, stack, rows);
    while (!stack.empty()) {
      const uint32_t node = stack.back();
      stack.pop_back();
      const Node& nd = nodes_[node];
      const size_t depth = nd.depth;
      const uint8_t* parent = rows.data() + (rows.size() - kBand);
      uint8_t row[kBand];
      uint8_t row_min = kFar;
      for (size_t o = 0; o < kBand; ++o) {
        // Cell (depth, j) with j = depth − kMaxEdits + o.
        const long j = static_cast<long>(depth) - static_cast<long>(kMaxEdits) + static_cast<long>(o);
        uint8_t v = kFar;
        if (j >= 0 && j <= static_cast<long>(n)) {
          if (o + 1 < kBand) v = std::min<uint8_t>(v, parent[o + 1] + 1);               // skip the node's char
          if (o > 0) v = std::min<uint8_t>(v, row[o - 1] + 1);                          // skip w's char
          if (j > 0) v = std::min<uint8_t>(v, parent[o] + (w[j - 1] == nd.c ? 0 : 1));  // pair them
          if (j == 0) v = std::min<uint8_t>(v, static_cast<uint8_t>(depth));
        }
        row[o] = std::min<uint8_t>(v, kFar);
        row_min = std::min(row_min, row[o]);
      }
      if (nd.last_sibling) rows.resize(rows.size() - kBand);  // the parent's row goes with its last child
      if (row_min > kMaxEdits) continue;
      report(node, depth, row, n, hit);
      push_children(node, depth + 1, row, stack, rows);
    }
  }

 private:
  struct Node {
    uint32_t child_begin = 0;
    uint32_t child_count = 0;
    uint32_t term_begin = 0;
    uint32_t term_count = 0;
    uint32_t depth = 0;
    char c = 0;
    uint8_t last_sibling = 1;  // pushed first, so handled last: pops the parent's row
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
      nodes_[begin + g].last_sibling = g == 0 ? 1 : 0;
      fill(begin + static_cast<uint32_t>(g), groups[g].first, groups[g].second, depth + 1);
    }
  }

  template <class Hit>
  void report(uint32_t node, size_t depth, const uint8_t* row, size_t n, Hit& hit) const {
    const Node& nd = nodes_[node];
    if (nd.term_count == 0 || depth + kMaxEdits < n || n + kMaxEdits < depth) return;
    const uint8_t d = row[n + kMaxEdits - depth];
    if (d > kMaxEdits) return;
    for (uint32_t t = nd.term_begin; t < nd.term_begin + nd.term_count; ++t) hit(terminals_[t], d);
  }

  void push_children(uint32_t node, size_t, const uint8_t* row, std::vector<uint32_t>& stack,
                     std::vector<uint8_t>& rows) const {
    const Node& nd = nodes_[node];
    if (nd.child_count == 0) return;
    rows.insert(rows.end(), row, row + 2 * kMaxEdits + 1);
    for (uint32_t c = 0; c < nd.child_count; ++c) stack.push_back(nd.child_begin + c);
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> terminals_;
  std::vector<std::pair<std::string, uint32_t>> items_;
};

}  // namespace

struct SmartMatcher::Index {
  struct Long {
    uint32_t group;
    std::string_view text;
  };
  std::vector<SmartGroup> groups;
  size_t max_window = 0;
  bool uses[2] = {false, false};  // [0] folded forms, [1] case-sensitive forms
  // Exact variants by flag and text.
  std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> exact[2];
  // Long variants, each under (flag, first two characters) in `by_first` and
  // under (flag, last two characters) in `by_last`: a resembling window shares
  // at least one of the two ends with the variant.
  std::vector<Long> longs;
  std::unordered_map<uint32_t, VariantTrie> by_first;
  std::unordered_map<uint32_t, VariantTrie> by_last;
};

SmartMatcher::SmartMatcher(std::vector<SmartGroup> groups) : index_(std::make_unique<Index>()) {
  auto& ix = *index_;
  ix.groups = std::move(groups);
  std::unordered_map<uint32_t, std::vector<std::pair<std::string, uint32_t>>> first_items;
  std::unordered_map<uint32_t, std::vector<std::pair<std::string, uint32_t>>> last_items;
  for (uint32_t g = 0; g < ix.groups.size(); ++g) {
    const auto& group = ix.groups[g];
    ix.max_window = std::max(ix.max_window, group.max_window);
    for (const auto& v : group.variants) {
      ix.uses[v.case_sensitive] = true;
      auto& list = ix.exact[v.case_sensitive][v.text];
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
  for (auto& [key, items] : first_items) ix.by_first[key].build(std::move(items));
  for (auto& [key, items] : last_items) ix.by_last[key].build(std::move(items));
}

SmartMatcher::~SmartMatcher() = default;

const std::vector<SmartGroup>& SmartMatcher::groups() const { return index_->groups; }

SmartResult SmartMatcher::apply(std::string_view text) const {
  const auto& ix = *index_;
  const auto tokens = word_tokens(text);
  if (tokens.empty() || ix.groups.empty()) return {std::string(text), false};
  const bool exact_lowering = lowering_adds_ascii(text);
  // Windows end at a paragraph break.
  std::vector<char> break_after(tokens.size(), 0);
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string_view gap = text.substr(tokens[i].end, tokens[i + 1].start - tokens[i].end);
    break_after[i] = gap.size() >= 2 && has_paragraph_break(gap);
  }

  // The normalised tokens of each form laid end to end, so that the form of
  // any window is one contiguous piece.
  std::string flat[2];
  std::vector<size_t> offsets[2];
  for (int f = 0; f < 2; ++f) {
    if (!ix.uses[f]) continue;
    flat[f].reserve(text.size());
    offsets[f].reserve(tokens.size() + 1);
    for (const auto& t : tokens) {
      offsets[f].push_back(flat[f].size());
      flat[f] += normalize_token(text.substr(t.start, t.end - t.start), f == 1);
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
  std::vector<uint32_t> walk_stack;
  std::vector<uint8_t> walk_rows;
  std::string reversed;
  std::string lowered_forms[kMaxWindow + 1];

  // Only the best candidates matter: an exact one beats every resemblance,
  // then the smaller distance, then the longer window. Equally good
  // candidates of two groups leave the position unchanged.
  auto better = [](const Candidate& a, const Candidate& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.length > b.length;
  };

  size_t p = 0;
  while (p < tokens.size()) {
    candidates.clear();
    size_t windows = 1;
    while (windows < std::min(ix.max_window, tokens.size() - p) && !break_after[p + windows - 1]) ++windows;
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
        auto it = ix.exact[f].find(forms[k][f]);
        if (it == ix.exact[f].end()) continue;
        for (uint32_t g : it->second) {
          if (k > ix.groups[g].max_window) continue;
          if (std::none_of(candidates.begin(), candidates.end(),
                           [&](const Candidate& c) { return c.group == g && c.k == k; }))
            candidates.push_back({g, true, 0, k, length});
        }
      }
    }
    if (candidates.empty()) {
      for (size_t k = 1; k <= windows; ++k) {
        const size_t length = tokens[p + k - 1].end - tokens[p].start;
        for (int f = 0; f < 2; ++f) {
          if (!ix.uses[f]) continue;
          const std::string_view w = forms[k][f];
          if (w.size() < kFuzzyWindowMin) continue;
          // Every long variant within two edits of the window that shares its
          // first two characters, then those that share only its last two.
          auto consider = [&](uint32_t id, size_t d, bool from_last_bucket) {
            const Index::Long& lv = ix.longs[id];
            const auto& group = ix.groups[lv.group];
            if (k > group.max_window) return;
            const bool first_same = lv.text[0] == w[0] && lv.text[1] == w[1];
            const bool last_same = lv.text[lv.text.size() - 2] == w[w.size() - 2] && lv.text.back() == w.back();
            if (from_last_bucket && first_same) return;  // seen in the first bucket
            if ((first_same ? 1 : 0) + (last_same ? 1 : 0) < (group.block ? 2 : 1)) return;
            if (d > tolerance_for(lv.text.size())) return;
            const double similarity =
                1.0 - static_cast<double>(d) / static_cast<double>(std::max(w.size(), lv.text.size()));
            if (similarity < kMinSimilarity) return;
            for (auto& c : candidates) {
              if (c.group == lv.group && c.k == k && !c.exact) {
                c.distance = std::min(c.distance, d);
                return;
              }
            }
            candidates.push_back({lv.group, false, d, k, length});
          };
          if (auto it = ix.by_first.find(bucket_key(f == 1, w[0], w[1])); it != ix.by_first.end()) {
            it->second.walk(w.substr(2), walk_stack, walk_rows, [&](uint32_t id, size_t d) { consider(id, d, false); });
          }
          if (auto it = ix.by_last.find(bucket_key(f == 1, w[w.size() - 2], w.back())); it != ix.by_last.end()) {
            reversed.assign(w.rbegin() + 2, w.rend());
            it->second.walk(reversed, walk_stack, walk_rows, [&](uint32_t id, size_t d) { consider(id, d, true); });
          }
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
    if (!best || ambiguous) {
      ++p;
      continue;
    }
    records.push_back({tokens[p].start, tokens[p + best->k - 1].end, best->group});
    p += best->k;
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
