#include "ov-platform/macos/layout.h"

#include <gtest/gtest.h>

#include "ov-os/sim/sim_desktop.h"

namespace ov::platform::macos {
namespace {

using ov::os::sim::SimDesktop;
using ov::os::sim::TableLayout;

TEST(KeyboardLanguageCode, ReducesInputSourceLanguagesToTranscriptionCodes) {
  struct Case {
    std::string_view language;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"en", "en"},
      {"pt-BR", "pt"},
      {"zh-Hant", "zh"},
      {"zh_Hans", "zh"},
      {" EN-us ", "en"},
      {"nb", "no"},
      {"iw", "he"},
      {"fil", "tl"},
      {"jv", "jw"},
      {"in", "id"},
      {"ji", "yi"},
      {"yue", "yue"},
      {"-en", "en"},            // an empty first piece is skipped
      {"xx-en", std::nullopt},  // only the first piece is tried
      {"", std::nullopt},
      {"-_-", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyboard_language_code(c.language), c.code) << c.language;
  }
}

TEST(InputSourceLanguages, FollowsTheSelectedSource) {
  auto desktop = SimDesktop::create();
  EXPECT_EQ(input_source_languages(*desktop), "en");
  desktop->select_input_source(ov::os::sim::kSourceGerman);
  EXPECT_EQ(input_source_languages(*desktop), "de");
  desktop->add_input_source("norwegian", {"nb", "en"}, nullptr);
  desktop->select_input_source("norwegian");
  EXPECT_EQ(input_source_languages(*desktop), "no");
  desktop->add_input_source("no-languages", {}, nullptr);
  desktop->select_input_source("no-languages");
  EXPECT_EQ(input_source_languages(*desktop), std::nullopt);
}

TEST(ScanLayout, FindsTheFirstKeyOfEachShortcutLetter) {
  using Keys = std::map<uint16_t, std::string>;
  struct Case {
    std::string source;
    std::shared_ptr<const ov::os::KeyLayoutData> custom;  // added under `source` when set
    KeyboardLayoutKeys keys;
  };
  constexpr auto none = std::nullopt;
  const Case cases[] = {
      {"us", nullptr, {40, 8, 9, 7}},
      {"dvorak", nullptr, {40, 34, 47, 11}},
      {"russian", nullptr, {40, none, none, none}},
      {"japanese-ime", nullptr, {40, none, none, none}},  // no layout data
      // Upper-case output counts; the first key with the letter wins.
      {"upper", std::make_shared<TableLayout>(Keys{{3, "V"}, {9, "v"}, {5, "X"}}), {40, none, 3, 5}},
      // A key typing two characters does not count; key 127 is still scanned.
      {"odd", std::make_shared<TableLayout>(Keys{{1, "cc"}, {2, "c"}, {127, "x"}}), {40, 2, none, 127}},
  };
  auto desktop = SimDesktop::create();
  for (const auto& c : cases) {
    if (c.custom) desktop->add_input_source(c.source, {"en"}, c.custom);
    desktop->select_input_source(c.source);
    EXPECT_EQ(scan_layout(*desktop), c.keys) << c.source;
  }
}

TEST(ScanLayout, StopsOnceAllThreeLettersAreFound) {
  auto desktop = SimDesktop::create();
  (void)scan_layout(*desktop);
  // On US the last of the three letters ("v") sits on key 9.
  EXPECT_EQ(desktop->layout_translations(), 10u);
}

TEST(KeyboardLayoutKeys, FallsBackToAnsiKeys) {
  const KeyboardLayoutKeys none{40, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(none.key_for(ShortcutLetter::C), 8);
  EXPECT_EQ(none.key_for(ShortcutLetter::V), 9);
  EXPECT_EQ(none.key_for(ShortcutLetter::X), 7);
}

}  // namespace
}  // namespace ov::platform::macos
