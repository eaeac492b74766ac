/*
 * Runs the borrowed-clipboard sequence end to end on a simulated desktop under the Dvorak layout.
 * It snapshots the user's pasteboard, writes the text, pastes and restores. It then checks that
 * the text landed at the caret and that the pasteboard items match the user's again.
 */
#include "ov-platform/macos/mod.h"

#include <gtest/gtest.h>

#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/testing/drive_clock.h"

namespace ov::platform::macos {
namespace {

using ov::os::sim::SimDesktop;

// The borrowed-clipboard paste as the inserter runs it: the dictated text
// lands in the field and the user's own clipboard comes back unchanged.
TEST(MacPlatform, PasteThroughTheClipboardLeavesTheUsersClipboardAsItWas) {
  auto clock = std::make_shared<ov::core::runtime::ManualClock>();
  auto desktop = SimDesktop::create({.clock = clock});
  auto platform = make_platform(desktop->services(), clock);
  const int32_t pid = desktop->launch_app({.bundle_id = "com.example.editor", .name = "Editor"});
  desktop->set_frontmost(pid);
  desktop->set_field_text(pid, "Dear ,");
  // Caret at 5 sits just before the comma, so the pasted name fills the gap.
  desktop->set_selection(pid, 5, 0);
  desktop->select_input_source(ov::os::sim::kSourceDvorak);
  // A non-text item, one PNG entry with three bytes, so restoring must bring back more than text.
  const std::vector<ov::os::PasteboardItem> users = {{{{"public.png", {1, 2, 3}}}}};
  desktop->set_pasteboard_items(users);

  const auto snapshot = platform->snapshot_pasteboard();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(platform->write_pasteboard_text("Anna"));
  ASSERT_TRUE(ov::platform::testing::run_on_manual_clock(*clock, [&] { return platform->paste(InsertMode::Paste); }));
  ASSERT_TRUE(platform->restore_pasteboard(*snapshot));

  EXPECT_EQ(desktop->field_text(pid), "Dear Anna,");
  EXPECT_EQ(desktop->pasteboard_items(), users);
}

}  // namespace
}  // namespace ov::platform::macos
