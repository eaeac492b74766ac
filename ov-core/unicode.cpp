/*
 * Converts text between UTF-8 and UTF-16 through ICU, lower-cases it with ICU's root case mapping,
 * and sorts code points by general category and by script. Malformed UTF-8 becomes U+FFFD: the
 * conversions hand that substitute to ICU, while to_lower and to_lower_mapped first repair their
 * input with to_valid_utf8. Each conversion runs ICU twice. The first call gets a null buffer and
 * only reports the length needed. The second call fills a buffer of exactly that size. ASCII input
 * takes shortcuts that bypass ICU.
 */
#include "ov-core/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/stringpiece.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>

#include "ov-core/text.h"

namespace ov::core::unicode {

namespace {

// Substitute that ICU writes for each malformed UTF-8 sequence or unpaired surrogate.
constexpr UChar32 kReplacement = 0xFFFD;

// ICU takes int32_t lengths, so larger sizes are clamped and only the first INT32_MAX units are
// read.
int32_t checked_length(size_t n) { return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)); }

}  // namespace

std::u16string to_utf16(std::string_view text) {
  if (text.empty()) return {};
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Preflight pass: with a null destination and zero capacity ICU only reports the needed length
  // and sets an overflow status, which is why status is reset before the filling call.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), checked_length(text.size()), kReplacement, nullptr,
                       &status);
  std::u16string out(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, nullptr, text.data(), checked_length(text.size()), kReplacement, nullptr,
                       &status);
  // A failing fill pass gives an empty string rather than a partial conversion.
  if (U_FAILURE(status)) return {};
  return out;
}

std::string from_utf16(std::u16string_view units) {
  if (units.empty()) return {};
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Same preflight-then-fill pattern as to_utf16, in the other direction.
  u_strToUTF8WithSub(nullptr, 0, &length, units.data(), checked_length(units.size()), kReplacement, nullptr,
                     &status);
  std::string out(static_cast<size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, nullptr, units.data(), checked_length(units.size()), kReplacement, nullptr,
                     &status);
  if (U_FAILURE(status)) return {};
  return out;
}

size_t utf16_length(std::string_view text) {
  if (text.empty()) return 0;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Only the preflight runs; its reported length is the answer, e.g. "a😀é" gives 1 + 2 + 1 = 4
  // units.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), checked_length(text.size()), kReplacement, nullptr,
                       &status);
  return static_cast<size_t>(length);
}

// Byte-wise test, so any byte with the high bit set, malformed or not, makes the text non-ASCII.
bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first so std::equal never reads past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string to_lower(std::string_view text) {
  // ASCII text skips ICU, since only A–Z change under lower-casing there.
  if (is_ascii(text)) return ascii_lower(text);
  // ICU is given repaired input, so malformed bytes come out as U+FFFD, matching to_lower_mapped.
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale id selects the root case mapping (no Turkish or
  // Lithuanian tailoring).
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                            nullptr, status);
  // On failure the repaired input is returned unchanged.
  if (U_FAILURE(status)) return valid;
  return out;
}

LowerCased to_lower_mapped(std::string_view text) {
  LowerCased out;
  out.source = to_valid_utf8(text);
  // ASCII lower-casing keeps every byte in place, so each offset, including the end offset
  // lower.size(), maps to itself.
  if (is_ascii(out.source)) {
    out.lower = ascii_lower(out.source);
    out.source_offsets.resize(out.lower.size() + 1);
    for (size_t i = 0; i < out.source_offsets.size(); ++i) out.source_offsets[i] = i;
    return out;
  }
  icu::StringByteSink<std::string> sink(&out.lower);
  icu::Edits edits;
  UErrorCode status = U_ZERO_ERROR;
  // Edits records how each stretch of source bytes turned into lower-case bytes; the offset table
  // is built from it.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(out.source.data(), checked_length(out.source.size())), sink,
                            &edits, status);
  // Pre-filling with source.size() makes the final entry and any entry no edit reaches point at
  // the end of the source.
  out.source_offsets.assign(out.lower.size() + 1, out.source.size());
  // On failure the text stays un-lowered with an identity mapping, keeping lower and
  // source_offsets the same length.
  if (U_FAILURE(status)) {
    out.lower = out.source;
    for (size_t i = 0; i < out.source_offsets.size(); ++i) out.source_offsets[i] = i;
    return out;
  }
  // Fine edits: one per changed character, so offsets between characters
  // are exact.
  auto it = edits.getFineIterator();
  while (it.next(status)) {
    const auto src = static_cast<size_t>(it.sourceIndex());
    const auto dest = static_cast<size_t>(it.destinationIndex());
    const auto old_length = static_cast<size_t>(it.oldLength());
    const auto new_length = static_cast<size_t>(it.newLength());
    // Unchanged spans map byte for byte. A changed character maps its first output byte to its
    // start and every later byte to its end: "İ" (2 bytes) becomes "i̇" (3 bytes), so lower
    // offsets 0, 1, 2 map to 0, 2, 2. The dest + k bound keeps writes inside the table.
    for (size_t k = 0; k < new_length && dest + k < out.lower.size(); ++k) {
      if (!it.hasChange()) out.source_offsets[dest + k] = src + k;
      else out.source_offsets[dest + k] = k == 0 ? src : src + old_length;
    }
  }
  return out;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decode_utf8(text, pos);
    pos += len;
    append_utf8(out, cp);
  }
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  return trim_code_points(text, [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; });
}

bool is_combining_mark(char32_t c) {
  // Code points below U+0300 return false without an ICU lookup.
  if (c < 0x300) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool is_letter_number_or_mark(char32_t c) {
  // ASCII fast path without '_', which is_word_character adds.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

bool is_word_character(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  // Adds connector punctuation (Pc) to the categories of is_letter_number_or_mark, so "_" and
  // U+203F count.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK | U_GC_PC_MASK)) != 0;
}

namespace {

bool unspaced(UScriptCode script) {
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_unspaced_script(char32_t c) {
  if (c < 0x0E00) return false;  // below Thai, the first of them
  const auto cp = static_cast<UChar32>(c);
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(cp, &status);
  if (U_FAILURE(status)) return false;
  // A character with a script of its own decides by that script; Common and Inherited ones go on
  // to their script extensions.
  if (script != USCRIPT_COMMON && script != USCRIPT_INHERITED) return unspaced(script);
  // A common character counts when the scripts that use it are all unspaced.
  UScriptCode users[8];
  // At most eight extension scripts are read; a failure, including ICU reporting more than eight,
  // or a count of zero counts as spaced.
  const int32_t count = uscript_getScriptExtensions(cp, users, 8, &status);
  if (U_FAILURE(status) || count == 0) return false;
  return std::all_of(users, users + count, [](UScriptCode s) { return unspaced(s); });
}

}  // namespace ov::core::unicode
