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
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_whitespace(in), out) << in;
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

TEST(JsonHelpers, InvalidUtf8IsReplacedNotThrownAndParseNeverThrows) {
  json::Json j = {{"b", 1}, {"a", std::string("x\xFFy")}};
  EXPECT_EQ(json::compact(j), "{\"b\":1,\"a\":\"x\xEF\xBF\xBDy\"}");
  EXPECT_EQ(json::pretty(json::Json{{"k", json::Json::array({1})}}), "{\n  \"k\": [\n    1\n  ]\n}");
  EXPECT_FALSE(json::parse("{\"user\":").has_value());
  EXPECT_EQ(json::parse("[1]").value(), json::Json::array({1}));
}

}  // namespace
}  // namespace ov::core
