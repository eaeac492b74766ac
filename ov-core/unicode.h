#pragma once
// Unicode helpers for the text transforms: UTF-16 code-unit arithmetic (the
// units that the accessibility interface counts in) and full lower-casing.
// UTF-8 input that is not well formed is read with U+FFFD for every bad byte.

#include <string>
#include <string_view>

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
// Trims the characters with the Unicode White_Space property (which, unlike
// trim_whitespace, includes U+0085 and excludes U+FEFF) from both ends.
std::string_view trim_white_space(std::string_view text);

// Lower-cases the ASCII capitals only.
std::string ascii_lower(std::string_view text);

bool is_ascii(std::string_view text);

// `text` unchanged when it is well-formed UTF-8, else a copy with every
// malformed byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// A combining mark (general category Mn, Mc or Me): it belongs to the
// character before it, so no word or match ends between the two.
bool is_combining_mark(char32_t c);
// A character that continues a word in any script: a letter, a number, a
// combining mark or a connector such as "_".
bool is_word_character(char32_t c);

}  // namespace ov::core::unicode
