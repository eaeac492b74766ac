// The indicator page sends the regions it can be clicked in. Whatever the
// text, the decoder answers regions or its error; it accepts only one whole
// JSON list (nothing after it, not even past a NUL byte), the text form and
// the value form agree on what they both read, and every region it accepts
// is found by the hit test at its centre.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/indicator/indicator.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::indicator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto regions = decode_regions_text(text);
  const auto document = ov::core::json::parse_document(text);
  if (document) (void)decode_regions(*document);
  if (!regions) return 0;
  fuzz_expect(text.find('\0') == std::string_view::npos && document && document->is_array());
  fuzz_expect(document->size() == regions->size() && decode_regions(*document) == regions);

  constexpr double kSpan = 1e6;
  const std::optional<Rect> frame = Rect{0, 0, 2 * kSpan, 2 * kSpan};
  for (const auto& r : *regions) {
    if (!(r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width < kSpan && r.y + r.height < kSpan))
      continue;
    const double cx = r.x + r.width / 2;
    const double cy = r.y + r.height / 2;
    // Too thin to hold a point of its own in doubles.
    if (!(r.x <= cx && cx < r.x + r.width && r.y <= cy && cy < r.y + r.height)) continue;
    fuzz_expect(hit_test(frame, *regions, cx, cy) != "none");
  }
  return 0;
}
