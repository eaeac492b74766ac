/*
 * Checks the unicode helpers on concrete strings: UTF-16 lengths and round trips, replacement of
 * malformed UTF-8 and lone surrogates, full lower-casing and its offset table, White_Space
 * trimming, and the word, mark and unspaced-script classes. Table-driven cases stream the failing
 * input so the broken entry is named.
 */
#include "ov-core/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace ov::core::unicode {
namespace {

TEST(Utf16, CountsSupplementaryCharactersAsTwoUnits) {
  // The emoji needs a surrogate pair, so three characters make four units.
  EXPECT_EQ(utf16_length("a😀é"), 4u);
  EXPECT_EQ(to_utf16("a😀é"), (std::u16string{u'a', 0xD83D, 0xDE00, 0xE9}));
  EXPECT_EQ(from_utf16(to_utf16("a😀é")), "a😀é");
  EXPECT_EQ(utf16_length(""), 0u);
}

TEST(Utf16, UnpairedSurrogatesAndBadBytesBecomeReplacementCharacters) {
  // A high surrogate at the end and a low surrogate at the start are both unpaired.
  EXPECT_EQ(from_utf16(std::u16string{u'a', 0xD83D}), "a\uFFFD");
  EXPECT_EQ(from_utf16(std::u16string{0xDE00, u'b'}), "\uFFFDb");
  EXPECT_EQ(to_utf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
  // A two-byte lead cut off at the end becomes a single replacement.
  EXPECT_EQ(to_valid_utf8("ok\xC3"), "ok\uFFFD");
  // One replacement per maximal subpart, as to_utf16 counts them.
  EXPECT_EQ(to_valid_utf8("\xE2\x82|\xFF\xFE"), "\uFFFD|\uFFFD\uFFFD");
  // Three replacements plus '|' give four UTF-16 units, the same count as the to_valid_utf8 result
  // above.
  EXPECT_EQ(utf16_length("\xE2\x82|\xFF\xFE"), 4u);
  EXPECT_EQ(to_valid_utf8("fine é"), "fine é");
}

TEST(ToLower, FullCaseMappingWithoutLocaleTailoring) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "ß" is already lower case and stays one character; only case folding, not lower-casing, would
  // expand it.
  for (const auto& c : std::vector<Case>{{"HeLLo", "hello"},
                                         {"ΟΔΟΣ", "οδος"},  // final sigma
                                         {"İ", "i\u0307"},
                                         {"STRASSE ß", "strasse ß"},
                                         {"ÉCOLE", "école"},
                                         {"", ""}}) {
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  }
  // Only A–Z change; the two-byte "É" is left alone.
  EXPECT_EQ(ascii_lower("ÉCOLE Ab"), "École ab");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower(U'Z'), U'z');
  EXPECT_EQ(ascii_lower(U'\u00C9'), U'\u00C9');
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  // "É" and "é" differ outside ASCII, so ASCII-only comparison keeps them apart.
  EXPECT_FALSE(ascii_iequals("É", "é"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

TEST(ToLower, MappedOffsetsLeadBackToTheOriginal) {
  // The lower case and the offset in the source after `cut` lower-case bytes.
  struct Case {
    const char* in;
    const char* lower;
    size_t cut;
    size_t source_offset;
  };
  for (const auto& c : std::vector<Case>{{"Hello World", "hello world", 6, 6},
                                         {"İ, Rest", "i\u0307, rest", 3, 2},   // two bytes become three
                                         {"İ, Rest", "i\u0307, rest", 1, 2},   // inside the expansion: after it
                                         {"ΟΔΟΣ. X", "οδος. x", 9, 9},          // final sigma, same lengths
                                         {"ÉCOLE: x", "école: x", 7, 7},
                                         {"", "", 0, 0}}) {
    const auto mapped = to_lower_mapped(c.in);
    EXPECT_EQ(mapped.lower, c.lower) << c.in;
    // The mapped lower case must equal plain to_lower exactly, including the ASCII and empty
    // paths.
    EXPECT_EQ(mapped.lower, to_lower(c.in)) << c.in;
    EXPECT_EQ(mapped.source, c.in);
    ASSERT_EQ(mapped.source_offsets.size(), mapped.lower.size() + 1) << c.in;
    // For "İ, Rest", lower bytes 0 to 2 hold "i̇", so both cut 3 (the comma) and cut 1 (inside the
    // expansion) lead back to source offset 2.
    EXPECT_EQ(mapped.source_offsets[c.cut], c.source_offset) << c.in;
    EXPECT_EQ(mapped.source_offsets.back(), mapped.source.size()) << c.in;
  }
  // Malformed input is repaired in source as well, so offsets refer to the repaired text.
  EXPECT_EQ(to_lower_mapped("A\xFF" "B").source, "A\uFFFDB");
}

TEST(TrimWhiteSpace, UsesTheUnicodeWhiteSpaceProperty) {
  // U+0085, U+3000 and U+2029 carry White_Space and are trimmed along with tab and space.
  EXPECT_EQ(trim_unicode_white_space("\u0085\u3000 a b\t\u2029"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\uFEFFa\u200B"), "\uFEFFa\u200B");  // BOM and ZWSP are not white space
  // Input made only of white space trims to empty.
  EXPECT_EQ(trim_unicode_white_space(" \n "), "");
}

TEST(Unicode, WordCharactersAndCombiningMarks) {
  struct Case {
    char32_t c;
    bool word;
    bool mark;
  };
  // 0x093F is a spacing mark (Mc) yet still a combining mark; 0x203F is a connector (Pc), so it is
  // a word character but no mark.
  for (const Case& c : std::vector<Case>{{U'a', true, false},
                                         {U'_', true, false},
                                         {U'7', true, false},
                                         {U'-', false, false},
                                         {U' ', false, false},
                                         {U'é', true, false},
                                         {U'я', true, false},
                                         {U'日', true, false},
                                         {U'٣', true, false},    // Arabic-Indic three
                                         {0x0301, true, true},   // combining acute accent
                                         {0x093F, true, true},   // Devanagari vowel sign i (spacing)
                                         {0x20DD, true, true},   // enclosing circle
                                         {0x203F, true, false},  // undertie, a connector
                                         {U'«', false, false},
                                         {0x2029, false, false}}) {
    EXPECT_EQ(is_word_character(c.c), c.word) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_combining_mark(c.c), c.mark) << static_cast<unsigned>(c.c);
  }
}

TEST(Unicode, ScriptsWrittenWithoutSpaces) {
  // Covers Han including a supplementary ideograph, the iteration mark, both kana, halfwidth
  // katakana, the prolonged sound mark, a Thai combining vowel, Lao, Khmer and Myanmar.
  for (char32_t c : {U'日', U'𠀀', U'々', U'で', U'ス', U'ｽ', U'ー', U'ก', U'\u0E31', U'ລ', U'ក', U'က'})
    EXPECT_TRUE(is_unspaced_script(c)) << static_cast<unsigned>(c);
  // Spaced scripts, and what unspaced scripts share with others (the
  // ideographic comma, fullwidth digits, combining accents).
  for (char32_t c : {U'a', U'é', U'я', U'한', U'ㄅ', U'ह', U'ع', U'、', U'１', char32_t{0x0301}, U'ꙮ'})
    EXPECT_FALSE(is_unspaced_script(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace ov::core::unicode
