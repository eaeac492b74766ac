/*
 * Table checks of which date-time texts the parser takes and their exact milliseconds, and spot
 * checks of the writer, including how it floors sub-millisecond and pre-1970 times.
 */
#include "ov-core/timestamp.h"

#include <gtest/gtest.h>

namespace ov::core {
namespace {

using WallTime = std::chrono::system_clock::time_point;

TEST(Rfc3339, ParsesOnlyFullDateTimes) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  // Each accepted case names one instant; the offset cases give the same milliseconds as the first
  // case.
  const std::vector<Case> cases = {
      {"2025-03-07T14:05:09.123Z", 1741356309123},
      {"2025-03-07t14:05:09z", 1741356309000},
      {"2025-03-07 14:05:09.1239+00:00", 1741356309123},
      {"2025-03-07T15:05:09.123+01:00", 1741356309123},
      {"2025-03-07T13:35:09.123-00:30", 1741356309123},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-07T24:00:00Z", std::nullopt},
      {"2025-03-07T14:05Z", std::nullopt},
      {"2025-03-07T14:05:09", std::nullopt},
      {"2025-03-07T14:05:09.Z", std::nullopt},
      {"2025-03-07T14:05:09Z ", std::nullopt},
      {"2025-3-07T14:05:09Z", std::nullopt},
      {"2025-03-07T14:05:09+0100", std::nullopt},
      {"2025-03-07", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  // The text is printed with a failure so the row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

TEST(Rfc3339, FormatsUtcWithMilliseconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(format_rfc3339_ms(WallTime(milliseconds(1741356309123))), "2025-03-07T14:05:09.123Z");
  EXPECT_EQ(format_rfc3339_ms(WallTime(milliseconds(5))), "1970-01-01T00:00:00.005Z");
  // 999999 microseconds floor to 999 ms rather than rounding up to the next second.
  const auto t = WallTime(std::chrono::microseconds(1709164800999999));
  const auto s = format_rfc3339_ms(t);
  EXPECT_EQ(s, "2024-02-29T00:00:00.999Z");
  // Reading the written text back gives the floored millisecond.
  EXPECT_EQ(parse_rfc3339_ms(s), 1709164800999);
  // Before 1970 the millisecond still counts forward from the whole second.
  EXPECT_EQ(format_rfc3339_ms(WallTime(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace ov::core
