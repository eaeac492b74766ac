/*
 * Lower-cases UTF-8 text with ICU using the root locale, so the result does not depend on the
 * user's locale settings.
 */
#include "ov-platform/macos/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ov::platform::macos {

std::string lowercase(std::string_view utf8) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace ov::platform::macos
