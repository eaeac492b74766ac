/*
 * Checks `parse_query` against order, repeated names, "+" and "%" decoding, and malformed escapes;
 * base64 against known vectors in both alphabets; and the length and character set of random
 * output.
 */
#include "tools/dev-service/codec.h"

#include <gtest/gtest.h>

namespace ov::dev_service::codec {
namespace {

TEST(Codec, QueryIsSplitAndFormDecodedInOrder) {
  struct Case {
    const char* query;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"magicFormatter=0&sampleRate=16000", {{"magicFormatter", "0"}, {"sampleRate", "16000"}}},
      {"spelling=Orvane%2Ck8s&formatterInstructions=", {{"spelling", "Orvane,k8s"}, {"formatterInstructions", ""}}},
      {"q=a+b%26c", {{"q", "a b&c"}}},
      {"flag&&x=1", {{"flag", ""}, {"x", "1"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_query(c.query), c.pairs);
  }
}

TEST(Codec, Base64MatchesTheStandardAlphabets) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

TEST(Codec, RandomValuesHaveTheirShape) {
  const auto code = random_digits(6);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  // Two independent 16-byte draws match with odds of 2^-128, so this only fails when the
  // randomness is broken.
  EXPECT_NE(random_hex(16), random_hex(16));
}

}  // namespace
}  // namespace ov::dev_service::codec
