/*
 * Checks the tray menu against exact expected framework items, so any change in labels, order, ids
 * or enabled state shows up as a failing comparison. The helpers build MenuItems the way
 * tray_menu_items does, and menu_of runs the same build-then-convert path that the tray uses.
 * Further tests cover id round trips, the retry limits and the decoded icon assets.
 */
#include "app/ui/tray.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using ov::core::config::TonePreset;
using ov::webview::MenuItem;
using K = MenuItem::Kind;

MenuItem item(std::string id, std::string text) {
  return MenuItem{.kind = K::Item, .id = std::move(id), .text = std::move(text)};
}
MenuItem check(std::string id, std::string text, bool checked, bool enabled = true) {
  return MenuItem{
      .kind = K::Check, .id = std::move(id), .text = std::move(text), .enabled = enabled, .checked = checked};
}
MenuItem sep() { return MenuItem{.kind = K::Separator}; }
MenuItem sub(std::string text, std::vector<MenuItem> items) {
  return MenuItem{.kind = K::Submenu, .text = std::move(text), .items = std::move(items)};
}

// The same two steps the tray takes, with no App needed.
std::vector<MenuItem> menu_of(const TrayState& state) { return tray_menu_items(build_tray_menu(state)); }

TEST(TrayMenu, MatchesTheDocumentedMenuItemForItem) {
  // The keyboard code "de" is shown by its language name; with no microphones the default entry is
  // disabled at position 0 of its submenu, hence "disabled:0".
  TrayState state{.current_language = "fr",
                  .favorite_codes = {"en", "fr"},
                  .keyboard_language_code = "de",
                  .current_tone = TonePreset::Casual};
  const std::vector<MenuItem> expected = {
      item("show", "Show window"),
      sep(),
      sub("Language", {check("lang:keyboard", "Follow my keyboard language (German)", false), sep(),
                       check("lang:auto", "Automatic", false), check("lang:en", "English", false),
                       check("lang:fr", "French", true), sep(), item("lang-manage", "Manage languages\xE2\x80\xA6")}),
      sub("Tone", {check("tone:formal", "Normal", false), check("tone:casual", "Casual", true),
                   check("tone:veryCasual", "Very Casual", false)}),
      sub("Microphone", {check("disabled:0", "Default System Microphone", true, false)}),
      sep(),
      item("settings", "Settings"),
      sep(),
      item("quit", "Quit"),
  };
  EXPECT_EQ(menu_of(state), expected);

  state.retry_available = true;
  auto with_retry = menu_of(state);
  // Retry adds three entries, a separator and the two recording items, inserted after Show, so
  // only the first five entries need checking.
  ASSERT_EQ(with_retry.size(), expected.size() + 3);
  EXPECT_EQ(std::vector<MenuItem>(with_retry.begin(), with_retry.begin() + 5),
            (std::vector<MenuItem>{item("show", "Show window"), sep(), item("retry", "Retry last recording"),
                                   item("dismiss", "Dismiss last recording"), sep()}));
}

TEST(TrayMenu, TheLanguageSubmenuFollowsTheFavourites) {
  struct Case {
    std::vector<std::string> favorites;
    std::string language;
    std::optional<std::string> keyboard;
    std::vector<MenuItem> items;
  };
  const MenuItem manage = item("lang-manage", "Manage languages\xE2\x80\xA6");
  // Without retry the Language submenu is entry 2 (Show, separator, Language). Its single disabled
  // choice sits at position 2 (keyboard item, separator, choice), hence "disabled:2" in every case
  // with fewer than two favourites.
  const std::vector<Case> cases = {
      {{},
       "auto",
       std::nullopt,
       {check("lang:keyboard", "Follow my keyboard language", false), sep(),
        check("disabled:2", "Automatic", true, false), sep(), manage}},
      {{},
       "keyboard",
       std::nullopt,
       {check("lang:keyboard", "Follow my keyboard language", true), sep(),
        check("disabled:2", "Automatic", false, false), sep(), manage}},
      {ov::core::config::distinct_favorite_languages({"de", "auto", "de"}),
       "de",
       "xx",
       {check("lang:keyboard", "Follow my keyboard language (xx)", false), sep(),
        check("disabled:2", "German", true, false), sep(), manage}},
      {{"en", "fr"},
       "auto",
       std::nullopt,
       {check("lang:keyboard", "Follow my keyboard language", false), sep(), check("lang:auto", "Automatic", true),
        check("lang:en", "English", false), check("lang:fr", "French", false), sep(), manage}},
  };
  // The third case expects the duplicated list to reduce to the single favourite "de", and "xx",
  // which has no language name, is shown as itself.
  for (const auto& c : cases) {
    auto menu = menu_of(
        TrayState{.current_language = c.language, .favorite_codes = c.favorites, .keyboard_language_code = c.keyboard});
    EXPECT_EQ(menu[2], sub("Language", c.items)) << c.language << " with " << c.favorites.size() << " favourites";
  }
}

TEST(TrayMenu, AnUnpluggedMicrophoneLeavesTheDefaultChecked) {
  TrayState state{.microphone_list = {{"coreaudio:a", "Studio"}, {"coreaudio:b", "Headset"}},
                  .selected_microphone = "coreaudio:b"};
  // Microphone is entry 4 (Show, separator, Language, Tone, Microphone). When the selected id is
  // not listed, the default entry is the ticked one.
  EXPECT_EQ(menu_of(state)[4],
            sub("Microphone", {check("mic:", "Default System Microphone", false),
                               check("mic:coreaudio:a", "Studio", false), check("mic:coreaudio:b", "Headset", true)}));
  state.selected_microphone = "coreaudio:gone";
  EXPECT_EQ(menu_of(state)[4],
            sub("Microphone", {check("mic:", "Default System Microphone", true),
                               check("mic:coreaudio:a", "Studio", false), check("mic:coreaudio:b", "Headset", false)}));
}

TEST(TrayMenu, IdsParseBackToTheirActions) {
  using Kind = TrayAction::Kind;
  struct Case {
    std::string_view id;
    std::optional<TrayAction> action;
  };
  // After a known prefix the whole rest becomes the value; tone texts that name no preset, the
  // empty one and a differently capitalised one included, read as Formal.
  const std::vector<Case> cases = {
      {"show", TrayAction{Kind::Show}},
      {"lang-manage", TrayAction{Kind::ManageLanguages}},
      {"lang:fr", TrayAction{Kind::Language, "fr"}},
      {"lang:", TrayAction{Kind::Language, ""}},
      {"mic:coreaudio:x:y", TrayAction{Kind::Microphone, "coreaudio:x:y"}},
      {"mic:", TrayAction{Kind::Microphone, ""}},
      {"tone:casual", TrayAction{.kind = Kind::Tone, .tone = TonePreset::Casual}},
      {"tone:veryCasual", TrayAction{.kind = Kind::Tone, .tone = TonePreset::VeryCasual}},
      {"tone:formal", TrayAction{.kind = Kind::Tone, .tone = TonePreset::Formal}},
      {"tone:", TrayAction{.kind = Kind::Tone, .tone = TonePreset::Formal}},
      {"tone:Casual", TrayAction{.kind = Kind::Tone, .tone = TonePreset::Formal}},
      {"disabled:2", std::nullopt},
      {"Show", std::nullopt},
      {"show:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tray_menu_id(c.id), c.action) << c.id;
    // Those two ids read as Formal and so print back as "tone:formal", not as themselves; every
    // other id that parses must print back unchanged.
    if (c.action && c.id != "tone:" && c.id != "tone:Casual") {
      EXPECT_EQ(tray_menu_id(*c.action), c.id);
    }
  }
}

TEST(TrayMenu, RetryIsOfferedForRecentSmallRecordingsOnly) {
  constexpr int64_t now = 10'000'000;
  struct Case {
    int64_t created;
    uint64_t bytes;
    bool retryable;
  };
  // Both limits are inclusive: exactly 1,800,000 ms old with 62,914,560 bytes passes, while one
  // more millisecond or one more byte fails.
  const std::vector<Case> cases = {
      {now - 1'800'000, 62'914'560, true},
      {now - 1'800'001, 1, false},
      {now - 1, 62'914'561, false},
      {now + 60'000, 1, true},  // a clock that went back: age 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept_recording_retryable({c.created, c.bytes}, now), c.retryable) << c.created << " " << c.bytes;
  }
}

TEST(TrayMenu, TheIconsDecodeToTheirColours) {
  const auto idle = tray_icon_image(false), recording = tray_icon_image(true);
  for (const auto* image : {&idle, &recording}) {
    ASSERT_EQ(image->width, 50u);
    ASSERT_EQ(image->height, 32u);
    ASSERT_EQ(image->rgba.size(), 50u * 32 * 4);
  }
  // Row 16, column 25 of a 50-pixel-wide image at 4 bytes per pixel: (16 × 50 + 25) × 4 = 3300.
  const size_t centre = (16 * 50 + 25) * 4;
  EXPECT_EQ(std::vector<uint8_t>(idle.rgba.begin() + centre, idle.rgba.begin() + centre + 4),
            (std::vector<uint8_t>{0x7C, 0x3A, 0xED, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(recording.rgba.begin() + centre, recording.rgba.begin() + centre + 4),
            (std::vector<uint8_t>{0xFF, 0x00, 0x00, 0xFF}));
  // Index 3 is the alpha byte of the top-left pixel.
  EXPECT_EQ(idle.rgba[3], 0) << "transparent around the mark";
}

}  // namespace
}  // namespace orvane
