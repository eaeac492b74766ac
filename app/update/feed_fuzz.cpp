// The release feed is a document from outside. Whatever the bytes, the reader
// answers a release or a reason, and a release it accepts carries a version
// that writes back to its own text and an https package address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/update/feed.h"
#include "ov-core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = orvane::update::parse_feed(text);
  if (!release) return 0;
  if (orvane::update::to_string(release->version) != release->version_text) __builtin_trap();
  auto url = ov::core::parse_url(release->url);
  if (!url || url->scheme != "https") __builtin_trap();
  (void)orvane::update::signed_version(release->notes);
  return 0;
}
