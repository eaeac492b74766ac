#pragma once
// Smart matching of dictionary phrases: a phrase also matches when it was
// written in other letter case, split or run together, with punctuation
// between its words, with "4"/"four" for "for", or with one or two wrong
// letters. Phrases compare by their normalised form: the ASCII letters and
// digits of their word tokens, lower-cased unless case-sensitive, joined.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ov-core/config/model.h"
#include "ov-core/smart_tokens.h"

namespace ov::core::dictionary {

struct SmartIndex;

struct Variant {
  std::string text;  // normalised form
  bool case_sensitive = false;
  bool operator==(const Variant&) const = default;
};

// The smart entries that share one (unescaped) correction.
struct SmartGroup {
  std::string correction;
  std::vector<Variant> variants;       // a window must equal one exactly
  std::vector<Variant> long_variants;  // a window may resemble one
  size_t max_window = 2;               // word tokens per window, at most 4
  bool block = false;
};

void add_variant(std::vector<Variant>& list, std::string_view text, bool case_sensitive);
void add_smart_entry(std::vector<SmartGroup>& groups, const config::DictionaryEntry& entry,
                     std::string_view unescaped_correction, bool block);

// add_smart_entry over a whole dictionary: groups are found by their
// correction and variants by their text through tables, so n entries cost
// about n steps, not n² (the groups come out as from n add_smart_entry calls).
class SmartGroupBuilder {
 public:
  void add(const config::DictionaryEntry& entry, std::string_view unescaped_correction, bool block);
  bool empty() const { return groups_.empty(); }
  std::vector<SmartGroup> take();

 private:
  std::vector<SmartGroup> groups_;
  std::unordered_map<std::string, size_t> by_correction_;
  std::unordered_set<std::string> variants_;  // list, flag, group and text of each variant
};

struct SmartResult {
  std::string text;
  bool block_replaced = false;  // a replacement came from a block group
};

// Working memory of smart passes that one caller reuses from call to call.
struct SmartBuffers {
  std::vector<TokenSpan> tokens;
  FlatForm forms[2];  // [0] folded, [1] case-sensitive
  std::vector<uint8_t> window_count;
  std::string reversed;
  // Resemblances found per window in the current pass, by the window's form
  // and normalised text (texts repeat their words).
  struct Seen {
    uint64_t hash;
    uint32_t text_at;
    uint32_t text_length;
    uint32_t hits_at;
    uint32_t hit_count;
    uint8_t form;
  };
  std::vector<uint64_t> seen_slots;
  uint16_t seen_pass = 0;
  std::vector<Seen> seen;
  std::string seen_texts;
  std::vector<uint32_t> seen_hits;  // long variant << 2 | distance
};

// The groups prepared for repeated passes: windows are looked up by their
// normalised form instead of being compared with every variant.
class SmartMatcher {
 public:
  explicit SmartMatcher(std::vector<SmartGroup> groups);
  ~SmartMatcher();
  SmartMatcher(const SmartMatcher&) = delete;
  SmartMatcher& operator=(const SmartMatcher&) = delete;

  const std::vector<SmartGroup>& groups() const;
  SmartResult apply(std::string_view text) const;
  SmartResult apply(std::string_view text, SmartBuffers& buffers) const;

 private:
  std::unique_ptr<SmartIndex> index_;
};

// One smart pass over `text` (builds a matcher for this call).
SmartResult apply_smart_groups(const std::vector<SmartGroup>& groups, std::string_view text);

}  // namespace ov::core::dictionary
