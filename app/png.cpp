/*
 * Decodes an in-memory PNG into an RGBA8 image with libspng. It refuses images with a side larger
 * than kMaxPngSide or a decoded size larger than kMaxPngDecodedBytes, and returns no image on any
 * library failure.
 */
#include "app/png.h"

#include <spng.h>

#include <memory>

namespace orvane {

std::optional<ov::webview::Image> decode_png(std::span<const uint8_t> png) {
  // The deleter frees the context on every return path, including the early failures.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx || spng_set_image_limits(ctx.get(), kMaxPngSide, kMaxPngSide) != 0 ||
      spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) {
    return std::nullopt;
  }
  spng_ihdr header{};
  size_t size = 0;
  // The size is checked before the buffer is allocated, so an oversized image never gets an
  // allocation.
  if (spng_get_ihdr(ctx.get(), &header) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0 ||
      size > kMaxPngDecodedBytes) {
    return std::nullopt;
  }
  ov::webview::Image image{.width = header.width, .height = header.height, .rgba = ov::webview::Bytes(size)};
  if (spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0) return std::nullopt;
  return image;
}

}  // namespace orvane
