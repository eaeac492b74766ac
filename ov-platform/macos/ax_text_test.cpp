#include "ov-platform/macos/ax_text.h"

#include <gtest/gtest.h>

#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"
#include "ov-platform/testing/drive_clock.h"

namespace ov::platform::macos {
namespace {

using namespace std::chrono_literals;
using ov::core::runtime::ManualClock;
using ov::os::AxError;
using ov::os::AxRange;
using ov::os::AxValue;
using ov::os::sim::AxAppRequest;
using ov::os::sim::FocusAccess;
using ov::os::sim::SimDesktop;

const std::string kEmoji = "\xF0\x9F\x98\x80";

class AxTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = SimDesktop::create({.clock = clock});
    platform = make_platform(desktop->services(), clock);
    pid = desktop->launch_app({.bundle_id = "com.example.mail", .name = "Mail"});
    desktop->set_frontmost(pid);
  }

  FocusSnapshot focus() {
    auto snapshot = platform->focus_snapshot();
    EXPECT_TRUE(snapshot);
    return snapshot;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimDesktop> desktop;
  std::shared_ptr<Platform> platform;
  int32_t pid = 0;
};

TEST_F(AxTextTest, WithoutTrustNothingIsReadOrProbed) {
  desktop->set_focus_access(pid, FocusAccess::Unreadable);
  desktop->set_accessibility_trusted(false);
  EXPECT_EQ(platform->focus_snapshot(), nullptr);
  EXPECT_TRUE(desktop->ax_app_requests().empty());
}

TEST_F(AxTextTest, UnreadableFocusProbesThenSetsManualAccessibilityOnce) {
  desktop->set_focus_access(pid, FocusAccess::Unreadable);
  const std::vector<std::vector<AxAppRequest>> after_each_call = {
      {{pid, "read", "AXRole"}},
      {{pid, "read", "AXRole"}, {pid, "set", "AXManualAccessibility"}},
      {{pid, "read", "AXRole"}, {pid, "set", "AXManualAccessibility"}},
  };
  for (const auto& expected : after_each_call) {
    EXPECT_EQ(platform->focus_snapshot(), nullptr);
    EXPECT_EQ(desktop->ax_app_requests(), expected);
  }
}

TEST_F(AxTextTest, WebEngineApplicationBecomesReadableAfterManualAccessibility) {
  desktop->set_focus_access(pid, FocusAccess::AfterManualAccessibility);
  desktop->set_field_text(pid, "hello");
  EXPECT_EQ(platform->focus_snapshot(), nullptr);
  EXPECT_EQ(platform->focus_snapshot(), nullptr);
  auto snapshot = platform->focus_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->character_count(), 5u);
}

TEST_F(AxTextTest, CharacterCountInUtf16Units) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::expected<AxValue, AxError>> count_answer;  // none: the field's own answer
    std::optional<size_t> count;
  };
  const Case cases[] = {
      {"reported", "a" + kEmoji + "b", std::nullopt, 4},
      {"counted from the text", "a" + kEmoji + "b", std::unexpected(AxError::AttributeUnsupported), 4},
      {"no value", "abc", AxValue(std::monostate{}), 3},
      {"whole number as float", "", AxValue(7.0), 7},
      {"fraction", "", AxValue(7.5), std::nullopt},
      {"negative", "abc", AxValue(int64_t{-1}), std::nullopt},
      {"wrong type", "abc", AxValue(std::u16string(u"3")), std::nullopt},
      {"text too long to count", std::string(50'000, 'a'), std::unexpected(AxError::CannotComplete), std::nullopt},
      {"text just short enough", std::string(49'999, 'a'), std::unexpected(AxError::CannotComplete), 49'999},
  };
  for (const auto& c : cases) {
    desktop->focus_new_field(pid);
    desktop->set_field_text(pid, c.text);
    if (c.count_answer) desktop->override_field_attribute(pid, "AXNumberOfCharacters", *c.count_answer);
    auto snapshot = focus();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->character_count(), c.count) << c.name;
  }
}

TEST_F(AxTextTest, TextInRangeGivesTheLongestReadablePrefix) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "0123456789";  // 1,000 units
  desktop->set_field_text(pid, text);
  auto snapshot = focus();
  ASSERT_TRUE(snapshot);

  EXPECT_EQ(snapshot->text_in_range(0, 0), "");
  EXPECT_EQ(desktop->string_for_range_requests(pid), 0u);
  EXPECT_EQ(snapshot->text_in_range(10, 5), "01234");

  desktop->set_readable_limit(pid, 700);
  const size_t before = desktop->string_for_range_requests(pid);
  EXPECT_EQ(snapshot->text_in_range(0, 1000), text.substr(0, 700));
  EXPECT_LE(desktop->string_for_range_requests(pid) - before, 14u);

  EXPECT_EQ(snapshot->text_in_range(699, 2), text.substr(699, 1));
  EXPECT_EQ(snapshot->text_in_range(700, 10), std::nullopt);
}

TEST_F(AxTextTest, TextInRangeKeepsEmojiWhole) {
  desktop->set_field_text(pid, "a" + kEmoji + "b");
  auto snapshot = focus();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->text_in_range(1, 2), kEmoji);
  // Half a pair cannot be written as UTF-8.
  EXPECT_EQ(snapshot->text_in_range(1, 1), "\xEF\xBF\xBD");
}

TEST_F(AxTextTest, SelectionMustBeANonNegativeRange) {
  desktop->set_field_text(pid, "hello world");
  desktop->set_selection(pid, 6, 5);
  EXPECT_EQ(focus()->selected_text_range(), (TextRange{6, 5}));

  struct Case {
    std::string name;
    std::expected<AxValue, AxError> answer;
  };
  const Case cases[] = {
      {"negative location", AxValue(AxRange{-1, 3})},
      {"negative length", AxValue(AxRange{2, -3})},
      {"not a range", AxValue(int64_t{4})},
      {"unreadable", std::unexpected(AxError::CannotComplete)},
  };
  for (const auto& c : cases) {
    desktop->override_field_attribute(pid, "AXSelectedTextRange", c.answer);
    EXPECT_EQ(focus()->selected_text_range(), std::nullopt) << c.name;
  }
}

TEST_F(AxTextTest, StillFocusedOnlyWhileTheSameElementHasFocus) {
  auto snapshot = focus();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->still_focused());

  desktop->focus_new_field(pid);
  EXPECT_FALSE(snapshot->still_focused());

  auto other = focus();
  const int32_t second = desktop->launch_app({.bundle_id = "com.example.chat", .name = "Chat"});
  desktop->set_frontmost(second);
  EXPECT_FALSE(other->still_focused());
  desktop->set_frontmost(pid);
  EXPECT_TRUE(other->still_focused());
}

TEST_F(AxTextTest, PasswordFieldIsNeverRead) {
  desktop->set_field_secure(pid, true);
  EXPECT_EQ(platform->focus_snapshot(), nullptr);
  EXPECT_EQ(desktop->field_content_reads(pid), 0u);
  desktop->set_field_secure(pid, false);
  auto held = platform->focus_snapshot();
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->is_secure());
  // A field held already that turns into a password field says so.
  desktop->set_field_secure(pid, true);
  EXPECT_TRUE(held->is_secure());
  EXPECT_EQ(desktop->field_content_reads(pid), 0u);
}

TEST_F(AxTextTest, NothingWhenThisApplicationOrNothingIsFrontmost) {
  desktop->set_frontmost_is_self();
  EXPECT_EQ(platform->focus_snapshot(), nullptr);
  desktop->set_frontmost(std::nullopt);
  EXPECT_EQ(platform->focus_snapshot(), nullptr);
  // Without a process to wake, nothing is probed.
  EXPECT_TRUE(desktop->ax_app_requests().empty());
}

TEST_F(AxTextTest, HangingApplicationCostsOneTimeoutPerRequest) {
  desktop->set_ax_delay(pid, 5s);
  const auto start = clock->now();
  auto snapshot = ov::platform::testing::run_on_manual_clock(*clock, [&] { return platform->focus_snapshot(); });
  EXPECT_EQ(snapshot, nullptr);
  // The focused-element read times out after 250 ms; the probe of the
  // application that follows times out after another 250 ms.
  EXPECT_EQ(clock->now() - start, 500ms);
}

}  // namespace
}  // namespace ov::platform::macos
