/*
 * Decodes PNG bytes into 8-bit RGBA pixels and encodes such pixels back into a PNG file with
 * libspng, answering none on any failure. Decoding sets the side limit before the header is read
 * and checks the decoded size before allocating, so only images within kMaxPngSide and
 * kMaxPngDecodedBytes get a pixel buffer.
 */
#include "app/ui/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace orvane {

std::optional<ov::webview::Image> decode_png(std::span<const uint8_t> png) {
  // The deleter frees the context on every return path, the early nullopt ones included.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx || spng_set_image_limits(ctx.get(), kMaxPngSide, kMaxPngSide) != 0 ||
      spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) {
    return std::nullopt;
  }
  spng_ihdr header{};
  size_t size = 0;
  // RGBA8 takes width × height × 4 bytes, so a 100 × 50 image needs 20,000; a size above the limit
  // is refused before any buffer exists.
  if (spng_get_ihdr(ctx.get(), &header) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0 ||
      size > kMaxPngDecodedBytes) {
    return std::nullopt;
  }
  ov::webview::Image image{.width = header.width, .height = header.height, .rgba = ov::webview::Bytes(size)};
  if (spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0) return std::nullopt;
  return image;
}

std::optional<ov::webview::Bytes> encode_png(const ov::webview::Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t{image.width} * image.height * 4) {
    return std::nullopt;
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_ihdr header{.width = image.width,
                   .height = image.height,
                   .bit_depth = 8,
                   .color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                   .compression_method = 0,
                   .filter_method = 0,
                   .interlace_method = SPNG_INTERLACE_NONE};
  if (!ctx || spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1) != 0 || spng_set_ihdr(ctx.get(), &header) != 0 ||
      spng_encode_image(ctx.get(), image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    return std::nullopt;
  }
  size_t size = 0;
  int error = 0;
  // The encoded buffer belongs to the caller, who must release it with free, which happens on both
  // the failing and the successful path.
  void* buffer = spng_get_png_buffer(ctx.get(), &size, &error);
  if (!buffer || error != 0) {
    std::free(buffer);
    return std::nullopt;
  }
  ov::webview::Bytes bytes(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
  std::free(buffer);
  return bytes;
}

}  // namespace orvane
