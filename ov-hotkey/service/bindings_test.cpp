/*
 * Drives parse_binding, modifiers_match, KeyboardState and run_dispatcher with literal key codes
 * and checks their exact output. Parse cases check the sorted modifier lists, the key codes and
 * the error texts. Dispatch scenarios feed a sequence of transitions into one state and compare
 * each step's events, so earlier steps decide which keys are held later. The last tests cover
 * binding order, re-insertion, the capture slot's generations and the dispatcher thread.
 */
#include "ov-hotkey/service/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace ov::hotkey::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Built directly, so the expectations do not depend on the parser's own table.
constexpr Modifier kCtrl{ModifierKind::Control, ModifierSide::Any};
constexpr Modifier kShift{ModifierKind::Shift, ModifierSide::Any};
constexpr Modifier kAlt{ModifierKind::Alt, ModifierSide::Any};
constexpr Modifier kRightAlt{ModifierKind::Alt, ModifierSide::Right};
constexpr Modifier kMeta{ModifierKind::Meta, ModifierSide::Any};
constexpr Modifier kLeftCtrl{ModifierKind::Control, ModifierSide::Left};
constexpr Modifier kRightShift{ModifierKind::Shift, ModifierSide::Right};

struct ParseCase {
  std::string text;
  std::vector<Modifier> modifiers;
  std::optional<KeyCode> key;
};

class ParseBindingTest : public ::testing::TestWithParam<ParseCase> {};

// Every successful parse leaves exact and active false; insert_binding sets exact later.
TEST_P(ParseBindingTest, GivesModifiersAndKey) {
  const auto& c = GetParam();
  auto b = parse_binding(c.text);
  ASSERT_TRUE(b.has_value()) << c.text << ": " << b.error();
  EXPECT_EQ(b->modifiers, c.modifiers) << c.text;
  EXPECT_EQ(b->key, c.key) << c.text;
  EXPECT_FALSE(b->exact);
  EXPECT_FALSE(b->active);
}

// Expected modifier lists are in sorted order whatever the input order, and Ctrl+Ctrl collapses to
// one entry. Key tokens match regardless of case (f, esc), unlike modifier names. F-key codes do
// not form one run: F10 is 68, F11 is 87, F13 is 183.
INSTANTIATE_TEST_SUITE_P(
    Accelerators, ParseBindingTest,
    ::testing::Values(ParseCase{"Ctrl+Shift+Space", {kCtrl, kShift}, 57}, ParseCase{"Shift+Ctrl+Space", {kCtrl, kShift}, 57},
                      ParseCase{"Ctrl+Ctrl+A", {kCtrl}, 30}, ParseCase{" Ctrl \t+ A ", {kCtrl}, 30},
                      ParseCase{"Ctrl++A", {kCtrl}, 30}, ParseCase{"Ctrl+a", {kCtrl}, 30},
                      ParseCase{"CommandOrControl+Option+`", {kAlt, kMeta}, 41},
                      ParseCase{"AltGr+E", {kRightAlt}, 18}, ParseCase{"LeftControl+RightShift", {kLeftCtrl, kRightShift}, {}},
                      ParseCase{"F1", {}, 59}, ParseCase{"F10", {}, 68}, ParseCase{"F11", {}, 87}, ParseCase{"F13", {}, 183},
                      ParseCase{"F24", {}, 194}, ParseCase{"f", {}, 33}, ParseCase{"0", {}, 11}, ParseCase{"\\", {}, 43},
                      ParseCase{"Return", {}, 28}, ParseCase{"esc", {}, 1}, ParseCase{"Fn", {}, 464},
                      ParseCase{"Mouse4", {}, 275}, ParseCase{"PageDown", {}, 109}, ParseCase{"minus", {}, 12}));

struct ParseErrorCase {
  std::string text;
  std::string error;
};

class ParseBindingErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseBindingErrorTest, GivesTheExactText) {
  auto b = parse_binding(GetParam().text);
  ASSERT_FALSE(b.has_value()) << GetParam().text;
  EXPECT_EQ(b.error(), GetParam().error);
}

// The token is quoted trimmed but the accelerator untrimmed, as for Shift+ Foo. A lower-case
// modifier name is an unknown key, and blank or plus-only texts are empty.
INSTANTIATE_TEST_SUITE_P(
    Accelerators, ParseBindingErrorTest,
    ::testing::Values(ParseErrorCase{"Ctrl+Foo", "unknown key `Foo` in `Ctrl+Foo`"},
                      ParseErrorCase{"Ctrl+A+B", "more than one key in `Ctrl+A+B`"},
                      ParseErrorCase{"+", "empty accelerator `+`"}, ParseErrorCase{"", "empty accelerator ``"},
                      ParseErrorCase{" + ", "empty accelerator ` + `"},
                      ParseErrorCase{"ctrl+A", "unknown key `ctrl` in `ctrl+A`"},
                      ParseErrorCase{"F25", "unknown key `F25` in `F25`"}, ParseErrorCase{"F0", "unknown key `F0` in `F0`"},
                      ParseErrorCase{"Shift+ Foo ", "unknown key `Foo` in `Shift+ Foo `"},
                      ParseErrorCase{"Ctrl+é", "unknown key `é` in `Ctrl+é`"}));

struct MatchCase {
  const char* name;
  std::vector<Modifier> required;
  bool exact;
  std::vector<KeyCode> pressed;
  bool matches;
};

class ModifiersMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ModifiersMatchTest, Decides) {
  const auto& c = GetParam();
  PressedKeys pressed(c.pressed.begin(), c.pressed.end());
  EXPECT_EQ(modifiers_match(c.required, c.exact, pressed), c.matches);
}

// As the case names show, 42 is Shift, 97 is right Control, and 56 and 100 are left and right Alt.
// Non-modifier codes such as 30 and 464 never count. RightAlt tolerates a held Control only when
// it is the sole Alt requirement.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModifiersMatchTest,
    ::testing::Values(MatchCase{"NothingRequiredNothingHeld", {}, true, {}, true},
                      MatchCase{"NothingRequiredShiftHeldExact", {}, true, {42}, false},
                      MatchCase{"NothingRequiredShiftHeldLoose", {}, false, {42}, true},
                      MatchCase{"RequiredNoneHeld", {kCtrl}, false, {}, false},
                      MatchCase{"EitherSideSatisfiesAny", {kCtrl}, true, {97}, true},
                      MatchCase{"LeftRequiredRightHeld", {kLeftCtrl}, false, {97}, false},
                      MatchCase{"ExtraModifierBreaksExact", {kCtrl}, true, {29, 42}, false},
                      MatchCase{"ExtraModifierLoose", {kCtrl}, false, {29, 42}, true},
                      MatchCase{"OrdinaryKeysIgnored", {kCtrl}, true, {29, 30, 464}, true},
                      MatchCase{"RightAltToleratesControl", {kRightAlt}, true, {100, 29}, true},
                      MatchCase{"RightAltWithAnyAltDoesNot", {kRightAlt, kAlt}, true, {100, 29}, false},
                      MatchCase{"RightAltNotSatisfiedByLeft", {kRightAlt}, true, {56}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One key transition and the events it must produce.
struct Step {
  KeyCode code;
  bool pressed;
  // Events for this transition alone, compared as a whole, so both order and absence matter.
  std::vector<HotkeyEvent> events;
};

struct DispatchCase {
  const char* name;
  std::string accelerator;
  bool exact;
  std::vector<Step> steps;
};

// Every scenario binds only Recording, so these three events cover all expected output.
constexpr HotkeyEvent kPressed{HotkeyEventKind::Pressed, BindingId::Recording};
constexpr HotkeyEvent kReleased{HotkeyEventKind::Released, BindingId::Recording};
constexpr HotkeyEvent kOther{HotkeyEventKind::OtherKeyPressed, BindingId::Recording};

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

// One state carries across the steps, so each step is judged with the keys left held by the steps
// before it.
TEST_P(DispatchTest, ProducesEvents) {
  const auto& c = GetParam();
  KeyboardState state;
  auto binding = parse_binding(c.accelerator);
  ASSERT_TRUE(binding.has_value());
  state.insert_binding(BindingId::Recording, *binding, c.exact);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& s = c.steps[i];
    EXPECT_EQ(state.apply(s.code, s.pressed), s.events) << "step " << i;
  }
}

// In ExactRefusesAnExtraModifier, Shift is held when Space goes down, so exactness fails; once
// Space and Shift are released, Control alone remains and the next Space fires. In
// ModifierOnlyBinding, Alt completes Control+Alt and fires, and A reports Other. Shift adds
// nothing while the binding is active. Releasing Alt breaks the loose match and releases, so the
// final Control release finds the binding inactive.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, DispatchTest,
    ::testing::Values(
        DispatchCase{"ExactRefusesAnExtraModifier",
                     "Control+Space",
                     true,
                     {{42, true, {}}, {29, true, {}}, {57, true, {}}, {57, false, {}}, {42, false, {}}, {57, true, {kPressed}}}},
        DispatchCase{"ReleasingTheModifierReleases",
                     "Control+Space",
                     true,
                     {{29, true, {}}, {57, true, {kPressed}}, {29, false, {kReleased}}, {57, false, {}}}},
        DispatchCase{"RightAltFiresWithControlHeld",
                     "RightAlt+E",
                     true,
                     {{29, true, {}}, {100, true, {}}, {18, true, {kPressed}}, {18, false, {kReleased}}}},
        DispatchCase{"LeftAltDoesNotSatisfyRightAlt", "RightAlt+E", true, {{56, true, {}}, {18, true, {}}}},
        DispatchCase{"ModifierOnlyBinding",
                     "Control+Alt",
                     true,
                     {{29, true, {}},
                      {56, true, {kPressed}},
                      {30, true, {kOther}},
                      {42, true, {}},
                      {30, false, {}},
                      {56, false, {kReleased}},
                      {29, false, {}}}},
        DispatchCase{"ModifierOnlyNeedsNothingElseDown", "Control+Alt", true, {{30, true, {}}, {29, true, {}}, {56, true, {}}}},
        DispatchCase{"RepeatedPressEvaluatedOnce",
                     "Control+Space",
                     true,
                     {{29, true, {}}, {57, true, {kPressed}}, {57, true, {}}, {57, false, {kReleased}}, {57, true, {kPressed}}}},
        DispatchCase{"ForwardButtonIsMouse5", "Mouse5", true, {{277, true, {kPressed}}, {277, false, {kReleased}}}},
        DispatchCase{"BackButtonIsMouse4", "Mouse4", true, {{278, true, {kPressed}}, {278, false, {kReleased}}}},
        DispatchCase{"ExactWithoutModifiersRefusesShift", "F8", true, {{42, true, {}}, {66, true, {}}}},
        DispatchCase{"LooseBindingToleratesShift", "Escape", false, {{42, true, {}}, {1, true, {kPressed}}}},
        DispatchCase{"FnIsAnOrdinaryKey", "Fn", true, {{464, true, {kPressed}}, {29, true, {}}, {464, false, {kReleased}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancel is reported before Repaste although inserted after it, since the map visits ids in order;
// both fire because nothing else is held.
TEST(KeyboardStateTest, BindingsAreVisitedInIdOrder) {
  KeyboardState state;
  state.insert_binding(BindingId::Repaste, *parse_binding("F8"), true);
  state.insert_binding(BindingId::Cancel, *parse_binding("F8"), false);
  EXPECT_THAT(state.apply(66, true), ElementsAre(HotkeyEvent{HotkeyEventKind::Pressed, BindingId::Cancel},
                                                 HotkeyEvent{HotkeyEventKind::Pressed, BindingId::Repaste}));
}

// Re-inserting while active clears active, so the later F8 release finds nothing to release.
TEST(KeyboardStateTest, ReinsertingABindingMakesItInactive) {
  KeyboardState state;
  state.insert_binding(BindingId::Recording, *parse_binding("F8"), true);
  ASSERT_THAT(state.apply(66, true), ElementsAre(kPressed));
  state.insert_binding(BindingId::Recording, *parse_binding("F8"), true);
  EXPECT_FALSE(state.binding(BindingId::Recording)->active);
  EXPECT_THAT(state.apply(66, false), IsEmpty());
}

TEST(KeyboardStateTest, CaptureReceivesEveryTransitionInsteadOfTheBindings) {
  KeyboardState state;
  state.insert_binding(BindingId::Recording, *parse_binding("Control+Space"), true);
  ASSERT_THAT(state.apply(29, true), IsEmpty());
  ASSERT_THAT(state.apply(57, true), ElementsAre(kPressed));

  auto first = std::make_shared<CaptureChannel>();
  auto start = state.begin_capture(first);
  // Control is still held from before the capture, so it is listed here and lets Space fire again
  // once the capture has ended.
  EXPECT_THAT(start.held_modifiers, ElementsAre(29));
  EXPECT_FALSE(state.binding(BindingId::Recording)->active);
  // The Space release goes to the capture instead of releasing the binding.
  EXPECT_THAT(state.apply(57, false), IsEmpty());
  // 277 reaches the capture already folded to 276, the Mouse5 code.
  EXPECT_THAT(state.apply(277, true), IsEmpty());
  EXPECT_EQ(first->try_recv(), (DispatchMessage{57, false}));
  EXPECT_EQ(first->try_recv(), (DispatchMessage{276, true}));

  // A newer capture closes the earlier one's channel; the older end leaves the newer alone.
  auto second = std::make_shared<CaptureChannel>();
  auto next = state.begin_capture(second);
  EXPECT_GT(next.generation, start.generation);
  EXPECT_TRUE(first->closed());
  state.end_capture(start.generation);
  EXPECT_TRUE(state.capture_active());
  state.end_capture(next.generation);
  EXPECT_FALSE(state.capture_active());
  EXPECT_TRUE(second->closed());

  // Bindings work again once the capture has ended.
  EXPECT_THAT(state.apply(57, true), ElementsAre(kPressed));
}

TEST(DispatcherTest, DeliversEventsInOrderUntilTheChannelCloses) {
  auto channel = std::make_shared<DispatchChannel>();
  auto state = std::make_shared<KeyboardState>();
  state->insert_binding(BindingId::Recording, *parse_binding("Control+Alt"), true);
  std::vector<HotkeyEvent> seen;
  // The sink runs on the dispatcher thread; seen is read only after join, which orders those
  // writes before the check.
  std::thread dispatcher(run_dispatcher, channel, state, [&](const HotkeyEvent& e) { seen.push_back(e); });
  // Control then Alt fires the modifier-only binding, and A reports Other. A's release changes
  // nothing, and Control's release breaks the match and releases.
  for (auto [code, down] : {std::pair{29, true}, {56, true}, {30, true}, {30, false}, {29, false}}) {
    channel->send({static_cast<KeyCode>(code), down});
  }
  channel->close();
  dispatcher.join();
  EXPECT_THAT(seen, ElementsAre(kPressed, kOther, kReleased));
  // Alt is never released, so it stays in the pressed set after the dispatcher ends.
  EXPECT_TRUE(state->pressed_keys() == PressedKeys({56}));
}

}  // namespace
}  // namespace ov::hotkey::service
