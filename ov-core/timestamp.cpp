/*
 * Reads and writes RFC 3339 date-times as milliseconds since the Unix epoch. The parser moves one
 * position through the text with two helpers that advance it only on success. It checks each
 * field's shape first and the calendar and clock ranges only once the whole text has matched, then
 * turns the date into days with std::chrono and subtracts the offset. The writer floors to
 * milliseconds and to days and prints UTC with fmt.
 */
#include "ov-core/timestamp.h"

#include <fmt/format.h>

#include <chrono>

namespace ov::core {

namespace {

// Reads exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  // Text that is too short fails here without moving pos.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // pos moves only once all n digits have been read.
  pos += n;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  auto month = digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  auto day = digits(s, pos, 2);
  if (!day || pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  auto hour = digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  auto minute = digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;
  int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    // The first fraction digit weighs 100 ms, the next 10 and the next 1. After that, scale is 0,
    // so further digits are consumed but add nothing: ".1239" gives 123.
    int64_t scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      millis += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    // A dot with no digits, as in "09.Z", is rejected.
    if (n == 0) return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    auto om = digits(s, pos, 2);
    // Offset hours above 23 or minutes above 59 are refused; "+0100" already failed at the colon.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // "+01:00" gives +60 minutes, which is subtracted below, so 15:05 local reads as 14:05 UTC.
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                           std::chrono::day(static_cast<unsigned>(*day))};
  // A leap second (60) is accepted and counts as the next minute's first.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // sys_days counts days from 1970-01-01, negative before it.
  const int64_t days = sys_days(ymd).time_since_epoch().count();
  // A leap second adds a full 60, so 2016-12-31T23:59:60Z lands on the next day's midnight,
  // 1483228800000.
  const int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  // millis is always non-negative and added after the whole seconds, which stays right before 1970
  // too.
  return secs * 1000 + millis;
}

std::string format_rfc3339_ms(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds toward earlier times, so -1 ms falls on day 1969-12-31 with 86399999 ms into it,
  // printed as 23:59:59.999.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  // {:04} pads the year; years outside 0..9999 print with another length.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace ov::core
