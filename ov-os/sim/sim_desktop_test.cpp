/*
 * Tests that drive one SimDesktop through its control API and its service interfaces, then read
 * back the results. The fixture launches a Notes application and makes it frontmost, and the
 * default SimApp gives it a focused text field. The desktop shares a ManualClock with the test, so
 * scripted edits and delayed copies run only when a test advances that clock. Each test therefore
 * chooses exactly when deferred work takes effect. The final test covers the UTF-16 conversion
 * helpers used for field text.
 */
#include "ov-os/sim/sim_desktop.h"

#include <gtest/gtest.h>

#include "ov-core/unicode.h"

namespace ov::os::sim {
namespace {

using namespace std::chrono_literals;

class SimDesktopTest : public ::testing::Test {
 protected:
  // Members are initialized before SetUp runs, so the desktop already exists here and every test
  // begins typing into Notes.
  void SetUp() override {
    pid = desktop->launch_app({.bundle_id = "com.example.notes", .name = "Notes"});
    desktop->set_frontmost(pid);
  }

  // Posts a key-down and then a key-up with the same flags, passing no event source. The Unicode
  // string goes only on the down event. When it is empty, the typed text comes from the selected
  // layout. An ASSERT failure here ends only this helper, not the calling test.
  void press(uint16_t key, uint64_t flags = 0, std::u16string unicode = {}) {
    auto down = desktop->create_key_event(nullptr, key, KeyDirection::Down);
    auto up = desktop->create_key_event(nullptr, key, KeyDirection::Up);
    ASSERT_TRUE(down && up);
    down->flags = up->flags = flags;
    down->unicode = std::move(unicode);
    desktop->post(*down);
    desktop->post(*up);
  }

  // Time moves only through advance(), which runs every job due by the new instant.
  std::shared_ptr<ov::core::runtime::ManualClock> clock = std::make_shared<ov::core::runtime::ManualClock>();
  std::shared_ptr<SimDesktop> desktop = SimDesktop::create({.clock = clock});
  int32_t pid = 0;
};

// Steps are timed from the script's start. At 1999ms nothing has run; at 2000ms "wrold" becomes
// "world" and the caret lands at 6+5=11. Advancing to 4000ms runs both later steps: the empty
// replace inserts "!" at the moved caret 5, and "missing" matches nothing. No jobs are left
// afterwards.
TEST_F(SimDesktopTest, ScriptedUserEditsTheFieldAtTheirTimes) {
  desktop->set_field_text(pid, "Hello wrold");
  desktop->script_field_edits(
      pid, {FieldEdit{2s, "wrold", "world"}, FieldEdit{3s, "", "!"}, FieldEdit{4s, "missing", "never"}});
  clock->advance(1999ms);
  EXPECT_EQ(desktop->field_text(pid), "Hello wrold");
  clock->advance(1ms);
  EXPECT_EQ(desktop->field_text(pid), "Hello world");
  // The caret ends after the replacement, where the next typing goes.
  EXPECT_EQ(desktop->selection(pid), (AxRange{11, 0}));
  desktop->set_selection(pid, 5, 0);
  clock->advance(2s);
  EXPECT_EQ(desktop->field_text(pid), "Hello! world");
  EXPECT_EQ(clock->pending_jobs(), 0u);
}

// The bundle's keychain is the same object as desktop->keychain(), so locking it through control
// makes the service's lookup fail.
TEST_F(SimDesktopTest, ServicesBundleHandsOutTheDesktopsKeychain) {
  auto services = desktop->services();
  ASSERT_TRUE(services.keychain);
  ASSERT_TRUE(services.keychain->set_generic_password("Orvane", "acct", "secret").has_value());
  EXPECT_EQ(desktop->keychain().password("Orvane", "acct"), "secret");
  desktop->keychain().set_locked(true);
  EXPECT_FALSE(services.keychain->find_generic_password("Orvane", "acct").has_value());
}

// The selection 6..11 is replaced, leaving the caret at 11. Dvorak puts "v" on key 47, so it is
// appended at that caret.
TEST_F(SimDesktopTest, KeyEventsTypeIntoTheFocusedFieldAtTheSelection) {
  desktop->set_field_text(pid, "hello world");
  desktop->set_selection(pid, 6, 5);
  press(0, 0, u"there");
  EXPECT_EQ(desktop->field_text(pid), "hello there");
  EXPECT_EQ(desktop->selection(pid), (AxRange{11, 0}));
  // Without a Unicode string the key types what the layout puts on it.
  desktop->select_input_source(kSourceDvorak);
  press(47);
  EXPECT_EQ(desktop->field_text(pid), "hello therev");
}

// Four events are recorded. The first two are undelivered because trust is off. The last two are
// delivered, but this application is frontmost, so Notes' field stays empty.
TEST_F(SimDesktopTest, EventsReachNoFieldWithoutTrustOrWhenThisAppIsInFront) {
  desktop->set_accessibility_trusted(false);
  press(0, 0, u"lost");
  desktop->set_accessibility_trusted(true);
  desktop->set_frontmost_is_self();
  press(0, 0, u"mine");
  EXPECT_EQ(desktop->field_text(pid), "");
  const auto events = desktop->posted_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].delivered);
  EXPECT_TRUE(events[2].delivered);
}

// On Dvorak, key 9 is not V, so nothing is pasted. Key 11 is "x": with the caret at 4 and nothing
// selected, the cut leaves "clip" on the pasteboard. Selecting 0..2 then cuts "cl".
TEST_F(SimDesktopTest, ShortcutsFollowTheLetterOfTheLayout) {
  desktop->set_pasteboard_text("clip");
  desktop->select_input_source(kSourceDvorak);
  press(9, kFlagCommand);  // Command+K on this layout
  EXPECT_EQ(desktop->field_text(pid), "");
  press(47, kFlagCommand);  // Command+V
  EXPECT_EQ(desktop->field_text(pid), "clip");

  // Cutting nothing leaves the pasteboard alone.
  press(11, kFlagCommand);
  EXPECT_EQ(desktop->read_string(), "clip");
  desktop->set_selection(pid, 0, 2);
  press(11, kFlagCommand);
  EXPECT_EQ(desktop->read_string(), "cl");
  EXPECT_EQ(desktop->field_text(pid), "ip");
}

// The Command layout maps key 9 back to the US V, so the paste appends after the character typed
// without Command.
TEST_F(SimDesktopTest, NonLatinLayoutKeepsShortcutsOnTheirUsKeys) {
  desktop->set_pasteboard_text("clip");
  desktop->select_input_source(kSourceRussian);
  press(9);  // types the layout's own letter
  EXPECT_EQ(desktop->field_text(pid), "\u043c");
  press(9, kFlagCommand);  // but with Command the key is V
  EXPECT_EQ(desktop->field_text(pid),
            "\u043c"
            "clip");
}

// Key 8 with Command copies on US. The copied text reaches the pasteboard only once the clock
// passes the 30ms copy delay.
TEST_F(SimDesktopTest, SlowCopyFillsThePasteboardLater) {
  desktop->set_field_text(pid, "copy me");
  desktop->set_selection(pid, 0, 4);
  desktop->set_copy_delay(pid, 30ms);
  desktop->set_pasteboard_text("old");
  press(8, kFlagCommand);
  EXPECT_EQ(desktop->read_string(), "old");
  clock->advance(30ms);
  EXPECT_EQ(desktop->read_string(), "copy");
}

// Control writes, application copies and clear_contents raise the count. Reads, pastes (key 9 is V
// on US) and refused writes do not.
TEST_F(SimDesktopTest, ThePasteboardCountsItsChangesWhoeverMakesThem) {
  const int64_t start = desktop->change_count();
  desktop->set_pasteboard_text("clip");
  const int64_t after_user = desktop->change_count();
  EXPECT_GT(after_user, start);

  // Reading and pasting change nothing.
  (void)desktop->items();
  (void)desktop->read_string();
  press(9, kFlagCommand);
  EXPECT_EQ(desktop->field_text(pid), "clip");
  EXPECT_EQ(desktop->change_count(), after_user);

  // A refused write changes nothing either; an application's copy does.
  desktop->set_pasteboard_writes_refused(true);
  EXPECT_FALSE(desktop->write_string("refused"));
  EXPECT_EQ(desktop->change_count(), after_user);
  desktop->set_pasteboard_writes_refused(false);
  desktop->set_selection(pid, 0, 2);
  press(8, kFlagCommand);
  const int64_t after_copy = desktop->change_count();
  EXPECT_GT(after_copy, after_user);
  desktop->clear_contents();
  EXPECT_GT(desktop->change_count(), after_copy);
}

// Observers run even when the selected source is selected again, giving two calls. With
// notifications unavailable, registration is refused.
TEST_F(SimDesktopTest, InputSourceObserversHearEveryChange) {
  int changes = 0;
  ASSERT_TRUE(desktop->add_change_observer([&] { ++changes; }));
  desktop->select_input_source(kSourceFrench);
  desktop->select_input_source(kSourceFrench);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(desktop->current_languages(), std::vector<std::string>{"fr"});
  desktop->set_input_source_notifications_available(false);
  EXPECT_FALSE(desktop->add_change_observer([] {}));
}

// Accepted strings have a scheme that starts with a letter and contain no spaces. Refusal rejects
// even a valid URL.
TEST_F(SimDesktopTest, OnlyUrlsOpen) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.com/a?b=c", true},
      {"mailto:someone@example.com", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", true},
      {"no scheme", false},
      {"://missing", false},
      {"1http://digit-first", false},
      {"https://exa mple.com", false},
      {"", false},
  };
  for (const auto& [url, opens] : cases) EXPECT_EQ(desktop->open_url(url), opens) << url;
  desktop->set_url_opening_refused(true);
  EXPECT_FALSE(desktop->open_url("https://example.com"));
}

// application(pid) reaches Notes' field even while Other is in front. The system-wide element
// gives Other's field instead. Unreadable access turns the request into CannotComplete.
TEST_F(SimDesktopTest, ApplicationElementsNameTheirFocusedField) {
  desktop->set_field_text(pid, "draft");
  const int32_t other = desktop->launch_app({.name = "Other"});
  desktop->set_frontmost(other);
  auto focused = desktop->application(pid)->attribute("AXFocusedUIElement");
  ASSERT_TRUE(focused);
  auto element = std::get<std::shared_ptr<AxElement>>(*focused);
  EXPECT_EQ(element->attribute("AXValue"), AxValue(std::u16string(u"draft")));
  // The system-wide element follows the frontmost application instead.
  auto front = desktop->system_wide()->attribute("AXFocusedUIElement");
  ASSERT_TRUE(front);
  EXPECT_FALSE(std::get<std::shared_ptr<AxElement>>(*front)->same_element(*element));

  desktop->set_focus_access(pid, FocusAccess::Unreadable);
  const auto hidden = desktop->application(pid)->attribute("AXFocusedUIElement");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), AxError::CannotComplete);
}

// A valid pair round-trips. A lone high surrogate and an invalid byte each become the replacement
// character U+FFFD.
TEST(Utf16, ConvertsBothWaysAndReplacesBrokenText) {
  EXPECT_EQ(ov::core::unicode::to_utf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(ov::core::unicode::from_utf16(u"a\U0001F600"), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(ov::core::unicode::from_utf16(std::u16string{0xD83D, u'a'}),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(ov::core::unicode::to_utf16("\xFF"), u"\uFFFD");
}

}  // namespace
}  // namespace ov::os::sim
