/*
 * Tests read_selection against a scripted platform driven by a manual clock. The fake keeps a
 * clipboard string, hands each copy the next scripted selection, can fail copy or restore on
 * demand, and records the clock time of every copy and read. The tests check attempt counts, pause
 * lengths and that the clipboard is restored each time.
 */
#include "app/recording/selection.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/testing/scripted_platform.h"
#include "ov-core/testing/log_capture.h"
#include "ov-platform/testing/drive_clock.h"

namespace orvane::recording {
namespace {

using ov::core::runtime::ManualClock;
using ov::platform::PlatformError;
using ov::platform::ServiceError;

// The clipboard as a selection read sees it: what the copy shortcut puts on
// it, with the clock time of every step.
class SelectionPlatform : public orvane::testing::ScriptedPlatform {
 public:
  // start is taken at construction, so recorded times count from zero.
  explicit SelectionPlatform(ManualClock& clock) : clock_(clock) {}
  std::vector<std::string> copied_selection;  // what each copy finds selected
  std::expected<void, PlatformError> copy_error;
  bool restore_fails = false;

  std::expected<void, PlatformError> copy_selection() override {
    std::lock_guard lock(mutex);
    copy_times.push_back(elapsed());
    // copy_error holds success by default; once an error is set, every copy fails and leaves the
    // cleared clipboard as it was.
    if (!copy_error) return copy_error;
    // Past the end of the script, a copy finds nothing selected.
    board = copy_selection_count < copied_selection.size() ? copied_selection[copy_selection_count] : "";
    ++copy_selection_count;
    return {};
  }
  std::expected<void, ServiceError> write_pasteboard_text(std::string_view text) override {
    std::lock_guard lock(mutex);
    board = text;
    return {};
  }
  std::string read_pasteboard_text() override {
    std::lock_guard lock(mutex);
    read_times.push_back(elapsed());
    return board;
  }
  std::expected<void, ServiceError> restore_pasteboard(const ov::platform::PasteboardSnapshot&) override {
    std::lock_guard lock(mutex);
    ++restores;
    if (restore_fails) return std::unexpected(ServiceError{"no pasteboard"});
    // A successful restore puts back the marker text, which shows the user's clipboard came back.
    board = "user's clipboard";
    return {};
  }
  int64_t elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
  }

  std::mutex mutex;
  ManualClock& clock_;
  ov::core::runtime::Instant start = clock_.now();
  std::string board = "user's clipboard";
  size_t copy_selection_count = 0;
  std::vector<int64_t> copy_times;
  std::vector<int64_t> read_times;
  int restores = 0;
};

TEST(ReadSelection, AnEmptySelectionIsTriedThreeTimesWithGrowingPauses) {
  ManualClock clock;
  SelectionPlatform platform(clock);
  const auto result =
      ov::platform::testing::run_on_manual_clock(clock, [&] { return read_selection(platform, clock); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (SelectionError{"E-SEL-01", "empty", 3}));
  // 25 ms before each copy, 90/180/270 ms before each read, 500 ms between attempts.
  EXPECT_EQ(platform.copy_times, (std::vector<int64_t>{25, 640, 1345}));
  EXPECT_EQ(platform.read_times, (std::vector<int64_t>{115, 820, 1615}));
  EXPECT_EQ(platform.restores, 3);
  EXPECT_EQ(platform.board, "user's clipboard");
}

TEST(ReadSelection, TheSecondAttemptFindsTheTextAndAFailedRestoreOnlyWarns) {
  ManualClock clock;
  SelectionPlatform platform(clock);
  // The first copy finds nothing and the second finds the words. Each of the two restores fails,
  // so there are two warnings but still a result.
  platform.copied_selection = {"", "selected words"};
  platform.restore_fails = true;
  ov::core::testing::LogCapture logs;
  const auto result =
      ov::platform::testing::run_on_manual_clock(clock, [&] { return read_selection(platform, clock); });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "selected words");
  EXPECT_EQ(platform.copy_times.size(), 2u);
  EXPECT_EQ(logs.count_containing("Couldn't restore the clipboard after reading the selection [E-SEL-04]"), 2u);
}

TEST(ReadSelection, MissingPermissionEndsAtOnceOtherCopyFailuresAfterThreeAttempts) {
  struct Case {
    PlatformError error;
    SelectionError outcome;
    std::vector<int64_t> copy_times;
  };
  // A missing permission stops after one copy at 25. Other errors skip the read wait, so copies
  // fall at 25, 25+500+25=550 and 550+525=1075.
  const Case cases[] = {
      {PlatformError::accessibility_required("grant it"), {"E-SEL-02", "no-permission", 1}, {25}},
      {PlatformError::failed("no event source"), {"E-SEL-03", "copy-failed", 3}, {25, 550, 1075}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.kind);
    ManualClock clock;
    SelectionPlatform platform(clock);
    platform.copy_error = std::unexpected(c.error);
    const auto result =
        ov::platform::testing::run_on_manual_clock(clock, [&] { return read_selection(platform, clock); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.outcome);
    EXPECT_EQ(platform.copy_times, c.copy_times);
    // Each attempt restores once, whether or not its copy failed.
    EXPECT_EQ(platform.restores, static_cast<int>(c.copy_times.size())) << "the clipboard is put back even so";
  }
}

}  // namespace
}  // namespace orvane::recording
