/*
 * Checks the accelerator text rules case by case and ties them to the binding parser and the key
 * tables. Each validation text goes through both the recording and the transient validator, with
 * one expected message per role. Further suites pin the reserved check, splitting, the comparison
 * form, the display under both namings and the canonical modifier order. The last tests walk the
 * key-name and Mac keycode tables so that the validator, the parser and the code tables cannot
 * disagree.
 */
#include "ov-hotkey/service/accelerators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov-hotkey/service/bindings.h"
#include "ov-hotkey/service/keys.h"

namespace ov::hotkey::service {
namespace {

using ::testing::ElementsAre;

// An empty expected message stands for success, because outcome() turns an accepted Validation
// into an empty string and none of the error texts is empty.
constexpr const char* kOk = "";
// Held as strings so they compare directly with outcome(); the two roles word a missing modifier
// differently.
const std::string kRecMod{kRecordingModifierError};
const std::string kTraMod{kTransientModifierError};

struct ValidationCase {
  std::string text;
  std::string recording;  // empty: accepted
  std::string transient;
  KeyNaming naming = KeyNaming::Mac;
};

std::string outcome(const Validation& v) { return v ? std::string() : v.error(); }

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTest, RecordingAndTransientRoles) {
  const auto& c = GetParam();
  EXPECT_EQ(outcome(validate_accelerator(c.text, c.naming)), c.recording) << "recording: [" << c.text << "]";
  EXPECT_EQ(outcome(validate_transient_accelerator(c.text, c.naming)), c.transient) << "transient: [" << c.text << "]";
}

// Parts are checked left to right and the first failure wins. In A+B+x the second key B already
// gives the multiple-keys error before x is reached, while in A+x+B the invalid x comes first. The
// exact text Fn passes both roles, but " Fn" with a space falls under the recording rule that
// needs a modifier. Error texts quote the part untrimmed, and a blank text counts as an invalid
// key, not as empty. Mouse buttons pass only in the recording role.
INSTANTIATE_TEST_SUITE_P(
    Texts, ValidationTest,
    ::testing::Values(
        ValidationCase{"", "Accelerator must be a non-empty string", "Accelerator must be a non-empty string"},
        ValidationCase{"CommandOrControl + C", "This hotkey is reserved by the system", "This hotkey is reserved by the system"},
        ValidationCase{"Alt+F4", "This hotkey is reserved by the system", "This hotkey is reserved by the system"},
        ValidationCase{"C+CommandOrControl", kOk, kOk},
        ValidationCase{"Control+C", kOk, kOk},
        ValidationCase{"Cmd+C", "Invalid key: Cmd", "Invalid key: Cmd"},
        ValidationCase{"Escape", kRecMod, kOk},
        ValidationCase{" Fn", kRecMod, kOk},
        ValidationCase{"Fn", kOk, kOk},
        ValidationCase{"fn", "Invalid key: fn", "Invalid key: fn"},
        ValidationCase{"Shift+Fn", kOk, kOk},
        ValidationCase{"A+B+x", "Multiple non-modifier keys found", "Multiple non-modifier keys found"},
        ValidationCase{"A+x+B", "Invalid key: x", "Invalid key: x"},
        ValidationCase{"Control++A", "Invalid key: ", "Invalid key: "},
        ValidationCase{"Control+ a", "Invalid key:  a", "Invalid key:  a"},
        ValidationCase{"   ", "Invalid key:    ", "Invalid key:    "},
        // Parts are trimmed of Unicode white space: NEXT LINE is, BOM is not.
        ValidationCase{"Control+\u0085A\u3000", kOk, kOk},
        ValidationCase{"Control+\uFEFFA", "Invalid key: \uFEFFA", "Invalid key: \uFEFFA"},
        ValidationCase{"Control+Shift", kOk, "Hotkey must include a main key"},
        ValidationCase{"RightShift", kOk, "Hotkey must include a main key"},
        ValidationCase{"F13", kOk, kOk},
        ValidationCase{"F01", "Invalid key: F01", "Invalid key: F01"},
        ValidationCase{"F25", "Invalid key: F25", "Invalid key: F25"},
        ValidationCase{"Mouse4", kOk, "Invalid key: Mouse4"},
        ValidationCase{"Shift+Mouse3", kOk, "Invalid key: Mouse3"},
        ValidationCase{"K", kRecMod, kTraMod},
        ValidationCase{"7", kRecMod, kTraMod},
        ValidationCase{"Space", kRecMod, kOk},
        ValidationCase{"AltGr+;", kOk, kOk},
        ValidationCase{"Super+Meta", "Invalid key: Meta", "Invalid key: Meta"},
        ValidationCase{"CommandOrControl+Space", "This hotkey is reserved by the system", "This hotkey is reserved by the system"},
        ValidationCase{"CommandOrControl+Space", kOk, kOk, KeyNaming::Control},
        ValidationCase{"Fn", "The fn (Globe) key is only supported on macOS",
                       "The fn (Globe) key is only supported on macOS", KeyNaming::Control},
        ValidationCase{"Shift+Fn", "Invalid key: Fn", "Invalid key: Fn", KeyNaming::Control}));

// Reserved combinations match after trimming each part, but only in the listed order.
// Shift+CommandOrControl+Escape is left Undecided, as are near misses such as
// CommandOrControl+Shift+C. Accepted is returned for the bare text Fn, which is why that text
// needs no modifier in the validation cases.
TEST(ReservedTest, OnlyTheExactCombinationIsReserved) {
  for (const char* text : {"CommandOrControl+Shift+Escape", " CommandOrControl +Alt+ Delete", "CommandOrControl+H"}) {
    auto r = check_reserved(text, KeyNaming::Mac);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "This hotkey is reserved by the system");
  }
  for (const char* text : {"Shift+CommandOrControl+Escape", "Control+C", "CommandOrControl+B", "CommandOrControl+Shift+C"}) {
    auto r = check_reserved(text, KeyNaming::Mac);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, ReservedVerdict::Undecided) << text;
  }
  EXPECT_EQ(check_reserved("Fn", KeyNaming::Mac), ReservedVerdict::Accepted);
}

// NO-BREAK SPACE, tab and newline are trimmed like spaces. Parts left empty, including both sides
// of a lone plus, are dropped.
TEST(SplitTest, TrimsAndDropsEmptyParts) {
  EXPECT_THAT(split_accelerator(" Control +\u00a0+\tA\n"), ElementsAre("Control", "A"));
  EXPECT_TRUE(split_accelerator(" + ").empty());
}

struct NormalizeCase {
  std::string text;
  std::string form;
};

class NormalizeTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTest, GivesTheComparisonForm) {
  EXPECT_EQ(normalize_accelerator(GetParam().text), GetParam().form) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NormalizeTest,
    ::testing::Values(NormalizeCase{"Shift + Ctrl + a", "commandorcontrol+shift+a"},
                      NormalizeCase{"control+SHIFT+A", "commandorcontrol+shift+a"},
                      NormalizeCase{"Control+Space", "commandorcontrol+space"},
                      NormalizeCase{"CmdOrCtrl+Esc", "commandorcontrol+escape"}, NormalizeCase{"Escape", "escape"},
                      NormalizeCase{"Command+X", "command+x"}, NormalizeCase{"Super+Alt+Shift+CommandOrControl", "commandorcontrol+alt+shift+super"},
                      NormalizeCase{"A+a+B", "a+b"}, NormalizeCase{"\u00c4+\u0130", "\u00e4+i\u0307"},
                      NormalizeCase{" \t ", ""}, NormalizeCase{"", ""}));

TEST(NormalizeTest, EscapeAliasesMatchButCommandAndControlDoNot) {
  EXPECT_EQ(normalize_accelerator("Esc"), normalize_accelerator("Escape"));
  EXPECT_NE(normalize_accelerator("Command+X"), normalize_accelerator("Control+X"));
}

struct DisplayCase {
  std::string text;
  std::string mac;
  std::string control;
};

class DisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTest, ShowsBothNamings) {
  const auto& c = GetParam();
  EXPECT_EQ(format_hotkey_display(c.text, KeyNaming::Mac), c.mac);
  EXPECT_EQ(format_hotkey_display(c.text, KeyNaming::Control), c.control);
}

// Mac naming shows Cmd and Opt, Control naming shows Ctrl and Alt; arrows become glyphs and Mouse3
// reads Middle Click. A bare Fn reads fn under both namings, but beside another part only Mac
// lower-cases it. Unlike split_accelerator, the display keeps an empty part, so Control++A shows
// an empty slot between two separators.
INSTANTIATE_TEST_SUITE_P(
    Texts, DisplayTest,
    ::testing::Values(DisplayCase{"CommandOrControl+Shift+Space", "Cmd + Shift + Space", "Ctrl + Shift + Space"},
                      DisplayCase{"Alt+Up", "Opt + \u2191", "Alt + \u2191"}, DisplayCase{"Fn", "fn", "fn"},
                      DisplayCase{"Control+Fn", "Ctrl + fn", "Ctrl + Fn"}, DisplayCase{"", "", ""},
                      DisplayCase{"RightAlt", "Right Alt", "Right Alt"},
                      DisplayCase{" LeftControl+PageDown+Escape ", "Left Ctrl + Page Down + Esc", "Left Ctrl + Page Down + Esc"},
                      DisplayCase{"Meta+Mouse3", "Meta + Middle Click", "Meta + Middle Click"},
                      DisplayCase{"Control++A", "Ctrl +  + A", "Ctrl +  + A"},
                      DisplayCase{"Down+Left+Right+Mouse4+Mouse5", "\u2193 + \u2190 + \u2192 + Mouse 4 + Mouse 5",
                                  "\u2193 + \u2190 + \u2192 + Mouse 4 + Mouse 5"}));

// Super ranks after Shift, and side-specific names such as LeftControl have no rank, so they would
// keep their place after the ranked ones.
TEST(SortModifiersTest, CanonicalStableOrder) {
  EXPECT_THAT(sort_modifiers({"Super", "Shift", "CommandOrControl"}), ElementsAre("CommandOrControl", "Shift", "Super"));
  EXPECT_THAT(sort_modifiers({"Alt", "AltGr", "Shift", "Control", "CommandOrControl"}),
              ElementsAre("CommandOrControl", "Control", "Shift", "Alt", "AltGr"));
  EXPECT_EQ(modifier_rank("Control"), 1);
  EXPECT_EQ(modifier_rank("LeftControl"), std::nullopt);
}

struct KeyNameCase {
  KeyCode code;
  std::optional<std::string_view> name;
};

// The name table is not contiguous. Some codes have no name, among them 29, which the dispatcher
// tests use as Control. F11 sits at 87 and F13 to F24 at 183 to 194, and the mouse names end at
// 276.
TEST(KeyNameTest, NamesAndGaps) {
  const KeyNameCase cases[] = {{0, {}},         {29, {}},          {58, {}},         {125, {}},       {1, "Escape"},
                               {11, "0"},       {41, "`"},         {43, "\\"},       {57, "Space"},   {63, "F5"},
                               {87, "F11"},     {104, "PageUp"},   {111, "Delete"},  {183, "F13"},    {190, "F20"},
                               {194, "F24"},    {195, {}},         {274, "Mouse3"},  {276, "Mouse5"}, {277, {}},
                               {464, "Fn"},     {465, {}},         {65535, {}}};
  for (const auto& c : cases) EXPECT_EQ(key_name(c.code), c.name) << c.code;
}

TEST(MacKeycodeTest, TableAndGaps) {
  const std::pair<std::uint16_t, std::optional<KeyCode>> cases[] = {
      {0, 30},  {10, {}},  {36, 28},   {49, 57},   {51, 14},   {52, {}},  {53, 1},     {54, 126},  {55, 125},
      {57, {}}, {63, 464}, {64, 187},  {65, {}},   {78, {}},   {96, 63},  {102, {}},   {110, {}},  {114, 110},
      {117, 111}, {122, 59}, {126, 103}, {127, {}}, {65535, {}}};
  for (const auto& [mac, code] : cases) EXPECT_EQ(key_from_mac_keycode(mac), code) << mac;

  // Counting every mapped keycode below 300 pins the table size, so an entry added or dropped
  // anywhere in that range fails here even when no case above names it.
  int mapped = 0;
  for (std::uint16_t mac = 0; mac < 300; ++mac) mapped += key_from_mac_keycode(mac).has_value();
  EXPECT_EQ(mapped, 91);
}

// Every key the validator accepts must parse into the key of that name, and
// every named key code must parse back to itself: the two tables cannot drift.
TEST(KeyTablesTest, ValidatorParserAndNamesAgree) {
  // A named code must map back through key_code_for_token and be a key name for the validator
  // unless it is a mouse button, which is_key_name may reject. It must also parse, with a Shift
  // modifier in front, to the same key code.
  for (KeyCode code = 0; code <= keys::kFn; ++code) {
    auto name = key_name(code);
    if (!name) continue;
    EXPECT_EQ(key_code_for_token(*name), code) << *name;
    const bool mouse = is_mouse_button_name(*name);
    EXPECT_TRUE(is_key_name(*name, KeyNaming::Mac) || mouse) << *name;
    auto binding = parse_binding(std::string("Shift+") + std::string(*name));
    ASSERT_TRUE(binding.has_value()) << *name;
    EXPECT_EQ(binding->key, code) << *name;
  }
}

}  // namespace
}  // namespace ov::hotkey::service
