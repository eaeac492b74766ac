/*
 * Finds where freshly inserted text sits in a field read through FieldText, finds that region
 * again at later polls, and judges how much of it changed. locate_inserted_text matches the
 * inserted text with white space ignored, either backwards from the caret or as the single
 * occurrence in the whole field. It then calls with_contexts to record up to kContextUnits units
 * on each side. relocate_region takes that text, prefix, suffix and start and first checks the old
 * start cheaply, reading the whole field only when that check fails. is_rewrite compares the
 * baseline with the text found, and every offset counts UTF-16 units.
 */
#include "ov-core/correction/region.h"

#include <algorithm>
#include <vector>

#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::correction {

namespace {

bool is_whitespace_unit(char16_t u) {
  // Surrogate halves never count as white space, so both halves of a pair always survive stripping
  // and compaction.
  if (u >= 0xD800 && u <= 0xDFFF) return false;
  return is_ecmascript_whitespace(u);
}

// Gives nullopt only when the field read fails; a short read comes back as a shorter string.
std::optional<std::u16string> read(FieldText& field, size_t location, size_t length) {
  auto text = field.text_in_range(location, length);
  if (!text) return std::nullopt;
  return unicode::to_utf16(*text);
}

// The prefix and suffix contexts around a located region; none when the
// prefix cannot be read.
std::optional<LocatedRegion> with_contexts(FieldText& field, size_t start, std::u16string_view region,
                                           size_t character_count) {
  LocatedRegion out;
  out.start = start;
  out.text = unicode::from_utf16(region);
  if (start > 0) {
    // The prefix starts at most kContextUnits units back, clamped at 0: start 6 reads units 0..6,
    // start 40 reads units 8..40.
    const size_t from = start > kContextUnits ? start - kContextUnits : 0;
    auto prefix = field.text_in_range(from, start - from);
    // An unreadable prefix fails the whole result, while an unreadable suffix below just leaves
    // the suffix empty.
    if (!prefix) return std::nullopt;
    out.prefix = std::move(*prefix);
  }
  const size_t end = start + region.size();
  // A region that ends at character_count has no suffix and makes no read.
  if (end < character_count) {
    auto suffix = field.text_in_range(end, std::min(character_count - end, kContextUnits));
    if (suffix) out.suffix = std::move(*suffix);
  }
  return out;
}

// Edit distance over UTF-16 units kept in two rows; swapping so that b is the shorter keeps each
// row at b.size() + 1 entries, and each cell takes the cheapest of deleting, inserting or
// substituting one unit.
size_t levenshtein(std::u16string_view a, std::u16string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  std::vector<size_t> prev(b.size() + 1);
  std::vector<size_t> cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::optional<size_t> find_unique(std::u16string_view text, std::u16string_view needle) {
  if (needle.empty() || needle.size() > text.size()) return std::nullopt;
  const size_t first = text.find(needle);
  if (first == std::u16string_view::npos) return std::nullopt;
  // Searching again from first + 1, not from past the match, makes overlapping occurrences count,
  // so "aa" is not unique in "aaa".
  if (text.find(needle, first + 1) != std::u16string_view::npos) return std::nullopt;
  return first;
}

std::u16string strip_whitespace_units(std::u16string_view units) {
  std::u16string out;
  out.reserve(units.size());
  for (char16_t u : units)
    if (!is_whitespace_unit(u)) out += u;
  return out;
}

std::optional<LocatedRegion> locate_inserted_text(FieldText& field, std::string_view inserted, size_t character_count,
                                                  std::optional<size_t> caret) {
  const std::u16string inserted_units = unicode::to_utf16(inserted);
  const std::u16string needle = strip_whitespace_units(inserted_units);
  if (needle.empty()) return std::nullopt;

  // Caret form: the window read is exactly as long as the inserted text and ends at the caret,
  // with its start clamped at 0.
  if (caret) {
    const size_t c = *caret;
    const size_t s = c > inserted_units.size() ? c - inserted_units.size() : 0;
    auto t = read(field, s, c - s);
    if (!t) return std::nullopt;
    // Walk back from the caret: white space the application dropped is
    // tolerated, white space it added pushes the text's start out of reach.
    size_t k = needle.size();
    size_t p = t->size();
    while (k > 0) {
      // Running out of window before every needle unit matched means the start lies before s;
      // "Hello  world " with caret 13 reads from unit 1 and never reaches the 'H'.
      if (p == 0) return std::nullopt;
      --p;
      const char16_t u = (*t)[p];
      if (is_whitespace_unit(u)) continue;
      if (u != needle[k - 1]) return std::nullopt;
      --k;
    }
    // The region runs from the first matched unit up to the caret, so white space between the last
    // word and the caret belongs to it.
    return with_contexts(field, s + p, std::u16string_view(*t).substr(p), character_count);
  }

  // Whole-field form: compact holds the field's non-white-space units and index maps each one back
  // to its field position, so a match in compact yields field offsets.
  auto h = read(field, 0, character_count);
  if (!h) return std::nullopt;
  std::vector<size_t> index;
  std::u16string compact;
  index.reserve(h->size());
  compact.reserve(h->size());
  for (size_t i = 0; i < h->size(); ++i) {
    if (is_whitespace_unit((*h)[i])) continue;
    index.push_back(i);
    compact += (*h)[i];
  }
  auto v = find_unique(compact, needle);
  if (!v) return std::nullopt;
  const size_t start = index[*v];
  // One past the field position of the needle's last unit, so white space inside the match stays
  // in the region and white space after it is not yet included.
  size_t end = index[*v + needle.size() - 1] + 1;
  size_t trailing = 0;
  // The region then grows over at most as many white-space units as the inserted text ended with,
  // and only while the field has white space there: "ok  " in "ok   next" gives end 2, trailing 2,
  // end 4.
  while (trailing < inserted_units.size() && is_whitespace_unit(inserted_units[inserted_units.size() - 1 - trailing]))
    ++trailing;
  for (size_t k = 0; k < trailing && end < h->size() && is_whitespace_unit((*h)[end]); ++k) ++end;
  return with_contexts(field, start, std::u16string_view(*h).substr(start, end - start), character_count);
}

RelocateOutcome relocate_region(FieldText& field, std::string_view baseline, std::string_view prefix,
                                std::string_view suffix, size_t previous_start, size_t character_count) {
  using Kind = RelocateOutcome::Kind;
  const size_t n = character_count;
  const std::u16string prefix_units = unicode::to_utf16(prefix);
  const std::u16string suffix_units = unicode::to_utf16(suffix);
  const std::u16string baseline_units = unicode::to_utf16(baseline);
  const size_t p = prefix_units.size();
  const size_t s = suffix_units.size();
  // The whole field, when this poll had to read it; later reads cut from it.
  std::optional<std::u16string> whole;
  // After a whole-field read, later reads are cut from that copy and clamped to its size; a
  // zero-length read returns empty without touching the field.
  auto read_units = [&](size_t start, size_t length) -> std::optional<std::u16string> {
    if (whole) {
      const size_t from = std::min(start, whole->size());
      return whole->substr(from, std::min(length, whole->size() - from));
    }
    if (length == 0) return std::u16string();
    return read(field, start, length);
  };

  size_t start = 0;
  bool known = false;
  // A region at the very start with no prefix is placed at 0 without any read.
  if (p == 0 && previous_start == 0) {
    known = true;
  } else if (p > 0 && previous_start >= p && previous_start <= n) {
    auto before = field.text_in_range(previous_start - p, p);
    if (before && *before == prefix) {
      start = previous_start;
      known = true;
    }
  }
  // Fallback: place the region right after the prefix if the prefix occurs once, else at the
  // baseline if it occurs once. An empty prefix never matches, and a failed whole read gives Lost,
  // not ReadFailed.
  if (!known) {
    whole = read(field, 0, n);
    if (!whole) return {Kind::Lost};
    if (auto q = find_unique(*whole, prefix_units)) {
      start = *q + p;
    } else if (auto q2 = find_unique(*whole, baseline_units)) {
      start = *q2;
    } else {
      return {Kind::Lost};
    }
  }

  // The region may grow to twice the baseline plus 64 units; baseline "hi" gives 68.
  const size_t limit = 2 * baseline_units.size() + 64;
  const size_t remaining = n > start ? n - start : 0;
  std::u16string region;
  if (s > 0) {
    auto window = read_units(start, std::min(limit + s, remaining));
    if (!window) return {Kind::ReadFailed};
    const std::u16string_view w(*window);
    // When the window reaches the field's end and ends with the suffix, the region is everything
    // before that final suffix; otherwise the first suffix in the window ends it.
    if (remaining <= limit + s && w.ends_with(suffix_units)) {
      region = w.substr(0, w.size() - s);
    } else {
      const size_t at = w.find(suffix_units);
      if (at == std::u16string_view::npos) return {Kind::Lost};
      region = w.substr(0, at);
    }
  } else {
    // Without a suffix the region runs to the field's end: more than limit units left is Lost,
    // none left is Emptied.
    if (remaining > limit) return {Kind::Lost};
    if (n <= start) return {Kind::Emptied};
    auto rest = read_units(start, remaining);
    if (!rest) return {Kind::ReadFailed};
    region = std::move(*rest);
  }
  if (region.empty()) return {Kind::Emptied};
  return {Kind::Found, start, unicode::from_utf16(region)};
}

bool is_rewrite(std::string_view baseline, std::string_view new_text) {
  const std::u16string a = unicode::to_utf16(baseline);
  const std::u16string b = unicode::to_utf16(new_text);
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  // The suffix scan stops at what remains after the common prefix, so the two never overlap.
  size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  const size_t da = a.size() - pre - suf;
  const size_t db = b.size() - pre - suf;
  // For "abcdefgh" against "abXYZWgh": pre 2, suf 2, both middles 4, l 8, and 8 <= 8 means no
  // rewrite.
  const size_t l = std::max(a.size(), b.size());
  // Compared doubled, so the half keeps its fraction.
  if (2 * std::max(da, db) <= l) return false;
  // Middles whose product exceeds 250000 count as a rewrite without measuring, which bounds the
  // distance work; 600 against 600 gives 360000.
  if (da * db > 250000) return true;
  const size_t d = levenshtein(std::u16string_view(a).substr(pre, da), std::u16string_view(b).substr(pre, db));
  // "aXYZWVgh" against "abcdefgh" leaves middles of 5 at distance 5, and 10 > 8 is a rewrite;
  // "bcdefghX" shares no ends but has distance 2, and 4 <= 8 is not.
  return 2 * d > l;
}

}  // namespace ov::core::correction
