// Share files come from the page as base64 text. Whatever the text, the
// decoder answers bytes or none; only canonical text decodes, so the bytes it
// gives encode back to exactly the text it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands/system/share.h"

namespace {

// A plain encoder as the oracle: standard alphabet, "=" padding.
std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - at);
    uint32_t quantum = 0;
    for (size_t i = 0; i < 3; ++i) quantum = quantum << 8 | (i < n ? static_cast<uint8_t>(bytes[at + i]) : 0u);
    for (size_t i = 0; i < 4; ++i) out.push_back(i <= n ? kAlphabet[(quantum >> (18 - 6 * i)) & 63] : '=');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = orvane::commands::decode_share_file_data(text);
  if (!bytes) return 0;
  if (bytes->empty() || encode(*bytes) != text) __builtin_trap();
  return 0;
}
