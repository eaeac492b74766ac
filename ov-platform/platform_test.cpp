/*
 * Checks that each PlatformError factory shows the expected message, including how quotes and
 * newlines are escaped in an unsupported-character list and how an empty list reads, that a
 * ServiceError becomes a Failed error keeping its text, and that a LayoutSubscription runs its
 * release callback once per subscription when moved, replaced or destroyed.
 */
#include "ov-platform/platform.h"

#include <gtest/gtest.h>

namespace ov::platform {
namespace {

TEST(PlatformError, DisplayedTexts) {
  const std::pair<PlatformError, std::string> cases[] = {
      {PlatformError::elevated(), "the focused app is running as administrator"},
      {PlatformError::focus_lost(), "Another window took focus"},
      {PlatformError::accessibility_required("permission needed"), "permission needed"},
      {PlatformError::unsupported_characters({U'é', U'ß'}), "unsupported characters: ['é', 'ß']"},
      {PlatformError::unsupported_characters({U'\'', U'\n'}), "unsupported characters: ['\\'', '\\n']"},
      {PlatformError::unsupported_characters({}), "unsupported characters: []"},
      {PlatformError::failed("boom"), "boom"},
      {into_platform_error(ServiceError{"could not write the pasteboard"}), "could not write the pasteboard"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
  }
  EXPECT_EQ(into_platform_error(ServiceError{"x"}).kind(), PlatformError::Kind::Failed);
}

TEST(LayoutSubscription, UnsubscribesExactlyOnceWhenDroppedOrReplaced) {
  int released = 0;
  {
    LayoutSubscription first([&] { ++released; });
    // The move hands the callback to `moved`, so destroying the emptied `first` must not release
    // anything.
    LayoutSubscription moved = std::move(first);
    EXPECT_EQ(released, 0);
    // Assigning over `moved` releases the old subscription first (+1). The new one adds 10 only
    // when the scope ends, for 11 in all.
    moved = LayoutSubscription([&] { released += 10; });
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(released, 11);
}

}  // namespace
}  // namespace ov::platform
