/*
 * UTF-8 helpers built on ICU's U8 macros: decoding forward and backward with U+FFFD for malformed
 * input, encoding, validity checks, code point counting, and the ECMAScript white-space trim that
 * walks code points from both ends through trim_code_points. Both decoders follow the same
 * maximal-subpart rule, so trimming and counting agree on how long a malformed byte run is.
 */
#include "ov-core/text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace ov::core {

bool is_ecmascript_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The ICU macros follow the Unicode "maximal subpart" practice for malformed
// input, as ICU's own conversions do; at most four bytes are ever looked at.
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + pos);
  // pos must lie below s.size(), as every caller's loop condition keeps it; the macro reads the
  // first byte before it checks the length.
  const int32_t length = static_cast<int32_t>(std::min<size_t>(s.size() - pos, 4));
  int32_t i = 0;
  UChar32 c;
  U8_NEXT_OR_FFFD(p, i, length, c);
  return {static_cast<char32_t>(c), static_cast<size_t>(i)};
}

std::pair<char32_t, size_t> decode_utf8_before(std::string_view s, size_t end) {
  const size_t window = std::min<size_t>(end, 4);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + end - window);
  // The macro starts at the end of the window and steps back to the code point's first byte, so
  // the length is what it stepped over. For "a\xC3\xA9" with end 3, the window is 3 and i falls
  // from 3 to 1, giving U+00E9 and length 2.
  int32_t i = static_cast<int32_t>(window);
  UChar32 c;
  U8_PREV_OR_FFFD(p, 0, i, c);
  return {static_cast<char32_t>(c), window - static_cast<size_t>(i)};
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  // The macro does not check c, so c must be a Unicode scalar value; it writes one to four bytes.
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

size_t code_point_count(std::string_view text) {
  size_t count = 0;
  // Each step advances by at least one byte, so the loop ends; "a\xE2\x82" counts 2.
  for (size_t at = 0; at < text.size(); ++count) at += decode_utf8(text, at).second;
  return count;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int64_t length = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    // U8_NEXT gives a negative c for malformed, overlong or surrogate sequences.
    if (c < 0) return false;
  }
  return true;
}

std::string_view trim_ecmascript_whitespace(std::string_view text) {
  return trim_code_points(text, is_ecmascript_whitespace);
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace ov::core
