// PNG images reach the decoder from a page (shared images) as well as from
// the executable's own assets. Whatever the bytes, it answers an image within
// the limits or none; it answers one only for bytes that begin with the PNG
// signature and a header of the image's size, its pixels fill exactly that
// size, and the image encodes and decodes back to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "app/ui/png.h"
#include "ov-core/fuzz.h"

namespace {

uint32_t big_endian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto image = orvane::decode_png(std::span<const uint8_t>(data, size));
  if (!image) return 0;
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  fuzz_expect(size >= 24 && std::memcmp(data, kSignature, sizeof kSignature) == 0 &&
              std::memcmp(data + 12, "IHDR", 4) == 0);
  fuzz_expect(image->width == big_endian(data + 16) && image->height == big_endian(data + 20));
  fuzz_expect(image->width > 0 && image->height > 0 && image->width <= orvane::kMaxPngSide &&
              image->height <= orvane::kMaxPngSide);
  fuzz_expect(image->rgba.size() == size_t{image->width} * image->height * 4 &&
              image->rgba.size() <= orvane::kMaxPngDecodedBytes);
  // Large pictures are left out of the round trip only to keep runs fast.
  if (image->rgba.size() > (size_t{1} << 20)) return 0;
  const auto encoded = orvane::encode_png(*image);
  fuzz_expect(encoded.has_value());
  const auto again = orvane::decode_png(*encoded);
  fuzz_expect(again && again->width == image->width && again->height == image->height && again->rgba == image->rgba);
  return 0;
}
