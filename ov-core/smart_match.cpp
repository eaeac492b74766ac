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

// Levenshtein distance when it is at most `limit`; stops as soon as a whole
// row exceeds it.
std::optional<size_t> bounded_distance(std::string_view a, std::string_view b, size_t limit) {
  thread_local std::vector<size_t> prev;
  thread_local std::vector<size_t> cur;
  prev.resize(b.size() + 1);
  cur.resize(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    size_t row_min = cur[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > limit) return std::nullopt;
    std::swap(prev, cur);
  }
  if (prev[b.size()] > limit) return std::nullopt;
  return prev[b.size()];
}

// Lower-casing these two turns them into ASCII letters ("i̇", "k"), which
// changes how the lower-cased text splits into tokens.
bool lowering_adds_ascii(std::string_view text) {
  return text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

std::string bucket_key(bool case_sensitive, size_t length, std::string_view two) {
  std::string key;
  key.reserve(3 + sizeof(uint32_t));
  key += case_sensitive ? '1' : '0';
  const auto len = static_cast<uint32_t>(length);
  key.append(reinterpret_cast<const char*>(&len), sizeof len);
  key += two;
  return key;
}

std::string exact_key(bool case_sensitive, std::string_view text) {
  std::string key;
  key.reserve(text.size() + 1);
  key += case_sensitive ? '1' : '0';
  key += text;
  return key;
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

struct SmartMatcher::Index {
  struct Long {
    uint32_t group;
    std::string_view text;
  };
  std::vector<SmartGroup> groups;
  size_t max_window = 0;
  bool uses_folded = false;
  bool uses_case_sensitive = false;
  std::unordered_map<std::string, std::vector<uint32_t>> exact;
  // Long variants by (flag, length, first two characters) and by (flag,
  // length, last two characters): a resembling window shares at least one of
  // the two ends with the variant.
  std::unordered_map<std::string, std::vector<Long>> by_first;
  std::unordered_map<std::string, std::vector<Long>> by_last;
};

SmartMatcher::SmartMatcher(std::vector<SmartGroup> groups) : index_(std::make_unique<Index>()) {
  auto& ix = *index_;
  ix.groups = std::move(groups);
  for (uint32_t g = 0; g < ix.groups.size(); ++g) {
    const auto& group = ix.groups[g];
    ix.max_window = std::max(ix.max_window, group.max_window);
    for (const auto& v : group.variants) {
      (v.case_sensitive ? ix.uses_case_sensitive : ix.uses_folded) = true;
      auto& list = ix.exact[exact_key(v.case_sensitive, v.text)];
      if (list.empty() || list.back() != g) list.push_back(g);
    }
    for (const auto& v : group.long_variants) {
      (v.case_sensitive ? ix.uses_case_sensitive : ix.uses_folded) = true;
      const std::string_view t = v.text;
      ix.by_first[bucket_key(v.case_sensitive, t.size(), t.substr(0, 2))].push_back({g, t});
      ix.by_last[bucket_key(v.case_sensitive, t.size(), t.substr(t.size() - 2))].push_back({g, t});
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

  std::vector<std::string> folded(ix.uses_folded ? tokens.size() : 0);
  std::vector<std::string> kept(ix.uses_case_sensitive ? tokens.size() : 0);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto tok = text.substr(tokens[i].start, tokens[i].end - tokens[i].start);
    if (ix.uses_folded) folded[i] = normalize_token(tok, false);
    if (ix.uses_case_sensitive) kept[i] = normalize_token(tok, true);
  }

  struct Candidate {
    uint32_t group;
    bool exact;
    size_t distance;
  };
  struct Record {
    size_t start;
    size_t end;
    uint32_t group;
  };
  std::vector<Record> records;
  std::vector<Candidate> candidates;
  std::string window_forms[2];  // [0] folded, [1] case-sensitive

  auto add_candidate = [&](uint32_t g, bool exact, size_t d) {
    for (auto& c : candidates) {
      if (c.group != g) continue;
      if (!c.exact && (exact || d < c.distance)) c = {g, exact, d};
      return;
    }
    candidates.push_back({g, exact, d});
  };
  auto has_exact = [&](uint32_t g) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.group == g && c.exact; });
  };

  size_t p = 0;
  while (p < tokens.size()) {
    bool found = false;
    bool ambiguous = false;
    Candidate best{};
    size_t best_len = 0;
    size_t best_k = 0;
    window_forms[0].clear();
    window_forms[1].clear();
    for (size_t k = 1; k <= ix.max_window && p + k - 1 < tokens.size(); ++k) {
      const size_t start = tokens[p].start;
      const size_t end = tokens[p + k - 1].end;
      if (ix.uses_folded) {
        if (exact_lowering)
          window_forms[0] = normalize_phrase(text.substr(start, end - start), false);
        else
          window_forms[0] += folded[p + k - 1];
      }
      if (ix.uses_case_sensitive) window_forms[1] += kept[p + k - 1];

      candidates.clear();
      for (int f = 0; f < 2; ++f) {
        if (f == 0 ? !ix.uses_folded : !ix.uses_case_sensitive) continue;
        auto it = ix.exact.find(exact_key(f == 1, window_forms[f]));
        if (it == ix.exact.end()) continue;
        for (uint32_t g : it->second)
          if (k <= ix.groups[g].max_window) add_candidate(g, true, 0);
      }
      for (int f = 0; f < 2; ++f) {
        if (f == 0 ? !ix.uses_folded : !ix.uses_case_sensitive) continue;
        const std::string_view w = window_forms[f];
        if (w.size() < kFuzzyWindowMin) continue;
        const std::string_view first2 = w.substr(0, 2);
        const std::string_view last2 = w.substr(w.size() - 2);
        for (size_t len = w.size() > 2 ? w.size() - 2 : 0; len <= w.size() + 2; ++len) {
          if (len < kLongVariantMin) continue;
          const size_t tol = tolerance_for(len);
          if ((len > w.size() ? len - w.size() : w.size() - len) > tol) continue;
          auto consider = [&](const Index::Long& lv, bool from_last_bucket) {
            const auto& group = ix.groups[lv.group];
            if (k > group.max_window || has_exact(lv.group)) return;
            const bool first_same = lv.text.substr(0, 2) == first2;
            const bool last_same = lv.text.substr(lv.text.size() - 2) == last2;
            if (from_last_bucket && first_same) return;  // seen in the first bucket
            if ((first_same ? 1 : 0) + (last_same ? 1 : 0) < (group.block ? 2 : 1)) return;
            auto d = bounded_distance(w, lv.text, tol);
            if (!d) return;
            const double similarity =
                1.0 - static_cast<double>(*d) / static_cast<double>(std::max(w.size(), lv.text.size()));
            if (similarity < kMinSimilarity) return;
            add_candidate(lv.group, false, *d);
          };
          if (auto it = ix.by_first.find(bucket_key(f == 1, len, first2)); it != ix.by_first.end())
            for (const auto& lv : it->second) consider(lv, false);
          if (auto it = ix.by_last.find(bucket_key(f == 1, len, last2)); it != ix.by_last.end())
            for (const auto& lv : it->second) consider(lv, true);
        }
      }

      const size_t len = end - start;
      for (const auto& c : candidates) {
        bool wins = !found;
        bool equal = false;
        if (found) {
          if (c.exact != best.exact) {
            wins = c.exact;
          } else if (c.distance != best.distance) {
            wins = c.distance < best.distance;
          } else if (len != best_len) {
            wins = len > best_len;
          } else {
            equal = true;
          }
        }
        if (wins) {
          found = true;
          ambiguous = false;
          best = c;
          best_len = len;
          best_k = k;
        } else if (equal && c.group != best.group) {
          ambiguous = true;
        }
      }
    }
    if (!found || ambiguous) {
      ++p;
      continue;
    }
    records.push_back({tokens[p].start, tokens[p + best_k - 1].end, best.group});
    p += best_k;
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
