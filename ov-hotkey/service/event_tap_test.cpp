/*
 * Runs the real tap thread body against a simulated desktop and reads what it sends to the
 * dispatch channel. The cases are autorepeat, own-tagged events, left and right Shift, a missed
 * release, extra mouse buttons, a tap the system disabled, and the two start failures. Each
 * fixture test waits for the start result before sending input. TearDown invalidates the tap,
 * which ends the run loop so the thread can be joined.
 */
#include "ov-hotkey/service/event_tap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ov-hotkey/service/hotkey_service.h"
#include "ov-os/sim/sim_desktop.h"

namespace ov::hotkey::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

DispatchMessage down(KeyCode code) { return {code, true}; }
DispatchMessage up(KeyCode code) { return {code, false}; }

constexpr std::uint16_t kMacA = 0, kMacS = 1, kMacLeftShift = 56, kMacRightShift = 60, kMacF12 = 111;
// Mac key 111 arrives as code 88. Its release is the marker that drain stops at.
constexpr KeyCode kF12 = 88;

// A real tap thread on the simulated desktop, its messages read from the
// dispatch channel.
class EventTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = desktop->services();
    thread = std::thread([this, services] { run_event_tap(services.event_taps, services.keyboard, channel, result); });
    // Blocks until the thread reports, so input is only sent once the tap is enabled.
    auto started = result->wait();
    ASSERT_TRUE(started.has_value());
    tap = *started;
  }
  void TearDown() override {
    if (tap) tap->invalidate();
    thread.join();
  }

  // Every message the tap sent before a marker key-up injected now.
  std::vector<DispatchMessage> drain() {
    // The channel keeps order, so every message sent before the marker's release is read before
    // it.
    desktop->input().inject_tap_event(os::TapEventType::KeyUp, os::TapEvent{.key_code = kMacF12});
    std::vector<DispatchMessage> out;
    for (;;) {
      // A 5 s limit on the real clock turns a lost message into a failure instead of a hang.
      auto message = channel->recv_for(*real_clock, 5s);
      if (!message) {
        ADD_FAILURE() << "the tap sent nothing within 5 s";
        return out;
      }
      if (*message == up(kF12)) return out;
      out.push_back(*message);
    }
  }

  std::shared_ptr<core::runtime::Clock> real_clock = core::runtime::SystemClock::instance();
  std::shared_ptr<os::sim::SimDesktop> desktop = os::sim::SimDesktop::create();
  std::shared_ptr<DispatchChannel> channel = std::make_shared<DispatchChannel>();
  std::shared_ptr<core::runtime::Completion<TapStartResult>> result =
      std::make_shared<core::runtime::Completion<TapStartResult>>();
  std::shared_ptr<os::EventTap> tap;
  std::thread thread;
};

TEST_F(EventTapTest, AutoRepeatGivesOnePressAndOneRelease) {
  desktop->press_key(kMacA);
  desktop->repeat_key(kMacA);
  desktop->repeat_key(kMacA);
  desktop->release_key(kMacA);
  // Mac key 0 arrives as code 30. The two repeats add nothing between the press and the release.
  EXPECT_THAT(drain(), ElementsAre(down(30), up(30)));
}

TEST_F(EventTapTest, EventsCarryingTheApplicationsTagAreIgnored) {
  // Tagged events are dropped and user data 0 passes. Each round ends with a drain, so the empty
  // first round is checked before the second round's messages exist.
  for (const int64_t user_data : {os::kSyntheticEventMarker, int64_t{0}}) {
    os::KeyEvent event{.key_code = kMacA, .user_data = user_data};
    desktop->post(event);
    event.direction = os::KeyDirection::Up;
    desktop->post(event);
    if (user_data == os::kSyntheticEventMarker) {
      EXPECT_THAT(drain(), IsEmpty());
    } else {
      EXPECT_THAT(drain(), ElementsAre(down(30), up(30)));
    }
  }
}

TEST_F(EventTapTest, EachShiftKeyIsTrackedByItsOwnFlagBit) {
  desktop->press_key(kMacLeftShift);
  desktop->press_key(kMacRightShift);
  desktop->release_key(kMacLeftShift);  // right Shift still down: the shared Shift flag stays set
  // Mac 56 maps to 42 and 60 to 54. The left release is seen from its own bit even though right
  // Shift stays down.
  EXPECT_THAT(drain(), ElementsAre(down(42), down(54), up(42)));
}

TEST_F(EventTapTest, AKeyWhoseReleaseWasMissedIsReleasedAtTheNextPress) {
  desktop->press_key(kMacA);
  desktop->set_key_down(kMacA, false);  // let go while the tap did not see it
  desktop->press_key(kMacS);
  // The press of S first sends the release of A that was missed, then its own press.
  EXPECT_THAT(drain(), ElementsAre(down(30), up(30), down(31)));
  // A key still reported down is not touched.
  desktop->press_key(kMacA);
  EXPECT_THAT(drain(), ElementsAre(down(30)));
}

TEST_F(EventTapTest, MiddleAndSideButtonsBecomeKeysOtherButtonsNothing) {
  // Button 2 gives 274 (272 + 2). Buttons 5 and 7 are outside 2 to 4 and send nothing.
  for (const int64_t button : {2, 3, 4, 5, 7}) {
    desktop->press_other_mouse_button(button);
    desktop->release_other_mouse_button(button);
  }
  EXPECT_THAT(drain(), ElementsAre(down(274), up(274), down(275), up(275), down(276), up(276)));
}

TEST_F(EventTapTest, ATapTheSystemDisabledIsEnabledAgain) {
  for (auto reason : {os::TapEventType::DisabledByTimeout, os::TapEventType::DisabledByUserInput}) {
    desktop->input().disable_taps(reason);
    const auto limit = std::chrono::steady_clock::now() + 5s;
    // Polls for up to 5 s until the callback has re-enabled the tap, then proves that keys flow
    // again.
    while (!desktop->input().all_taps_enabled() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    desktop->press_key(kMacA);
    desktop->release_key(kMacA);
    EXPECT_THAT(drain(), ElementsAre(down(30), up(30)));
  }
}

TEST(EventTapStartTest, FailuresAreReportedWithTheirTexts) {
  struct Case {
    bool fail_tap;
    bool fail_source;
    HotkeyError expected;
  };
  const Case cases[] = {
      {true, false, HotkeyError::permission_needed(std::string(kTapCreateFailed))},
      {false, true, HotkeyError::backend_failed(std::string(kRunLoopSourceFailed))},
  };
  for (const auto& c : cases) {
    auto desktop = os::sim::SimDesktop::create();
    desktop->input().fail_tap_creation(c.fail_tap);
    desktop->input().fail_run_loop_source(c.fail_source);
    auto services = desktop->services();
    auto channel = std::make_shared<DispatchChannel>();
    auto result = std::make_shared<core::runtime::Completion<TapStartResult>>();
    // Runs on the test thread: both failure paths return before run_loop, so no thread or join is
    // needed.
    run_event_tap(services.event_taps, services.keyboard, channel, result);
    auto reported = result->wait();
    ASSERT_FALSE(reported.has_value());
    EXPECT_EQ(reported.error(), c.expected);
    EXPECT_TRUE(channel->closed());  // the dispatcher ends with it
    // Holds for the run-loop source failure as well, because that path invalidates the tap it
    // created.
    EXPECT_EQ(desktop->input().live_taps(), 0u);
  }
}

}  // namespace
}  // namespace ov::hotkey::service
