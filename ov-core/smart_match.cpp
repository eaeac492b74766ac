#include "ov-core/smart_match.h"

#include <algorithm>
#include <span>

#include "ov-core/smart_index.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::dictionary {

namespace {

constexpr size_t kMaxWindow = 4;
constexpr size_t kLongVariantMin = 6;
constexpr size_t kLongBlockVariantMin = 10;

}  // namespace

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
      if (s.form == form && same_text(std::string_view(b_.seen_texts).substr(s.text_at, s.text_length), window))
        return &s;
    }
  }
  std::span<const uint32_t> hits(const SmartBuffers::Seen& s) const {
    return std::span<const uint32_t>(b_.seen_hits).subspan(s.hits_at, s.hit_count);
  }

  // Starts the window's entry; its hits follow through add_hit.
  void open(int form, std::string_view window, uint64_t h) {
    drop_scratch();
    if ((b_.seen.size() + 1) * 2 > b_.seen_slots.size()) grow();
    b_.seen.push_back({h, static_cast<uint32_t>(b_.seen_texts.size()), static_cast<uint32_t>(window.size()),
                       static_cast<uint32_t>(b_.seen_hits.size()), 0, static_cast<uint8_t>(form)});
    b_.seen_texts += window;
    place(h, b_.seen.size());
  }
  // Starts hits that are not kept, for a window whose search is cheap; they
  // last until the next open.
  void open_scratch() {
    drop_scratch();
    scratch_from_ = b_.seen_hits.size();
    scratch_ = true;
  }
  void add_hit(uint32_t id, uint8_t d) {
    b_.seen_hits.push_back((id << 2) | d);
    if (!scratch_) ++b_.seen.back().hit_count;
  }
  // The hits of the entry or scratch opened last.
  std::span<const uint32_t> latest() const {
    return scratch_ ? std::span<const uint32_t>(b_.seen_hits).subspan(scratch_from_) : hits(b_.seen.back());
  }
  static uint32_t hit_id(uint32_t hit) { return hit >> 2; }
  static uint8_t hit_distance(uint32_t hit) { return static_cast<uint8_t>(hit & 3); }

 private:
  void drop_scratch() {
    if (scratch_) b_.seen_hits.resize(scratch_from_);
    scratch_ = false;
  }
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
  bool scratch_ = false;
  size_t scratch_from_ = 0;
};

}  // namespace

SmartMatcher::~SmartMatcher() = default;

SmartMatcher::SmartMatcher(std::vector<SmartGroup> groups) : index_(std::make_unique<SmartIndex>(std::move(groups))) {}

const std::vector<SmartGroup>& SmartMatcher::groups() const { return index_->groups; }

SmartResult SmartMatcher::apply(std::string_view text) const {
  SmartBuffers buffers;
  return apply(text, buffers);
}

SmartResult SmartMatcher::apply(std::string_view text, SmartBuffers& buffers) const {
  const auto& ix = *index_;
  std::vector<TokenSpan>& tokens = buffers.tokens;
  // The normalised tokens of each form laid end to end, so that the form of
  // any window is one contiguous piece.
  FlatForm(&flat_forms)[2] = buffers.forms;
  word_tokens(text, tokens, ix.uses[0] ? &flat_forms[0] : nullptr, ix.uses[1] ? &flat_forms[1] : nullptr);
  if (tokens.empty() || ix.groups.empty()) return {std::string(text), false};
  const bool exact_lowering = lowering_adds_ascii(text);
  const std::string_view flat[2] = {flat_forms[0].flat, flat_forms[1].flat};
  const size_t* const offsets[2] = {flat_forms[0].offsets.data(), flat_forms[1].offsets.data()};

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
  // of another script (none start there). Counted from the last token: a
  // token continues the run of the next unless a paragraph break parts them.
  std::vector<uint8_t>& window_count = buffers.window_count;
  window_count.resize(tokens.size());
  size_t run = 0;
  for (size_t i = tokens.size(); i-- > 0;) {
    bool joined = false;
    if (i + 1 < tokens.size()) {
      const std::string_view gap = text.substr(tokens[i].end, tokens[i + 1].start - tokens[i].end);
      joined = gap.size() < 2 || !has_paragraph_break(gap);
    }
    run = !tokens[i].matchable ? 0 : joined ? run + 1 : 1;
    window_count[i] = static_cast<uint8_t>(std::min(run, ix.max_window));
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
    const VariantBucket* first = SmartIndex::bucket(ix.by_first, f == 1, w[0], w[1], w.size() - 2, many);
    const VariantBucket* last = SmartIndex::bucket(ix.by_last, f == 1, w[w.size() - 2], w.back(), w.size() - 2, many);
    if (!first && !last) return {};
    // A search of a few items costs less than keeping its findings.
    const uint64_t h = many ? SeenWindows::hash(f, w) : 0;
    if (many) {
      if (const SmartBuffers::Seen* s = seen.find(f, w, h)) return seen.hits(*s);
      seen.open(f, w, h);
    } else {
      seen.open_scratch();
    }
    const size_t n = w.size() - 2;
    if (first) first->search(w.substr(2), [&](uint32_t id, uint8_t d) { seen.add_hit(id, d); });
    if (last) {
      // The window before its last pair, read backwards: its bits come from
      // the window as it stands; the reversed text is built only when an item
      // passes them.
      const TextBits bits = text_bits(w.substr(0, n), true);
      last->search(
          n, bits.characters, bits.bigrams,
          [&] {
            reversed.assign(w.rbegin() + 2, w.rend());
            return std::string_view(reversed);
          },
          [&](uint32_t id, uint8_t d) {
            const std::string_view v = ix.longs[id].text;
            if (v[0] == w[0] && v[1] == w[1]) return;  // found in the first bucket
            seen.add_hit(id, d);
          });
    }
    return seen.latest();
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
          forms[k][f] = flat[f].substr(offsets[f][p], offsets[f][p + k] - offsets[f][p]);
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
        const SmartIndex::Long& lv = ix.longs[id];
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
