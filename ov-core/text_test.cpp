#include "ov-core/text.h"

#include <gtest/gtest.h>

#include "ov-core/json.h"

namespace ov::core {
namespace {

TEST(TrimWhitespace, RemovesExactlyTheListedCodePoints) {
  const std::pair<std::string, std::string> cases[] = {
      {"  hello \t\n", "hello"},
      {"\u00A0\u1680\u2000x\u200A\u2028\u2029\u202F\u205F\u3000\uFEFF", "x"},
      {"\x0B\x0C\rinner space kept\r", "inner space kept"},
      {"\u0085x\u0085", "\u0085x\u0085"},  // NEXT LINE is not white space here
      {"\u200Bx", "\u200Bx"},              // nor is ZERO WIDTH SPACE
      {"   ", ""},
      {"", ""},
      {"\xFF  ", "\xFF"},  // malformed bytes are kept, not trimmed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_ecmascript_whitespace(in), out) << in;
}

TEST(Utf8, DecodeRejectsOverlongAndSurrogates) {
  EXPECT_EQ(decode_utf8("\xC0\xAF", 0).first, U'\uFFFD');
  EXPECT_EQ(decode_utf8("\xED\xA0\x80", 0).first, U'\uFFFD');
  EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80", 0), (std::pair<char32_t, size_t>{0x1F600, 4}));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xEF\xBF\xBD"));
  EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC \xF0\x9F\x8E\xA4"));
  EXPECT_FALSE(is_valid_utf8("caf\xC3"));  // cut short
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

// Malformed input is read as ICU's conversions read it: one U+FFFD for each
// maximal subpart, so byte offsets and UTF-16 counts agree.
TEST(Utf8, MalformedSequencesAdvanceByTheirMaximalSubpart) {
  struct Case {
    std::string text;
    size_t pos;
    std::pair<char32_t, size_t> forward;
  };
  // Cut short, a lone trail byte, beyond U+10FFFF, and a well-formed one.
  const Case cases[] = {
      {"\xE2\x82", 0, {0xFFFD, 2}}, {"\xE2\x82x", 0, {0xFFFD, 2}},        {"\xF0\x9F\x98", 0, {0xFFFD, 3}},
      {"\x80\x80", 0, {0xFFFD, 1}}, {"\xF4\x90\x80\x80", 0, {0xFFFD, 1}}, {"a\xC3\xA9", 1, {0xE9, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8(c.text, c.pos), c.forward) << c.text;
  EXPECT_EQ(decode_utf8_before("a\xF0\x9F\x98\x80", 5), (std::pair<char32_t, size_t>{0x1F600, 4}));
  EXPECT_EQ(decode_utf8_before("a\xC3\xA9", 3), (std::pair<char32_t, size_t>{0xE9, 2}));
  EXPECT_EQ(decode_utf8_before("a\x80", 2), (std::pair<char32_t, size_t>{0xFFFD, 1}));
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F3A4'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4");
}

TEST(Utf8, CodePointCountCountsCharactersNotBytes) {
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_EQ(code_point_count("caf\u00E9s"), 5u);
  EXPECT_EQ(code_point_count("\U0001F600!"), 2u);
  EXPECT_EQ(code_point_count("a\xE2\x82"), 2u) << "a truncated sequence is one character";
}

// Every length up to past the fixed-size loads, with one differing byte at
// every place, including where the two loads of a length overlap.
TEST(SameBytes, TellsEveryDifferingByteAtEveryLength) {
  const std::string a = "abcdefghijklmnopqrstuvwxyz";
  for (size_t n = 0; n <= 20; ++n) {
    EXPECT_TRUE(same_bytes(a.data(), std::string(a).data(), n)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = '_';
      EXPECT_FALSE(same_bytes(a.data(), b.data(), n)) << n << " at " << at;
    }
  }
  EXPECT_FALSE(same_text("abc", "abcd"));
  EXPECT_TRUE(same_text("", ""));
}

TEST(StripTrailingSlashes, RemovesOnlyTheEnd) {
  EXPECT_EQ(strip_trailing_slashes("http://127.0.0.1:8787///"), "http://127.0.0.1:8787");
  EXPECT_EQ(strip_trailing_slashes("a/b"), "a/b");
  EXPECT_EQ(strip_trailing_slashes("/"), "");
}

TEST(JsonHelpers, InvalidUtf8IsReplacedNotThrownAndParseNeverThrows) {
  json::Json j = {{"b", 1}, {"a", std::string("x\xFFy")}};
  EXPECT_EQ(json::compact(j), "{\"b\":1,\"a\":\"x\xEF\xBF\xBDy\"}");
  EXPECT_EQ(json::pretty(json::Json{{"k", json::Json::array({1})}}), "{\n  \"k\": [\n    1\n  ]\n}");
  EXPECT_FALSE(json::parse("{\"user\":").has_value());
  EXPECT_EQ(json::parse("[1]").value(), json::Json::array({1}));
}

}  // namespace
}  // namespace ov::core
