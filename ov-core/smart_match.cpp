#include "ov-core/smart_match.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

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

}  // namespace

std::vector<TokenSpan> word_tokens(std::string_view t) {
  std::vector<TokenSpan> out;
  size_t i = 0;
  const size_t n = t.size();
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
  for (char& c : r) c = unicode::ascii_lower(c);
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

// Levenshtein distance when it is at most `limit` (0 to 2 here), computed
// only in the band of cells that can stay within it.
std::optional<size_t> bounded_distance(std::string_view a, std::string_view b, size_t limit) {
  const size_t la = a.size();
  const size_t lb = b.size();
  if ((la > lb ? la - lb : lb - la) > limit) return std::nullopt;
  constexpr size_t kFar = 1 << 20;
  thread_local std::vector<size_t> prev;
  thread_local std::vector<size_t> cur;
  prev.assign(lb + 1, kFar);
  cur.assign(lb + 1, kFar);
  for (size_t j = 0; j <= std::min(lb, limit); ++j) prev[j] = j;
  for (size_t i = 1; i <= la; ++i) {
    const size_t lo = i > limit ? i - limit : 0;
    const size_t hi = std::min(lb, i + limit);
    if (lo > 0) cur[lo - 1] = kFar;
    size_t row_min = kFar;
    if (lo == 0) {
      cur[0] = i;
      row_min = i;
    }
    for (size_t j = std::max<size_t>(lo, 1); j <= hi; ++j) {
      const size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      row_min = std::min(row_min, cur[j]);
    }
    if (hi < lb) cur[hi + 1] = kFar;
    if (row_min > limit) return std::nullopt;
    std::swap(prev, cur);
  }
  if (prev[lb] > limit) return std::nullopt;
  return prev[lb];
}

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
  // Long variants by (flag, first two characters) and by (flag, last two
  // characters), each list ordered by length: a resembling window shares at
  // least one of the two ends with the variant and differs little in length.
  std::unordered_map<uint32_t, std::vector<Long>> by_first;
  std::unordered_map<uint32_t, std::vector<Long>> by_last;
};

SmartMatcher::SmartMatcher(std::vector<SmartGroup> groups) : index_(std::make_unique<Index>()) {
  auto& ix = *index_;
  ix.groups = std::move(groups);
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
      ix.by_first[bucket_key(v.case_sensitive, t[0], t[1])].push_back({g, t});
      ix.by_last[bucket_key(v.case_sensitive, t[t.size() - 2], t.back())].push_back({g, t});
    }
  }
  for (auto* buckets : {&ix.by_first, &ix.by_last}) {
    for (auto& [key, list] : *buckets) {
      std::stable_sort(list.begin(), list.end(),
                       [](const Index::Long& a, const Index::Long& b) { return a.text.size() < b.text.size(); });
    }
  }
}

SmartMatcher::~SmartMatcher() = default;

const std::vector<SmartGroup>& SmartMatcher::groups() const { return index_->groups; }

SmartResult SmartMatcher::apply(std::string_view text) const {
  const auto& ix = *index_;
  const auto tokens = word_tokens(text);
  if (tokens.empty() || ix.groups.empty()) return {std::string(text), false};
  const bool exact_lowering = lowering_adds_ascii(text);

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
    const size_t windows = std::min(ix.max_window, tokens.size() - p);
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
      size_t best_distance = 2;
      for (size_t k = 1; k <= windows; ++k) {
        const size_t length = tokens[p + k - 1].end - tokens[p].start;
        for (int f = 0; f < 2; ++f) {
          if (!ix.uses[f]) continue;
          const std::string_view w = forms[k][f];
          if (w.size() < kFuzzyWindowMin) continue;
          auto consider = [&](const Index::Long& lv, bool from_last_bucket) {
            const auto& group = ix.groups[lv.group];
            if (k > group.max_window) return;
            const bool first_same = lv.text[0] == w[0] && lv.text[1] == w[1];
            const bool last_same = lv.text[lv.text.size() - 2] == w[w.size() - 2] && lv.text.back() == w.back();
            if (from_last_bucket && first_same) return;  // seen in the first bucket
            if ((first_same ? 1 : 0) + (last_same ? 1 : 0) < (group.block ? 2 : 1)) return;
            const size_t variant_tolerance = tolerance_for(lv.text.size());
            if ((lv.text.size() > w.size() ? lv.text.size() - w.size() : w.size() - lv.text.size()) >
                variant_tolerance)
              return;
            const size_t tol = std::min(variant_tolerance, best_distance);
            auto d = bounded_distance(w, lv.text, tol);
            if (!d) return;
            const double similarity =
                1.0 - static_cast<double>(*d) / static_cast<double>(std::max(w.size(), lv.text.size()));
            if (similarity < kMinSimilarity) return;
            best_distance = *d;
            for (auto& c : candidates) {
              if (c.group == lv.group && c.k == k) {
                c.distance = std::min(c.distance, *d);
                return;
              }
            }
            candidates.push_back({lv.group, false, *d, k, length});
          };
          // Variants within two characters of the window's length; the
          // tolerance of each is checked in `consider`.
          auto scan = [&](const std::vector<Index::Long>& list, bool from_last_bucket) {
            auto it = std::lower_bound(list.begin(), list.end(), w.size() > 2 ? w.size() - 2 : 0,
                                       [](const Index::Long& lv, size_t n) { return lv.text.size() < n; });
            for (; it != list.end() && it->text.size() <= w.size() + 2; ++it) consider(*it, from_last_bucket);
          };
          if (auto it = ix.by_first.find(bucket_key(f == 1, w[0], w[1])); it != ix.by_first.end())
            scan(it->second, false);
          if (auto it = ix.by_last.find(bucket_key(f == 1, w[w.size() - 2], w.back())); it != ix.by_last.end())
            scan(it->second, true);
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
