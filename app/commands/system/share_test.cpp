#include "app/commands/system/share.h"

#include <gtest/gtest.h>

namespace orvane::commands {
namespace {

TEST(ShareFileData, OnlyCanonicalBase64OfOneByteTo64MebibytesIsAccepted) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"", std::nullopt},
      {"QQ", std::nullopt},        // padding missing
      {"QR==", std::nullopt},      // stray bits in the last quantum
      {"QUJD\n", std::nullopt},    // line break
      {"QU JD", std::nullopt},     // blank
      {"QUJD====", std::nullopt},  // padding alone
      {"Q=JD", std::nullopt},      // padding inside
      {"QUJ-", std::nullopt},      // URL alphabet
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_share_file_data(text), bytes) << text;

  // Zero bytes encode as "A"s: limit / 3 whole quanta hold limit - 1 bytes.
  ASSERT_EQ(kMaxShareFileBytes % 3, 1u);
  const std::string quanta(kMaxShareFileBytes / 3 * 4, 'A');
  const auto at_limit = decode_share_file_data(quanta + "AA==");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxShareFileBytes);
  EXPECT_FALSE(decode_share_file_data(quanta + "AAA=")) << "one byte over";
  EXPECT_FALSE(decode_share_file_data(quanta + "AAAA")) << "two bytes over";
}

}  // namespace
}  // namespace orvane::commands
