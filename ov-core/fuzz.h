#pragma once
// Shared by the fuzz targets beside the parsers; nothing else includes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ov::core::fuzz {

// A property of the target failed: stop here, so libFuzzer keeps the input
// (and a corpus replay fails).
inline void fuzz_expect(bool condition) {
  if (!condition) __builtin_trap();
}

// A service's answer drawn from a fuzz input: the first two bytes give an
// HTTP status from 100 to 599, the rest is the body.
struct FuzzedAnswer {
  uint16_t status = 0;
  std::string_view body;
};
inline std::optional<FuzzedAnswer> fuzzed_answer(const uint8_t* data, size_t size) {
  if (size < 2) return std::nullopt;
  return FuzzedAnswer{static_cast<uint16_t>(100 + (data[0] << 8 | data[1]) % 500),
                      std::string_view(reinterpret_cast<const char*>(data + 2), size - 2)};
}

}  // namespace ov::core::fuzz
