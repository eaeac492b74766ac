#pragma once
// PNG decoding into 8-bit RGBA pixels (tray icons, images handed over by a page)
// and encoding of such pixels (pictures of the windows).

#include <cstdint>
#include <optional>
#include <span>

#include "ov-webview/types.h"

namespace orvane {

// Images wider or taller than this, or larger than this many bytes once
// decoded, are refused: a small file must not make us allocate gigabytes.
inline constexpr uint32_t kMaxPngSide = 16384;
inline constexpr size_t kMaxPngDecodedBytes = size_t{256} << 20;

// None when the data is not a PNG image within the limits.
std::optional<ov::webview::Image> decode_png(std::span<const uint8_t> png);

// The PNG file of the image; none when its pixels do not match its size.
std::optional<ov::webview::Bytes> encode_png(const ov::webview::Image& image);

}  // namespace orvane
