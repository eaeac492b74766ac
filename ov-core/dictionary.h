#pragma once
// The personal dictionary: each entry's `incorrect` text is replaced by its
// `correction` (literal pass, whole words or anywhere), smart entries also
// catch split, joined, punctuated or slightly misspelled forms (smart pass),
// and when a snippet with line breaks or a deletion changed the text, the lines
// around it are tidied. A fixed set of built-in entries corrects mishearings
// of the product's name. Texts are UTF-8. A whole word ends where letters,
// numbers and combining marks of any script end, and no match ends before a
// combining mark (it belongs to the letter the match would end with).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/config/model.h"
#include "ov-core/smart_match.h"

namespace ov::core::dictionary {

using config::DictionaryEntry;

struct CompiledEntry {
  std::string incorrect;
  std::string correction;  // unescaped
  bool case_sensitive = false;
  bool whole_words = false;  // "word" and "smart" modes
  bool block = false;        // the correction inserts line breaks or deletes
  std::string folded;        // `incorrect` with ASCII capitals lower-cased
  std::string folded_correction;
};

struct CompiledDictionary {
  std::vector<CompiledEntry> literals;        // longest `incorrect` first
  std::shared_ptr<const SmartMatcher> smart;  // null without smart entries
  const std::vector<SmartGroup>& groups() const;
};

// The built-in corrections of the product's name, in their fixed order.
const std::vector<DictionaryEntry>& builtin_corrections();

// The entries in their order, then every built-in whose duplicate key no
// entry has.
std::vector<DictionaryEntry> effective_dictionary_entries(std::vector<DictionaryEntry> entries);

CompiledDictionary compile_dictionary(const std::vector<DictionaryEntry>& entries);
std::string apply_compiled_dictionary(const CompiledDictionary& dictionary, std::string_view text);

// Working memory that one caller reuses from call to call, so that a warm
// call does not go back to the system for it. Not shared between threads.
class MatchBuffers {
 public:
  MatchBuffers();
  ~MatchBuffers();
  MatchBuffers(MatchBuffers&&) noexcept;
  MatchBuffers& operator=(MatchBuffers&&) noexcept;

  struct Parts;
  std::unique_ptr<Parts> parts;
};
std::string apply_compiled_dictionary(const CompiledDictionary& dictionary, std::string_view text,
                                      MatchBuffers& buffers);

// The pipeline's step: built-ins added, compiled for this call and applied.
// A blank text comes back unchanged.
std::string apply_dictionary(const std::vector<DictionaryEntry>& entries, std::string_view text);

// apply_dictionary for a caller that runs many texts: it keeps the compiled
// dictionary and compiles again only when the entries differ from the last
// call's. Not shared between threads; each user owns its own.
class DictionaryMatcher {
 public:
  std::string apply(const std::vector<DictionaryEntry>& entries, std::string_view text);

 private:
  std::vector<DictionaryEntry> entries_;
  std::optional<CompiledDictionary> compiled_;
  MatchBuffers buffers_;
};

// "\\\\" → "\\", "\\n" → line feed, "\\r" → carriage return, "\\t" → tab; any
// other backslash stays as written.
std::string unescape_backslashes(std::string_view text);

// A correction that is blank or contains a line break.
bool is_block_correction(std::string_view unescaped);

}  // namespace ov::core::dictionary
