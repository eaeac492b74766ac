#include "app/ui/png.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Png, EncodedPixelsDecodeToTheSameImage) {
  ov::webview::Image image{.width = 3, .height = 2, .rgba = {}};
  for (uint8_t i = 0; i < 24; ++i) image.rgba.push_back(static_cast<uint8_t>(i * 10));
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_png(*png), image);
  // Pixels that do not fill the stated size make no file.
  image.rgba.pop_back();
  EXPECT_FALSE(encode_png(image));
  EXPECT_FALSE(encode_png(ov::webview::Image{}));
}

}  // namespace
}  // namespace orvane
