/*
 * Tests the pasteboard functions through a Platform built on a simulated desktop. The cases cover
 * snapshot key order, round trips, no-op restores of empty snapshots, regrouping by index part,
 * refusals before and after the clear, and plain text.
 */
#include "ov-platform/macos/pasteboard.h"

#include <gtest/gtest.h>

#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"

namespace ov::platform::macos {
namespace {

using ov::os::Bytes;
using ov::os::PasteboardItem;
using ov::os::sim::SimDesktop;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class PasteboardTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimDesktop> desktop = SimDesktop::create();
  std::shared_ptr<Platform> platform = make_platform(desktop->services());

  // Two items: text with an HTML alternative, then a PNG whose bytes include a zero, so the round
  // trip must keep binary data.
  const std::vector<PasteboardItem> text_and_image = {
      {{{"public.utf8-plain-text", bytes("caption")}, {"public.html", bytes("<b>caption</b>")}}},
      {{{"public.png", Bytes{0x89, 'P', 'N', 'G', 0, 1, 2}}}},
  };
};

TEST_F(PasteboardTest, SnapshotAndRestoreRoundTripItemsInOrder) {
  desktop->set_pasteboard_items(text_and_image);
  const auto snapshot = platform->snapshot_pasteboard();
  ASSERT_TRUE(snapshot);
  std::vector<std::string> keys;
  for (const auto& e : snapshot->entries) keys.push_back(e.key);
  // Items are numbered from 0, and types keep their order within an item.
  EXPECT_EQ(keys, (std::vector<std::string>{"0 public.utf8-plain-text", "0 public.html", "1 public.png"}));

  // Overwriting the pasteboard between snapshot and restore proves that restore brings back the
  // original items.
  ASSERT_TRUE(platform->write_pasteboard_text("dictated"));
  EXPECT_EQ(platform->read_pasteboard_text(), "dictated");
  ASSERT_TRUE(platform->restore_pasteboard(*snapshot));
  EXPECT_EQ(desktop->pasteboard_items(), text_and_image);
}

TEST_F(PasteboardTest, EmptySnapshotsRestoreAsNoOp) {
  desktop->set_pasteboard_text("current");
  // A snapshot without entries and one whose entries all have empty bytes both count as empty.
  const PasteboardSnapshot empties[] = {
      {},
      {{{"0 public.utf8-plain-text", {}}, {"1 public.png", {}}}},
  };
  for (const auto& snapshot : empties) {
    ASSERT_TRUE(platform->restore_pasteboard(snapshot));
    EXPECT_EQ(platform->read_pasteboard_text(), "current");
  }
  desktop->set_pasteboard_items({});
  // An empty pasteboard snapshots to a snapshot with no entries.
  EXPECT_EQ(platform->snapshot_pasteboard(), PasteboardSnapshot{});
}

TEST_F(PasteboardTest, RestoreGroupsAdjacentEntriesOfOneItem) {
  // Keys without a space belong to an item with an empty index part and are
  // used whole as the type.
  const PasteboardSnapshot snapshot{{
      {"public.utf8-plain-text", bytes("a")},
      {"public.rtf", bytes("b")},
      {"7 public.png", bytes("c")},
      {"7 public.tiff", bytes("d")},
  }};
  // The empty index part groups the first two entries and "7" starts a second item; restored items
  // are plain positions, so the index 7 itself is not kept.
  ASSERT_TRUE(platform->restore_pasteboard(snapshot));
  EXPECT_EQ(desktop->pasteboard_items(), (std::vector<PasteboardItem>{
                                             {{{"public.utf8-plain-text", bytes("a")}, {"public.rtf", bytes("b")}}},
                                             {{{"public.png", bytes("c")}, {"public.tiff", bytes("d")}}},
                                         }));
}

TEST_F(PasteboardTest, RefusalsReportTheirTexts) {
  desktop->set_pasteboard_items(text_and_image);
  const auto snapshot = *platform->snapshot_pasteboard();

  // A refused type stops the restore before anything is cleared.
  desktop->set_pasteboard_text("current");
  // The PNG is in the second item, so the text item is already built when the refusal stops the
  // restore.
  desktop->refuse_pasteboard_type("public.png", true);
  auto restored = platform->restore_pasteboard(snapshot);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text, "could not restore public.png to the pasteboard");
  EXPECT_EQ(platform->read_pasteboard_text(), "current");
  desktop->refuse_pasteboard_type("public.png", false);

  // A refused write leaves the pasteboard empty.
  desktop->set_pasteboard_writes_refused(true);
  restored = platform->restore_pasteboard(snapshot);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text, "could not restore the pasteboard");
  EXPECT_TRUE(desktop->pasteboard_items().empty());

  desktop->set_pasteboard_text("current");
  // write_pasteboard_text also clears first, so its refused write leaves the pasteboard empty too.
  const auto written = platform->write_pasteboard_text("new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "could not write the pasteboard");
  EXPECT_EQ(into_platform_error(written.error()), PlatformError::failed("could not write the pasteboard"));
  EXPECT_TRUE(desktop->pasteboard_items().empty());
}

TEST_F(PasteboardTest, PlainTextReadsEmptyWhenThereIsNone) {
  desktop->set_pasteboard_items({text_and_image[1]});
  EXPECT_EQ(platform->read_pasteboard_text(), "");
  // Multibyte UTF-8 text round-trips unchanged.
  ASSERT_TRUE(platform->write_pasteboard_text("Grüße 😀"));
  EXPECT_EQ(platform->read_pasteboard_text(), "Grüße 😀");
}

}  // namespace
}  // namespace ov::platform::macos
