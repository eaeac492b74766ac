/*
 * Checks SimInput as reached through a SimDesktop: each test launches one application, makes it
 * frontmost and installs a handler that logs each hot-key report as its id plus v for press or ^
 * for release. field_text shows which keys got through to the application.
 */
#include "ov-os/sim/sim_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov-os/sim/sim_desktop.h"

namespace ov::os::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint16_t kMacA = 0, kMacSpace = 49, kMacLeftOption = 58, kMacLeftShift = 56;

class SimInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pid = desktop->launch_app({.bundle_id = "com.example.notes", .name = "Notes"});
    desktop->set_frontmost(pid);
    handler = desktop->input().install_handler([this](uint32_t id, HotKeyEventKind kind) {
      events.push_back(fmt::format("{}{}", id, kind == HotKeyEventKind::Pressed ? "v" : "^"));
    });
    ASSERT_NE(handler, nullptr);
  }
  // Presses in order and releases in reverse, so {58, 49} holds key 58 around key 49.
  void tap(std::vector<uint16_t> keys) {
    for (auto k : keys) desktop->press_key(k);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) desktop->release_key(*it);
  }

  std::shared_ptr<SimDesktop> desktop = SimDesktop::create();
  std::unique_ptr<HotKeyHandlerRef> handler;
  std::vector<std::string> events;
  int32_t pid = 0;
};

TEST_F(SimInputTest, PhysicalKeysTypeUnlessAHotKeyConsumesThem) {
  auto hot_keys = desktop->services().hot_keys;
  auto ref = hot_keys->register_hot_key(kMacSpace, kHotKeyOption, 7);
  ASSERT_TRUE(ref.has_value());
  // Holding Option gives kHotKeyOption, which matches id 7: press and release are both reported
  // and consumed.
  tap({kMacLeftOption, kMacSpace});
  EXPECT_THAT(events, ElementsAre("7v", "7^"));
  EXPECT_EQ(desktop->field_text(pid), "");
  // Shift gives kHotKeyShift, so this space and the a below type " a".
  tap({kMacLeftShift, kMacSpace});  // other modifiers: not the hot key
  tap({kMacA});
  EXPECT_EQ(desktop->field_text(pid), " a");
  ASSERT_TRUE(hot_keys->unregister_hot_key(*ref).has_value());
  // Once unregistered, the same combination reaches the application as a space.
  tap({kMacLeftOption, kMacSpace});
  EXPECT_EQ(desktop->field_text(pid), " a ");
  EXPECT_EQ(hot_keys->unregister_hot_key(*ref).error(), HotKeyError::Invalid);
}

TEST_F(SimInputTest, AHotKeyHeldElsewhereIsRefusedAndSwallowedWithoutReachingUs) {
  desktop->input().hold_elsewhere(kMacA, kHotKeyShift);
  auto hot_keys = desktop->services().hot_keys;
  EXPECT_EQ(hot_keys->register_hot_key(kMacA, kHotKeyShift, 1).error(), HotKeyError::AlreadyRegistered);
  // The press matches a held combination, so it is consumed with nothing to report, and its
  // release goes the same way.
  tap({kMacLeftShift, kMacA});
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(desktop->field_text(pid), "");
  // Registering twice is refused the same way; injected failures win.
  ASSERT_TRUE(hot_keys->register_hot_key(kMacA, 0, 2).has_value());
  // Modifiers 0 make a pair apart from the held one, so id 2 succeeded; only the same pair again
  // is refused.
  EXPECT_EQ(hot_keys->register_hot_key(kMacA, 0, 3).error(), HotKeyError::AlreadyRegistered);
  desktop->input().fail_registrations(HotKeyError::ParameterError);
  EXPECT_EQ(hot_keys->register_hot_key(kMacSpace, 0, 4).error(), HotKeyError::ParameterError);
}

TEST_F(SimInputTest, TapsNeedListenAccessOrAccessibilityTrust) {
  struct Case {
    ListenAccess access;
    bool trusted;
    bool created;
  };
  const Case cases[] = {{ListenAccess::Granted, false, true},
                        {ListenAccess::Denied, false, false},
                        {ListenAccess::Unknown, true, true},
                        {ListenAccess::Unknown, false, false}};
  // Each case sets both inputs before creating a tap with every mask bit set and an empty
  // callback.
  for (const auto& c : cases) {
    desktop->input().set_listen_access(c.access);
    desktop->set_accessibility_trusted(c.trusted);
    auto tap = desktop->services().event_taps->create_tap(TapLocation::Session, TapPlacement::HeadInsert,
                                                          TapOptions::ListenOnly, ~uint64_t{0}, {});
    EXPECT_EQ(tap != nullptr, c.created);
  }
}

TEST_F(SimInputTest, AReleasedHandlerHearsNothing) {
  auto hot_keys = desktop->services().hot_keys;
  ASSERT_TRUE(hot_keys->register_hot_key(kMacA, 0, 9).has_value());
  // Drops the only strong reference to the handler.
  handler.reset();
  tap({kMacA});
  EXPECT_THAT(events, IsEmpty());
  // Consumption depends on the registration, not on any handler.
  EXPECT_EQ(desktop->field_text(pid), "");  // still consumed
}

}  // namespace
}  // namespace ov::os::sim
