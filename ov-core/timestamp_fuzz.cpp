// Time stamps arrive in settings files and service answers. Whatever the
// bytes, the reader answers milliseconds or none; a time it reads (within the
// system clock's range) writes out and reads back to the same millisecond.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-core/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ms = ov::core::parse_rfc3339_ms(text);
  if (!ms) return 0;
  // The writer takes a system clock time: about 1678 to 2262 here.
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const int64_t last = duration_cast<milliseconds>(system_clock::duration::max()).count();
  if (*ms < -last || *ms > last) return 0;
  const std::string written =
      ov::core::format_rfc3339_ms(system_clock::time_point(milliseconds(*ms)));
  if (written.size() != 24 || ov::core::parse_rfc3339_ms(written) != ms) __builtin_trap();
  return 0;
}
