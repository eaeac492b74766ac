#include "ov-core/uuid.h"

#include <gtest/gtest.h>

namespace ov::core {
namespace {

TEST(Uuid, RandomVersion4InLowerCaseHyphenatedForm) {
  const std::string uuid = new_uuid_v4();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_NE(uuid, new_uuid_v4());
  EXPECT_EQ(format_uuid({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}),
            "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(Uuid, InjectedSourceGivesItsBytesWithVersionAndVariantBitsSet) {
  const RandomSource all_ones = [](std::span<uint8_t> out) -> std::expected<void, std::error_code> {
    for (auto& b : out) b = 0xFF;
    return {};
  };
  EXPECT_EQ(new_uuid_v4_from(all_ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  const RandomSource broken = [](std::span<uint8_t>) -> std::expected<void, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::function_not_supported));
  };
  EXPECT_EQ(new_uuid_v4_from(broken).error(), std::errc::function_not_supported);
}

}  // namespace
}  // namespace ov::core
