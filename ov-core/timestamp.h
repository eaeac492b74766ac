#pragma once
// RFC 3339 time stamps in UTC with milliseconds, as the settings, the log and
// the service exchange them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core {

// Milliseconds since 1970-01-01T00:00:00Z of an RFC 3339 date-time (full
// date, "T"/"t"/space, time with seconds, optional fraction, "Z"/"z" or a
// numeric offset, nothing after); the fraction below a millisecond is cut off.
// None for any other text.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);
inline bool is_rfc3339(std::string_view text) { return parse_rfc3339_ms(text).has_value(); }

// "%Y-%m-%dT%H:%M:%S.mmmZ" in UTC, always 24 characters for years 0..9999.
std::string format_rfc3339_ms(std::chrono::system_clock::time_point time);

}  // namespace ov::core
