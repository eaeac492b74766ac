#pragma once
// UTF-8 <-> UTF-16 conversions for the services that count text the way the
// desktop's text system does (in UTF-16 units).

#include <string>
#include <string_view>

namespace ov::os {

// Malformed UTF-8 becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view utf16);

inline bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace ov::os
