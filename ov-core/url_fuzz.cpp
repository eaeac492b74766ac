// The URL parser judges links from pages, settings and the service. Whatever
// the bytes, it answers a URL or none; a URL it gives serialises to a text
// that parses again to the same serialisation, as the browsers' parser does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ov::core::percent_decode(text);
  auto url = ov::core::parse_url(text);
  if (!url) return 0;
  const std::string href = url->href();
  (void)url->origin();
  auto again = ov::core::parse_url(href);
  if (!again || again->href() != href) __builtin_trap();
  return 0;
}
