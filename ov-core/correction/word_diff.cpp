#include "ov-core/correction/word_diff.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "ov-core/regex.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::correction {

namespace {

// Leading and trailing characters that are neither letters nor numbers. A
// combining mark at the end belongs to the letter before it ("résumé" written
// with U+0301 keeps its last accent); marks on stripped punctuation go with it.
const regex::Regex& word_edge_punctuation() {
  static const regex::Regex re("^[^\\p{L}\\p{N}]+|(?:[^\\p{L}\\p{N}\\p{M}]\\p{M}*)+$", regex::Syntax::Unicode);
  return re;
}

const regex::Regex& capital_letter() {
  static const regex::Regex re("[\\p{Lu}\\p{Lt}]", regex::Syntax::Unicode);
  return re;
}

bool starts_or_ends_with_other(std::string_view a, std::string_view b) {
  return a.starts_with(b) || b.starts_with(a) || a.ends_with(b) || b.ends_with(a);
}

struct Hunk {
  size_t i = 0;  // index in the inserted words where the hunk opened
  size_t j = 0;  // index in the edited words where the hunk opened
  size_t removed = 0;
  size_t added = 0;
  std::string_view first_removed;
  std::string_view first_added;
};

// The longest-common-subsequence walk over word ids. `T` is wide enough for
// the shorter list's length.
template <typename T>
std::vector<Hunk> diff_hunks(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t skip,
                             const std::vector<std::string_view>& aw, const std::vector<std::string_view>& bw) {
  // Words before `skip` are equal in both lists; the walk consumes them
  // without opening a hunk, so the table only covers what follows.
  const size_t n = a.size() - skip;
  const size_t m = b.size() - skip;
  const size_t cols = m + 1;
  std::unique_ptr<T[]> table(new T[(n + 1) * cols]);
  auto at = [&](size_t i, size_t j) -> T& { return table[i * cols + j]; };
  for (size_t j = 0; j <= m; ++j) at(n, j) = 0;
  for (size_t i = n; i-- > 0;) {
    at(i, m) = 0;
    const uint32_t ai = a[skip + i];
    const T* below = &table[(i + 1) * cols];
    T* row = &table[i * cols];
    for (size_t j = m; j-- > 0;) {
      row[j] = ai == b[skip + j] ? static_cast<T>(below[j + 1] + 1) : std::max(below[j], row[j + 1]);
    }
  }

  std::vector<Hunk> hunks;
  std::optional<Hunk> open;
  auto add = [&](bool removal, size_t i, size_t j) {
    if (!open) open = Hunk{skip + i, skip + j};
    if (removal) {
      if (open->removed++ == 0) open->first_removed = aw[skip + i];
    } else {
      if (open->added++ == 0) open->first_added = bw[skip + j];
    }
  };
  size_t i = 0;
  size_t j = 0;
  while (i < n && j < m) {
    if (a[skip + i] == b[skip + j]) {
      if (open) hunks.push_back(*std::exchange(open, std::nullopt));
      ++i, ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      add(true, i, j);
      ++i;
    } else {
      add(false, i, j);
      ++j;
    }
  }
  for (; i < n; ++i) add(true, i, j);
  for (; j < m; ++j) add(false, i, j);
  if (open) hunks.push_back(*open);
  return hunks;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decode_utf8(text, pos);
    if (is_ecmascript_whitespace(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string trim_word_punctuation(std::string_view word) {
  if (unicode::is_ascii(word)) {
    size_t b = 0;
    size_t e = word.size();
    while (b < e && !is_ascii_alnum(word[b])) ++b;
    while (e > b && !is_ascii_alnum(word[e - 1])) --e;
    return std::string(word.substr(b, e - b));
  }
  return word_edge_punctuation().replace_all(unicode::to_valid_utf8(word), "");
}

bool is_capitalization_only(std::string_view original, std::string_view corrected) {
  const std::u16string o = unicode::to_utf16(original);
  const std::u16string c = unicode::to_utf16(corrected);
  if (o.empty() || c.empty()) return false;
  if (std::u16string_view(o).substr(1) != std::u16string_view(c).substr(1)) return false;
  if (unicode::to_lower(unicode::from_utf16(o.substr(0, 1))) != unicode::to_lower(unicode::from_utf16(c.substr(0, 1))))
    return false;
  return !capital_letter().is_match(unicode::from_utf16(std::u16string_view(c).substr(1)));
}

std::vector<WordSubstitution> word_diff(std::string_view inserted, std::string_view edited) {
  if (inserted == edited) return {};
  const auto aw = split_words(inserted);
  const auto bw = split_words(edited);
  const size_t n = aw.size();
  const size_t m = bw.size();
  if (n == 0 || m == 0) return {};

  // Words compare as bytes; give every distinct word a number once.
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(n + m);
  auto id_of = [&](std::string_view w) { return ids.try_emplace(w, static_cast<uint32_t>(ids.size())).first->second; };
  std::vector<uint32_t> a(n);
  std::vector<uint32_t> b(m);
  for (size_t i = 0; i < n; ++i) a[i] = id_of(aw[i]);
  for (size_t j = 0; j < m; ++j) b[j] = id_of(bw[j]);
  size_t skip = 0;
  while (skip < n && skip < m && a[skip] == b[skip]) ++skip;

  const size_t shorter = std::min(n, m) - skip;
  const auto hunks = shorter < 0xFFFF ? diff_hunks<uint16_t>(a, b, skip, aw, bw) : diff_hunks<uint32_t>(a, b, skip, aw, bw);

  std::vector<WordSubstitution> pairs;
  std::optional<std::vector<std::string>> trimmed_b;  // trimmed words of the edited text, built on first need
  std::vector<std::optional<std::string>> lowered_b;
  for (const Hunk& h : hunks) {
    if (h.removed != 1 || h.added != 1) continue;
    const std::string_view r = h.first_removed;
    const std::string_view w = h.first_added;
    const bool at_edge = h.i == 0 || h.i == n - 1 || h.j == 0 || h.j == m - 1;
    if (at_edge && starts_or_ends_with_other(r, w)) continue;
    std::string o = trim_word_punctuation(r);
    std::string c = trim_word_punctuation(w);
    if (o.empty() || c.empty() || o == c || is_capitalization_only(o, c)) continue;
    if (!trimmed_b) {
      trimmed_b.emplace();
      trimmed_b->reserve(m);
      for (auto word : bw) trimmed_b->push_back(trim_word_punctuation(word));
      lowered_b.assign(m, std::nullopt);
    }
    // The original word still standing elsewhere in the edited text was not
    // replaced.
    const std::string lower_o = unicode::to_lower(o);
    bool still_present = false;
    for (size_t k = 0; k < m && !still_present; ++k) {
      if ((*trimmed_b)[k] == c) continue;
      if (!lowered_b[k]) lowered_b[k] = unicode::to_lower((*trimmed_b)[k]);
      still_present = *lowered_b[k] == lower_o;
    }
    if (still_present) continue;
    pairs.push_back({std::move(o), std::move(c)});
  }
  return pairs;
}

}  // namespace ov::core::correction
