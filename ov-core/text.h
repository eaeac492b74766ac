#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ov::core {

// Whether the first and the last Word-sized pieces of n bytes (n at least the
// size of a Word, at most twice it) are equal at a and b: together they cover
// all n bytes.
template <class Word>
inline bool same_ends(const char* a, const char* b, size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
// Whether n bytes at a and b are equal. Most texts compared on the hot paths
// are short words: up to 16 bytes are compared by loads of fixed size, with
// no call.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return same_ends<uint64_t>(a, b, n);
  if (n >= 4) return same_ends<uint32_t>(a, b, n);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

// The trim of settings values and names: the set the pages' own trim removes
// (ECMAScript white space and line terminators), so a value reads the same on
// both sides. It removes from both ends U+0009..U+000D, U+0020, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF;
// U+0085 is deliberately not white space. Works on UTF-8 and returns a view
// into `text`. (unicode::trim_unicode_white_space trims the White_Space
// property instead.)
std::string_view trim_ecmascript_whitespace(std::string_view text);

// Removes from both ends of UTF-8 `text` the code points for which `pred` holds.
template <class Pred>
std::string_view trim_code_points(std::string_view text, Pred pred);

bool is_ecmascript_whitespace(char32_t c);

// Decodes one UTF-8 code point at `pos`; returns the code point and its byte
// length, or U+FFFD and the length of the malformed sequence's maximal
// subpart (at least 1), as ICU's conversions count it.
std::pair<char32_t, size_t> decode_utf8(std::string_view text, size_t pos);
// Decodes the code point that ends at `end` (exclusive).
std::pair<char32_t, size_t> decode_utf8_before(std::string_view text, size_t end);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view text);
// The number of code points (characters as the summaries count them); a
// malformed sequence counts as one, as decode_utf8 reads it.
size_t code_point_count(std::string_view text);
// ASCII letters and digits, whatever the process locale says (<cctype> under
// a Latin-1 locale counts bytes such as 0xE9 as letters). A table, read
// without a branch: the dictionary's tokeniser asks it of every byte.
inline constexpr std::array<bool, 256> kAsciiAlnum = [] {
  std::array<bool, 256> a{};
  for (int c = '0'; c <= '9'; ++c) a[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) a[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) a[static_cast<size_t>(c)] = true;
  return a;
}();
constexpr bool is_ascii_alnum(char c) { return kAsciiAlnum[static_cast<unsigned char>(c)]; }
// `text` without the "/" characters at its end.
std::string strip_trailing_slashes(std::string_view text);

template <class Pred>
std::string_view trim_code_points(std::string_view text, Pred pred) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    auto [cp, len] = decode_utf8(text, begin);
    if (!pred(cp)) break;
    begin += len;
  }
  while (end > begin) {
    auto [cp, len] = decode_utf8_before(text, end);
    if (!pred(cp)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ov::core
