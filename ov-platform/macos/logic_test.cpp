/*
 * Tests `typing_chunks` directly, then `Keystrokes` through a `Platform` from `make_platform` over
 * a `SimDesktop` that shares one `ManualClock` with it. Each fixture test launches an app and
 * makes it frontmost. It then checks three things: the events the desktop recorded (direction,
 * text, key code, flags, marker, time stamp), the resulting field text and how far the clock
 * moved. Calls that pause between events go through `run`. Calls that fail before their first
 * event, or that type a single chunk, are made directly.
 */
#include "ov-platform/macos/logic.h"

#include <gtest/gtest.h>

#include "ov-os/sim/sim_desktop.h"
#include "ov-core/unicode.h"
#include "ov-platform/macos/mod.h"
#include "ov-platform/testing/drive_clock.h"

namespace ov::platform::macos {
namespace {

using namespace std::chrono_literals;
using ov::core::runtime::ManualClock;
using ov::os::KeyDirection;
using ov::os::sim::PostedEvent;
using ov::os::sim::SimDesktop;
using ov::platform::testing::run_on_manual_clock;

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// Converts the UTF-8 case text to UTF-16 and reduces each chunk to its unit count, so the table
// can be written in UTF-8 and compared as sizes.
std::vector<size_t> chunk_sizes(std::string_view text) {
  const auto units = ov::core::unicode::to_utf16(text);
  std::vector<size_t> sizes;
  for (auto chunk : typing_chunks(units)) sizes.push_back(chunk.size());
  return sizes;
}

TEST(TypingChunks, CutsAtTwentyUnitsWithoutSplittingSurrogatePairs) {
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  };
  // The last case is eleven two-unit pairs, 22 units: ten whole pairs fill the first chunk exactly
  // at 20, leaving one pair of 2.
  const Case cases[] = {
      {std::string(41, 'a'), {20, 20, 1}},
      {std::string(20, 'a'), {20}},
      {std::string(40, 'a'), {20, 20}},
      {"", {}},
      // The 20th unit is the first half of a pair: the pair moves to the next chunk.
      {std::string(19, 'a') + kEmoji + "b", {19, 3}},
      // A pair that ends exactly at the limit stays whole in the first chunk.
      {std::string(18, 'a') + kEmoji + "bc", {20, 2}},
      // A pair at the very end of a text shorter than the limit is never cut.
      {std::string(18, 'a') + kEmoji, {20}},
      {kEmoji + kEmoji + kEmoji + kEmoji + kEmoji + kEmoji + kEmoji + kEmoji + kEmoji + kEmoji + kEmoji, {20, 2}},
  };
  // Streaming the input text makes a failing case identifiable in the output.
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_sizes(c.text), c.sizes) << c.text;
  }
}

class KeystrokesTest : public ::testing::Test {
 protected:
  // The desktop and the platform get the same manual clock, so the time stamps on posted events
  // and the pauses inside `Keystrokes` are measured on one timeline.
  void SetUp() override {
    desktop = SimDesktop::create({.clock = clock});
    platform = make_platform(desktop->services(), clock);
    pid = desktop->launch_app({.bundle_id = "com.example.notes", .name = "Notes"});
    desktop->set_frontmost(pid);
  }

  // Used for every call that pauses between events, so the test body passes only the call and gets
  // its result back.
  template <class F>
  auto run(F&& call) {
    return run_on_manual_clock(*clock, std::forward<F>(call));
  }

  // Keeps only key-down events: one per typed chunk or per shortcut press, because key-ups carry
  // no text.
  std::vector<PostedEvent> downs() const {
    std::vector<PostedEvent> out;
    for (const auto& e : desktop->posted_events()) {
      if (e.event.direction == KeyDirection::Down) out.push_back(e);
    }
    return out;
  }

  // Initialised before `SetUp` runs, so it exists when the desktop and platform are built from it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimDesktop> desktop;
  std::shared_ptr<Platform> platform;
  int32_t pid = 0;
};

// 41 letters give chunks of 20, 20 and 1, each a down/up pair, so there are six events. The downs
// are stamped at 0, 16 and 32 ms, and each up shares its down's time.
TEST_F(KeystrokesTest, TypesLongTextInChunksSixteenMillisecondsApart) {
  const std::string text = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO";  // 41 letters
  // Selection start 1 with length 0 puts the caret between the brackets, so the typed text must
  // land inside them.
  desktop->set_field_text(pid, "<>");
  desktop->set_selection(pid, 1, 0);
  const auto start = clock->now();

  ASSERT_TRUE(run([&] { return platform->type_text(text); }));

  const auto events = desktop->posted_events();
  ASSERT_EQ(events.size(), 6u);
  const std::vector<std::u16string> chunks = {u"abcdefghijklmnopqrst", u"uvwxyzABCDEFGHIJKLMN", u"O"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& down = events[2 * i];
    const auto& up = events[2 * i + 1];
    EXPECT_EQ(down.event.direction, KeyDirection::Down);
    EXPECT_EQ(up.event.direction, KeyDirection::Up);
    EXPECT_EQ(down.event.unicode, chunks[i]);
    // The key-up of a typed chunk carries no text; only the key-down inserts it.
    EXPECT_TRUE(up.event.unicode.empty());
    EXPECT_EQ(down.at - start, i * 16ms);
    EXPECT_EQ(up.at, down.at);
  }
  // Typed text travels only in the unicode payload: every event has key code 0 and no modifier
  // flags, and each carries the marker.
  for (const auto& e : events) {
    EXPECT_EQ(e.event.user_data, ov::os::kSyntheticEventMarker);
    EXPECT_EQ(e.event.flags, 0u);
    EXPECT_EQ(e.event.key_code, 0);
  }
  EXPECT_EQ(desktop->field_text(pid), "<" + text + ">");
  EXPECT_EQ(clock->now() - start, 32ms);  // no pause after the last chunk
}

// 19 letters then a pair: the pair cannot fit in 20 units, so the second chunk begins with the
// pair and ends with "b".
TEST_F(KeystrokesTest, KeepsSurrogatePairsWholeAcrossChunks) {
  const std::string text = std::string(19, 'a') + kEmoji + "b";
  ASSERT_TRUE(run([&] { return platform->type_text(text); }));
  const auto sent = downs();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event.unicode.size(), 19u);
  EXPECT_EQ(sent[1].event.unicode, ov::core::unicode::to_utf16(kEmoji + "b"));
  EXPECT_EQ(desktop->field_text(pid), text);
}

// Each operation is refused with the same error kind. Its message embeds the action name, and
// nothing reaches the desktop.
TEST_F(KeystrokesTest, WithoutAccessibilityNothingIsPosted) {
  desktop->set_accessibility_trusted(false);
  struct Case {
    std::string action;
    std::function<std::expected<void, PlatformError>()> call;
  };
  const Case cases[] = {
      {"type text", [&] { return platform->type_text("hello"); }},
      {"paste", [&] { return platform->paste(InsertMode::Paste); }},
      {"cut", [&] { return platform->cut(); }},
      {"copy selected text", [&] { return platform->copy_selection(); }},
  };
  for (const auto& c : cases) {
    const auto result = c.call();
    ASSERT_FALSE(result) << c.action;
    EXPECT_EQ(result.error().kind(), PlatformError::Kind::AccessibilityRequired);
    EXPECT_EQ(result.error().message(), "macOS Accessibility permission required to " + c.action +
                                            ". Open System Settings -> Privacy & Security -> Accessibility -> "
                                            "enable Orvane.");
  }
  EXPECT_TRUE(desktop->posted_events().empty());
  // An empty text needs no permission.
  EXPECT_TRUE(platform->type_text(""));
  EXPECT_TRUE(desktop->posted_events().empty());
}

// Thirty letters make chunks of 20 and 10. Three creations succeed (chunk one's down and up, chunk
// two's down), and the fourth fails. The field then holds only the first 20, because the second
// chunk's down never inserts its text.
TEST_F(KeystrokesTest, EventCreationFailuresStopWithTheirTexts) {
  // Typing: the first chunk goes out, the second chunk's key-up cannot be made.
  desktop->fail_key_event_creation_after(3);
  auto typed = run([&] { return platform->type_text(std::string(30, 'a')); });
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), PlatformError::failed("[macOS] Failed to create unicode keyup event"));
  EXPECT_EQ(desktop->field_text(pid), std::string(20, 'a'));

  // With zero creations allowed, the very first key-down fails; a one-chunk call needs no clock
  // driving.
  desktop->fail_key_event_creation_after(0);
  desktop->clear_posted_events();
  typed = platform->type_text("a");
  EXPECT_EQ(typed.error(), PlatformError::failed("[macOS] Failed to create unicode keydown event"));

  // A shortcut whose key-down cannot be made posts no key-up either.
  auto pasted = platform->paste(InsertMode::Paste);
  EXPECT_EQ(pasted.error(), PlatformError::failed("[macOS] Failed to create keyboard event"));
  // `nullopt` lifts the creation limit; the event-source failure is then the only cause, and it
  // has its own text.
  desktop->fail_key_event_creation_after(std::nullopt);
  desktop->fail_event_source_creation(true);
  pasted = platform->paste(InsertMode::Paste);
  EXPECT_EQ(pasted.error(), PlatformError::failed("[macOS] Failed to create private keyboard event source"));
  // The three calls made since the clear all failed before posting anything.
  EXPECT_TRUE(desktop->posted_events().empty());
}

// For each input source the expected key code and modifier flags are listed. `PlainPaste` carries
// a different flag set than `Paste`, while `ShiftInsert` posts exactly what `Paste` does.
TEST_F(KeystrokesTest, PasteUsesTheKeyOfVInTheSelectedLayout) {
  struct Case {
    std::string_view source;
    InsertMode kind;
    uint16_t key;
    uint64_t flags;
  };
  const Case cases[] = {
      {ov::os::sim::kSourceUS, InsertMode::Paste, 9, 0x100000},
      {ov::os::sim::kSourceUS, InsertMode::PlainPaste, 9, 0x1A0000},
      {ov::os::sim::kSourceUS, InsertMode::ShiftInsert, 9, 0x100000},
      {ov::os::sim::kSourceDvorak, InsertMode::Paste, 47, 0x100000},
      {ov::os::sim::kSourceGerman, InsertMode::Paste, 9, 0x100000},
      // No layout data: the ANSI key, which the hardware layout turns into v.
      {ov::os::sim::kSourceJapaneseIme, InsertMode::Paste, 9, 0x100000},
      // A layout without a Latin v: the ANSI key, which gives V while Command is held.
      {ov::os::sim::kSourceRussian, InsertMode::Paste, 9, 0x100000},
  };
  // Set once; each case empties the field first, so "hello" appearing proves that case's paste
  // reached the app.
  desktop->set_pasteboard_text("hello");
  for (const auto& c : cases) {
    desktop->select_input_source(c.source);
    desktop->set_field_text(pid, "");
    desktop->clear_posted_events();
    const auto start = clock->now();
    ASSERT_TRUE(run([&] { return platform->paste(c.kind); })) << c.source;
    const auto events = desktop->posted_events();
    ASSERT_EQ(events.size(), 2u) << c.source;
    for (const auto& e : events) {
      EXPECT_EQ(e.event.key_code, c.key) << c.source;
      EXPECT_EQ(e.event.flags, c.flags) << c.source;
      EXPECT_EQ(e.event.user_data, ov::os::kSyntheticEventMarker);
      // Shortcut events, unlike typed text, come from the private event source and carry the ANSI
      // keyboard type.
      EXPECT_TRUE(e.event.from_private_source);
      EXPECT_EQ(e.event.keyboard_type, ov::os::sim::kAnsiKeyboardType);
    }
    // Down and up are 8 ms apart, and the call returns right after the up, so the whole paste
    // takes 8 ms.
    EXPECT_EQ(events[1].at - events[0].at, 8ms);
    EXPECT_EQ(clock->now() - start, 8ms);
    EXPECT_EQ(desktop->field_text(pid), "hello") << c.source;
  }
}

TEST_F(KeystrokesTest, CutAndCopyMoveTheSelectionThroughThePasteboard) {
  desktop->select_input_source(ov::os::sim::kSourceDvorak);
  desktop->set_field_text(pid, "one two three");
  // Start 4, length 3 selects "two"; cutting it leaves both surrounding spaces.
  desktop->set_selection(pid, 4, 3);
  ASSERT_TRUE(run([&] { return platform->cut(); }));
  EXPECT_EQ(desktop->posted_events().front().event.key_code, 11);
  EXPECT_EQ(platform->read_pasteboard_text(), "two");
  EXPECT_EQ(desktop->field_text(pid), "one  three");

  // The application fills the pasteboard 20 ms after the shortcut; copying
  // waits long enough for that.
  desktop->set_copy_delay(pid, 20ms);
  // Start 5, length 5 on "one  three" selects "three".
  desktop->set_selection(pid, 5, 5);
  desktop->clear_posted_events();
  const auto start = clock->now();
  ASSERT_TRUE(run([&] { return platform->copy_selection(); }));
  EXPECT_EQ(desktop->posted_events().front().event.key_code, 34);
  // 33 ms is the 8 ms key gap plus the 25 ms settle time, long enough for the 20 ms copy delay to
  // fill the pasteboard before the call returns.
  EXPECT_EQ(clock->now() - start, 33ms);
  EXPECT_EQ(platform->read_pasteboard_text(), "three");
  EXPECT_EQ(desktop->field_text(pid), "one  three");
}

// `layout_translations` counts the desktop's layout lookups. The first paste scans the layout, the
// cut reuses the cached keys, and only a change of input source makes the next paste scan again.
TEST_F(KeystrokesTest, LayoutIsScannedOncePerInputSourceChange) {
  desktop->set_pasteboard_text("x");
  ASSERT_TRUE(run([&] { return platform->paste(InsertMode::Paste); }));
  const size_t first_scan = desktop->layout_translations();
  EXPECT_GT(first_scan, 0u);
  ASSERT_TRUE(run([&] { return platform->cut(); }));
  EXPECT_EQ(desktop->layout_translations(), first_scan);

  desktop->select_input_source(ov::os::sim::kSourceDvorak);
  desktop->clear_posted_events();
  ASSERT_TRUE(run([&] { return platform->paste(InsertMode::Paste); }));
  EXPECT_GT(desktop->layout_translations(), first_scan);
  EXPECT_EQ(desktop->posted_events().front().event.key_code, 47);
}

// Subscribers run in subscription order. The third resets its own subscription while being called,
// and moving `second` into a scoped local destroys it at the closing brace, so the next change
// reaches only `first`.
TEST_F(KeystrokesTest, InputSourceSubscribersRunInOrderUntilDropped) {
  std::vector<std::string> calls;
  auto first = platform->on_keyboard_layout_change([&] { calls.push_back("first"); });
  auto second = platform->on_keyboard_layout_change([&] { calls.push_back("second"); });
  std::optional<LayoutSubscription> third;
  // A subscriber that drops its own subscription while it runs.
  third.emplace(platform->on_keyboard_layout_change([&] {
    calls.push_back("third");
    third.reset();
  }));

  desktop->select_input_source(ov::os::sim::kSourceFrench);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));

  calls.clear();
  { auto dropped = std::move(second); }
  desktop->select_input_source(ov::os::sim::kSourceUS);
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
}

}  // namespace
}  // namespace ov::platform::macos
