#pragma once
// Single-word corrections between the text that was inserted and the same
// region after the user edited it. Everything that is not plausibly the fix of
// one misheard word is left out: insertions, deletions, multi-word rewrites,
// punctuation or capitalisation changes, and words still being typed at the
// edge of the region.

#include <string>
#include <string_view>
#include <vector>

namespace ov::core::correction {

// One learned word pair.
struct WordSubstitution {
  std::string original;
  std::string corrected;
  bool operator==(const WordSubstitution&) const = default;
};

// The replacement pairs, in text order; empty in the common case.
std::vector<WordSubstitution> word_diff(std::string_view inserted, std::string_view edited);

// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_words(std::string_view text);

// The word without its leading and trailing characters that are neither
// letters nor numbers (a word made only of such characters becomes empty).
std::string trim_word_punctuation(std::string_view word);

// True when the two words differ at most in the case of their first letter,
// and the corrected word has no capital after its first unit (so a change such
// as "iphone" → "iPhone" is not capitalisation only).
bool is_capitalization_only(std::string_view original, std::string_view corrected);

}  // namespace ov::core::correction
