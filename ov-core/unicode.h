#pragma once
// Unicode helpers for the text transforms: UTF-16 code-unit arithmetic (the
// units that the accessibility interface counts in) and full lower-casing.
// UTF-8 input that is not well formed is read with U+FFFD for each malformed
// sequence (its maximal subpart).

#include <string>
#include <string_view>
#include <vector>

namespace ov::core::unicode {

// UTF-8 → UTF-16 code units.
std::u16string to_utf16(std::string_view text);
// UTF-16 code units → UTF-8; an unpaired surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view units);
// Length of `text` in UTF-16 code units (a character outside the Basic
// Multilingual Plane counts 2).
size_t utf16_length(std::string_view text);

inline bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Full Unicode lower case (the standard full case mapping, final sigma
// included, no locale tailoring).
std::string to_lower(std::string_view text);

// to_lower that can say where each part of the lower-cased text came from,
// for callers that find something in the lower-cased text and cut the
// original there: a character whose lower case has another length (U+0130
// becomes two characters) would otherwise shift every later offset.
struct LowerCased {
  // The input; malformed UTF-8 replaced as in to_valid_utf8.
  std::string source;
  std::string lower;
  // For every byte offset 0..lower.size() of `lower`, the byte offset in
  // `source` it stems from. An offset inside the lower case of one character
  // maps to the end of that character, so a cut never splits one.
  std::vector<size_t> source_offsets;
};
LowerCased to_lower_mapped(std::string_view text);
// Trims the characters with the Unicode White_Space property (which, unlike
// trim_ecmascript_whitespace, includes U+0085 and excludes U+FEFF) from both ends.
std::string_view trim_unicode_white_space(std::string_view text);

// Lower-cases the ASCII capitals only.
std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }
constexpr char16_t ascii_lower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
// Equal when lower-casing the ASCII capitals of both makes them equal.
bool ascii_iequals(std::string_view a, std::string_view b);

bool is_ascii(std::string_view text);

// `text` unchanged when it is well-formed UTF-8, else a copy with every
// malformed byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// A combining mark (general category Mn, Mc or Me): it belongs to the
// character before it, so no word or match ends between the two.
bool is_combining_mark(char32_t c);
// A letter, a number or a combining mark (general categories L, N and M).
bool is_letter_number_or_mark(char32_t c);
// A character that continues a word in any script: a letter, a number, a
// combining mark or a connector such as "_".
bool is_word_character(char32_t c);
// A character of a script written without spaces between its words (Han,
// Hiragana, Katakana, Thai, Lao, Khmer, Myanmar), or a common character that
// only such scripts use (the prolonged sound mark "ー"). Whole-word matching
// takes a side with such a character for a word boundary: nothing marks where
// the words of that text end.
bool is_unspaced_script(char32_t c);

}  // namespace ov::core::unicode
