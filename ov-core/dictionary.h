#pragma once
// The personal dictionary: each entry's `incorrect` text is replaced by its
// `correction` (literal pass, whole words or anywhere), smart entries also
// catch split, joined, punctuated or slightly misspelled forms (smart pass),
// and when a snippet with line breaks or a deletion changed the text, the lines
// around it are tidied. A fixed set of built-in entries corrects mishearings
// of the product's name. Texts are UTF-8. A whole word ends where letters,
// numbers and combining marks of any script end, and no match ends before a
// combining mark (it belongs to the letter the match would end with). Beside
// a letter of a script written without spaces (Chinese, Japanese, Thai, Lao,
// Khmer, Burmese), on either side of the edge, a match is at a boundary.

#include <memory>
#include <mutex>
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

// What speeds up the literal pass, built with the dictionary.
struct LiteralIndex;

struct CompiledDictionary {
  std::vector<CompiledEntry> literals;        // longest `incorrect` first
  std::shared_ptr<const LiteralIndex> literal_index;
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

// The compiled dictionary of the settings' entries, kept while they stay the
// same and shared by every thread. Its owner compiles a changed list ahead of
// need (prepare(): at start and after every change, off the dictation's path)
// so that apply() only matches. apply() with another list than the kept one
// compiles that list there and then, so a change nobody prepared costs time,
// never a wrong result; a compile under way is waited for, not repeated.
class DictionaryCache {
 public:
  DictionaryCache();
  ~DictionaryCache();
  DictionaryCache(const DictionaryCache&) = delete;
  DictionaryCache& operator=(const DictionaryCache&) = delete;

  // Compiles `entries` (with the built-ins) unless that list is kept.
  void prepare(const config::DictionaryEntries& entries);
  // The compiled form of `entries` and the built-ins.
  std::shared_ptr<const CompiledDictionary> compiled(const config::DictionaryEntries& entries);
  // apply_dictionary with the compiled form of `entries`. A blank text comes
  // back unchanged.
  std::string apply(const config::DictionaryEntries& entries, std::string_view text);

 private:
  std::mutex mutex_;  // guards the kept pair
  config::DictionaryEntries entries_;
  std::shared_ptr<const CompiledDictionary> compiled_;
  std::mutex compile_mutex_;  // one compile at a time
  std::mutex buffers_mutex_;
  MatchBuffers buffers_;
};

// "\\\\" → "\\", "\\n" → line feed, "\\r" → carriage return, "\\t" → tab; any
// other backslash stays as written.
std::string unescape_backslashes(std::string_view text);

// A correction that is blank or contains a line break.
bool is_block_correction(std::string_view unescaped);

}  // namespace ov::core::dictionary
