// The JSON reader takes every document from outside: service answers, page
// calls, settings files. Whatever the bytes, it answers a value or an error,
// and what it accepts writes back out and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ov::core::json::parse_document(text);
  if (!parsed) return 0;
  const std::string again = ov::core::json::compact(*parsed);
  auto reparsed = ov::core::json::parse_document(again);
  if (!reparsed || *reparsed != *parsed) __builtin_trap();
  return 0;
}
