/*
 * Converts between UTF-8 and UTF-16. Code points above U+FFFF become a surrogate pair going one
 * way and are rebuilt from the pair going the other, and an unpaired surrogate becomes U+FFFD.
 */
#include "ov-os/utf16.h"

#include "ov-core/text.h"

namespace ov::os {

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, len] = ov::core::decode_utf8(utf8, i);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // For U+1F600 the subtraction leaves 0xF600, so the high unit is 0xD800+0x3D = 0xD83D and
      // the low unit is 0xDC00+0x200 = 0xDE00; to_utf8 reverses this.
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    char32_t cp = u;
    if (is_high_surrogate(u) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      cp = 0xFFFD;
    }
    ov::core::append_utf8(out, cp);
  }
  return out;
}

}  // namespace ov::os
