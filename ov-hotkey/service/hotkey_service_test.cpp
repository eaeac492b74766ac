/*
 * Tests the hotkey service end to end against a simulated desktop, a manual clock and a fake
 * handler that records every handler call by name, in order. Each fixture test builds a service
 * through create(), then drives keys, permissions, hotkeys held by other apps and main-thread
 * behaviour on the simulated desktop. It checks the handler's call list, the captured log lines,
 * the bindings and the registrar's claims. Time moves only when a test advances the clock, so
 * gesture timing and the bounded main-thread wait are deterministic; TearDown shuts the service
 * down so its threads end before the next test.
 */
#include "ov-hotkey/service/hotkey_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ov-core/testing/log_capture.h"
#include "ov-hotkey/testing/fake_handler.h"
#include "ov-os/sim/sim_desktop.h"

namespace ov::hotkey::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeHandler;
using ::testing::Not;

// Virtual key codes as the simulated keyboard takes them in press_key and reports them in
// registered_hot_keys.
constexpr std::uint16_t kMacF5 = 96, kMacF8 = 100, kMacF9 = 101, kMacSpace = 49, kMacEscape = 53, kMacLeftOption = 58,
                        kMacA = 0;
// The modifier mask of CommandOrControl+Shift claims.
constexpr std::uint32_t kCmdShift = os::kHotKeyCommand | os::kHotKeyShift;

// Only the recording text varies; cancel and repaste use Escape and F8, so an F8 recording hotkey
// collides with repaste.
HotkeySettings settings_with(std::string hotkey) {
  return HotkeySettings{.hotkey = std::move(hotkey), .cancel_hotkey = "Escape", .repaste_hotkey = "F8"};
}

class HotkeyServiceTest : public ::testing::Test {
 protected:
  // An app is launched and brought to the front so keys that are not swallowed show up in its text
  // field.
  void SetUp() override {
    notes = desktop->launch_app({.bundle_id = "com.example.notes", .name = "Notes"});
    desktop->set_frontmost(notes);
  }
  void TearDown() override {
    // Shut down explicitly because the fixture still holds a reference, so the service's threads
    // end before the desktop and clock members go.
    if (service) service->shutdown();
  }

  HotkeyService& create(HotkeySettings settings) {
    // The service gets the simulated desktop's services and the fixture's manual clock.
    auto deps = HotkeyServiceDeps::from(desktop->services(), clock);
    // No preference files: only another application's claim makes a clash.
    deps.preferences_dir = std::filesystem::path(::testing::TempDir()) / "no-such-preferences";
    auto created = HotkeyService::create(handler, std::move(settings), std::move(deps));
    EXPECT_TRUE(created.has_value());
    service = *created;
    return *service;
  }

  // How many times the handler was called with exactly this recorded name.
  size_t count(const std::string& call) const {
    auto names = handler->names();
    return static_cast<size_t>(std::count(names.begin(), names.end(), call));
  }
  // Presses the recording hotkey's keys, holds them past the quick-tap
  // limit and lets go, waiting for the handler's start and stop.
  void hold_to_talk(std::vector<std::uint16_t> keys) {
    // Presses in order and releases in reverse; advancing the manual clock is the only way the
    // hold time passes.
    for (auto key : keys) desktop->press_key(key);
    ASSERT_TRUE(handler->wait_for("start"));
    clock->advance(300ms);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) desktop->release_key(*it);
    ASSERT_TRUE(handler->wait_for("stop"));
  }

  core::testing::LogCapture logs;
  // Shared by desktop, handler and service, so nothing time-based happens until a test advances
  // it.
  std::shared_ptr<core::runtime::ManualClock> clock = std::make_shared<core::runtime::ManualClock>();
  std::shared_ptr<os::sim::SimDesktop> desktop = os::sim::SimDesktop::create({.clock = clock});
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>(clock);
  std::shared_ptr<HotkeyService> service;
  int32_t notes = 0;
};

// ------------------------------------------------------------ monitoring

TEST_F(HotkeyServiceTest, DeniedListenAccessFailsWithoutATapThreadAndReportsCancelUnavailableOnce) {
  // Denied access makes the start return before a tap thread is spawned.
  desktop->input().set_listen_access(os::ListenAccess::Denied);
  auto& s = create(settings_with("F5"));
  EXPECT_EQ(s.running_monitor(), nullptr);
  EXPECT_TRUE(s.monitor_lacks_permission());
  EXPECT_EQ(desktop->input().taps_created(), 0u);
  EXPECT_TRUE(logs.contains("Hotkey monitoring unavailable (permission needed) [E-HK-03]"));
  // Each later ensure retries, with the same answer and no second notice.
  auto again = s.ensure_monitor(true);
  ASSERT_TRUE(std::holds_alternative<std::string>(again));
  EXPECT_EQ(std::get<std::string>(again),
            "macOS Accessibility permission required for this hotkey. Open System Settings -> Privacy & Security -> "
            "Accessibility and turn on Orvane (and your terminal when running from source), then restart Orvane.");
  // The false notice came from the first failure only; the retry's failure leaves the reported
  // flag unchanged.
  EXPECT_THAT(handler->names(), ElementsAre("cancel_hotkey_available(false)"));

  desktop->input().set_listen_access(os::ListenAccess::Granted);
  // The state is Failed, so restart_monitoring() starts again; the success flips the reported flag
  // and sends true.
  s.restart_monitoring();
  EXPECT_NE(s.running_monitor(), nullptr);
  EXPECT_FALSE(s.monitor_lacks_permission());
  EXPECT_THAT(handler->names(), ElementsAre("cancel_hotkey_available(false)", "cancel_hotkey_available(true)"));
  EXPECT_TRUE(logs.contains("Hotkey monitoring started (macOS)"));
}

TEST_F(HotkeyServiceTest, UndecidedListenAccessFallsBackOnAccessibilityTrust) {
  // Unknown is neither Granted nor Denied, so the start asks about accessibility trust; each pass
  // builds a fresh service whose reported flag starts true.
  for (const bool trusted : {true, false}) {
    desktop->input().set_listen_access(os::ListenAccess::Unknown);
    desktop->set_accessibility_trusted(trusted);
    auto& s = create(settings_with("F5"));
    EXPECT_EQ(s.running_monitor() != nullptr, trusted);
    EXPECT_EQ(s.monitor_lacks_permission(), !trusted);
    s.shutdown();
  }
  // A successful first start reports nothing about the cancel key.
  EXPECT_THAT(handler->names(), ElementsAre("cancel_hotkey_available(false)"));
}

TEST_F(HotkeyServiceTest, TapFailuresLeaveTheMonitorFailedWithTheirTexts) {
  // A failed tap creation surfaces as a permission error; otherwise the run-loop source fails, a
  // backend error that gets the generic text.
  struct Case {
    bool fail_tap;
    bool permission;
    std::string text;
  };
  const Case cases[] = {
      {true, true,
       "macOS Accessibility permission required for this hotkey. Open System Settings -> Privacy & Security -> "
       "Accessibility and turn on Orvane (and your terminal when running from source), then restart Orvane."},
      {false, false,
       "Failed to start low-level keyboard monitoring: hotkey backend failed: CFMachPortCreateRunLoopSource failed. "
       "Check that Orvane is on under System Settings -> Privacy & Security -> Accessibility, then restart Orvane."},
  };
  for (const auto& c : cases) {
    desktop->input().fail_tap_creation(c.fail_tap);
    desktop->input().fail_run_loop_source(!c.fail_tap);
    auto& s = create(settings_with("F5"));
    EXPECT_EQ(s.monitor_lacks_permission(), c.permission);
    // ensure_monitor(false) finds Failed, retries, fails the same way and returns the text.
    auto answer = s.ensure_monitor(false);
    ASSERT_TRUE(std::holds_alternative<std::string>(answer));
    EXPECT_EQ(std::get<std::string>(answer), c.text);
    s.shutdown();
  }
}

TEST_F(HotkeyServiceTest, ConcurrentStartsAfterAFailureRunOneTap) {
  // The first start fails, leaving Failed, so each concurrent ensure_monitor() call goes on to
  // start().
  desktop->input().fail_tap_creation(true);
  auto& s = create(settings_with("F5"));
  desktop->input().fail_tap_creation(false);
  std::vector<std::future<EnsureMonitorResult>> starts;
  // start_mutex_ lets one of them run start_once(); those queued behind it find Running and return
  // the same monitor.
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [&] { return s.ensure_monitor(false); }));
  std::set<const HotkeyMonitor*> monitors;
  for (auto& f : starts) {
    auto result = f.get();
    ASSERT_TRUE(std::holds_alternative<MonitorPtr>(result));
    monitors.insert(std::get<MonitorPtr>(result).get());
  }
  // One monitor object and one tap created and alive show that no second start ran.
  EXPECT_EQ(monitors.size(), 1u);
  EXPECT_EQ(desktop->input().taps_created(), 1u);
  EXPECT_EQ(desktop->input().live_taps(), 1u);
}

TEST(ShortReasonTest, FirstMatchingRuleWins) {
  // The cases show the rule order: "must be claimable" hits the claimable rule before the invalid
  // one, a backend failure text hits the monitoring rule, and text matching no rule falls to "in
  // use".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"This hotkey is reserved by the system", "reserved by system"},
      {"needs PERMISSION", "permission needed"},
      {"the registration timed out", "timed out"},
      {"Hotkey must be claimable as a global hotkey.", "in use"},
      {"Hotkey registration failed: x. Please restart the application.", "monitoring unavailable"},
      {"hotkey backend failed: CFMachPortCreateRunLoopSource failed", "monitoring unavailable"},
      {"Invalid key: Foo", "invalid"},
      {"Multiple non-modifier keys found", "invalid"},
      {"another app has this hotkey", "in use"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(short_reason(text), reason) << text;
}

// ------------------------------------------------------------ the keyboard, end to end

TEST_F(HotkeyServiceTest, HoldToTalkOnTheKeyboardStartsAndStopsAndTheClaimedKeyNeverTypes) {
  // Alt+Space is claimed with the Option modifier, so the registrar swallows it while the tap
  // still sees the keys for the gesture.
  auto& s = create(settings_with("Alt+Space"));
  s.register_recording_hotkey();
  EXPECT_THAT(desktop->input().registered_hot_keys(), Contains(std::pair{kMacSpace, os::kHotKeyOption}));
  EXPECT_TRUE(logs.contains("Recording hotkey set: Alt+Space (hold, exclusive)"));

  hold_to_talk({kMacLeftOption, kMacSpace});
  EXPECT_THAT(handler->names(),
              ElementsAre("clash(Alt+Space, 2)", "key_held(true)", "start", "key_held(false)", "stop"));
  // Empty text shows the claimed space never reached the focused app.
  EXPECT_EQ(desktop->field_text(notes), "");
  // The same key without the claim's modifier reaches the field.
  desktop->press_key(kMacSpace);
  desktop->release_key(kMacSpace);
  EXPECT_EQ(desktop->field_text(notes), " ");
}

TEST_F(HotkeyServiceTest, WithTheMonitorDownAClaimedHotkeyStillRecords) {
  // With listen access denied no monitor runs, yet the registrar claim is made and its swallowed
  // presses still drive the gesture.
  desktop->input().set_listen_access(os::ListenAccess::Denied);
  auto& s = create(settings_with("F5"));
  s.register_recording_hotkey();
  const auto binding = s.bindings().recording;
  ASSERT_TRUE(binding.has_value());
  EXPECT_TRUE(binding->swallow.has_value());
  EXPECT_FALSE(binding->registered_with_monitor);
  hold_to_talk({kMacF5});
}

TEST_F(HotkeyServiceTest, CancelKeyCancelsWhileSwitchedOn) {
  auto& s = create(settings_with("F5"));
  // Escape is the cancel key only while switched on; switching off removes its binding from the
  // running monitor's keyboard state.
  s.set_transient_cancel_hotkey(true);
  desktop->press_key(kMacEscape);
  EXPECT_TRUE(handler->wait_for("cancel"));
  s.set_transient_cancel_hotkey(false);
  EXPECT_FALSE(s.running_monitor()->keyboard->binding(BindingId::Cancel).has_value());
}

TEST_F(HotkeyServiceTest, ToggleFromASecondLaunchStopsEvenInHoldMode) {
  auto& s = create(settings_with("F5"));
  // The handler reports a recording in progress, so the forced toggle press stops it.
  handler->recording = true;
  s.toggle();
  EXPECT_THAT(handler->names(), Contains("stop"));
}

TEST_F(HotkeyServiceTest, ARegistrarPressTheTapMissedActsOnlyForAnElevatedTarget) {
  auto settings = settings_with("F5");
  // Toggle mode, so a registrar press can stop a recording.
  settings.toggle = true;
  auto& s = create(settings);
  s.register_recording_hotkey();
  // The number under which the F5 claim is keyed in the swallow table.
  const std::uint32_t f5 = RegistrarHotkey{0, 63}.number();
  ASSERT_TRUE(s.swallow_table().contains(f5));
  handler->clear();
  s.on_registrar_event(f5, true);  // an ordinary target: the tap delivers the key itself
  EXPECT_TRUE(handler->names().empty());
  // With an elevated target the press is handled: while idle it asks the handler to check the
  // target, and the following release is ignored.
  handler->target_elevated = true;
  s.on_registrar_event(f5, true);
  s.on_registrar_event(f5, false);  // releases are the tap's
  EXPECT_THAT(handler->names(), ElementsAre("check_elevated_target"));
  handler->recording = true;
  // While recording, a registrar press ends the recording as a toggle press would.
  s.on_registrar_event(f5, true);
  EXPECT_THAT(handler->names(), ElementsAre("check_elevated_target", "key_held(false)", "stop"));
}

// ------------------------------------------------------------ roles and fallbacks

TEST_F(HotkeyServiceTest, AHotkeyHeldByAnotherApplicationIsBoundListenOnlyWithAClash) {
  // Another app holds plain F5, so the exclusive claim fails and the binding is listen-only
  // through the monitor, flagged as held elsewhere.
  desktop->input().hold_elsewhere(kMacF5, 0);
  auto& s = create(settings_with("F5"));
  s.register_recording_hotkey();
  const auto binding = s.bindings().recording;
  ASSERT_TRUE(binding.has_value());
  EXPECT_FALSE(binding->swallow.has_value());
  EXPECT_TRUE(binding->registered_with_monitor);
  EXPECT_TRUE(binding->held_by_other_app);
  EXPECT_TRUE(logs.contains("F5: exclusive use unavailable; key also reaches the focused app"));
  EXPECT_TRUE(logs.contains("Recording hotkey set: F5 (hold, listen-only)"));
  EXPECT_THAT(handler->names(), ElementsAre("clash(F5, 0)"));
  // The tap still sees it.
  hold_to_talk({kMacF5});
}

TEST_F(HotkeyServiceTest, MissingPermissionUsesAFallbackForThisRunOnly) {
  desktop->input().set_listen_access(os::ListenAccess::Denied);
  // Fn needs the monitor, which is down, so a default is used for this run: the stored setting
  // stays Fn and nothing is saved.
  auto& s = create(settings_with("Fn"));
  s.register_recording_hotkey();
  EXPECT_THAT(handler->names(), ElementsAre("cancel_hotkey_available(false)", "fallback_used(Fn, F8)", "clash(F8, 2)"));
  EXPECT_EQ(s.bindings().recording_accelerator, "Fn");
  EXPECT_TRUE(logs.contains("Recording hotkey Fn unavailable (permission needed); trying defaults [E-HK-05]"));
}

TEST_F(HotkeyServiceTest, AReservedHotkeyIsReplacedInTheSettings) {
  // A hotkey reserved by the system is replaced by a default that is also written to the settings,
  // hence the save_hotkey call.
  auto& s = create(settings_with("CommandOrControl+Space"));
  s.register_recording_hotkey();
  EXPECT_TRUE(logs.contains(
      "Recording hotkey CommandOrControl+Space unavailable (reserved by system); trying defaults [E-HK-05]"));
  EXPECT_THAT(handler->names(),
              ElementsAre("fallback_used(CommandOrControl+Space, Fn)", "save_hotkey(0, Fn)", "clash(Fn, 2)"));
  EXPECT_EQ(s.bindings().recording_accelerator, "Fn");
}

TEST_F(HotkeyServiceTest, WhenEveryDefaultFailsTheAppIsToldOnceAndNoClashIsSent) {
  // The monitor cannot start and every default is held elsewhere; the log counts and the single
  // hotkeys_unavailable call show the user is told once, with no clash notice.
  desktop->input().fail_run_loop_source(true);
  for (auto [key, modifiers] : {std::pair{kMacF5, 0u}, {kMacF8, 0u}, {kMacF8, kCmdShift}, {kMacF9, kCmdShift}}) {
    desktop->input().hold_elsewhere(key, modifiers);
  }
  auto& s = create(settings_with("F5"));
  // Drops the calls made during creation so only the registration's calls are checked.
  handler->clear();
  s.register_recording_hotkey();
  EXPECT_EQ(logs.count_containing("[E-HK-05]"), 1u);
  EXPECT_EQ(logs.count_containing("[E-HK-07]"), 4u);
  EXPECT_EQ(logs.count_containing("[E-HK-06]"), 1u);
  EXPECT_THAT(handler->names(), ElementsAre(fmt::format("hotkeys_unavailable({})", kNoHotkeyMessage)));
  EXPECT_FALSE(s.bindings().recording.has_value());
}

TEST_F(HotkeyServiceTest, TheCancelKeyFallsBackToEscapeWithANoticeEachTime) {
  auto settings = settings_with("F5");
  // Hyper+Q cannot be bound, so each switch-on falls back to Escape: the notice is sent every time
  // while the log line appears once.
  settings.cancel_hotkey = "Hyper+Q";
  auto& s = create(settings);
  const std::string notice = fmt::format("notify(Cancel hotkey unavailable, Using {} to cancel transcription.)",
                                         format_hotkey_display("Escape", KeyNaming::Mac));
  for (int i = 0; i < 2; ++i) {
    s.set_transient_cancel_hotkey(true);
    s.set_transient_cancel_hotkey(false);
  }
  EXPECT_EQ(count(notice), 2u);
  EXPECT_EQ(logs.count_containing("[E-HK-11]"), 1u);
  s.set_transient_cancel_hotkey(true);
  EXPECT_EQ(s.bindings().cancel->accelerator, "Escape");
  desktop->press_key(kMacEscape);
  EXPECT_TRUE(handler->wait_for("cancel"));
}

// Recording takes F8, so the configured repaste F8 clashes and is skipped; the next candidate is
// held elsewhere, and no repaste binding remains.
TEST_F(HotkeyServiceTest, RepasteWalksItsCandidates) {
  auto settings = settings_with("F8");
  auto& s = create(settings);
  s.register_recording_hotkey();
  desktop->input().hold_elsewhere(kMacF8, kCmdShift);
  s.register_repaste_hotkey();
  EXPECT_TRUE(logs.contains("Repaste hotkey F8 clashes with another hotkey; skipped [E-HK-12]"));
  EXPECT_TRUE(logs.contains("Repaste hotkey CommandOrControl+Shift+F8 unavailable (in use) [E-HK-13]"));
  EXPECT_TRUE(logs.contains("No repaste hotkey could be set (configured F8) [E-HK-14]"));
  EXPECT_FALSE(s.bindings().repaste.has_value());
}

TEST_F(HotkeyServiceTest, RepasteFallsBackToAClaimableDefaultAndFires) {
  // The same F8 clash, but with CommandOrControl+Shift+F8 free the fallback is claimed and a
  // notice names it.
  auto& s = create(settings_with("F8"));
  s.register_recording_hotkey();
  s.register_repaste_hotkey();
  EXPECT_THAT(handler->names(),
              Contains(fmt::format("notify(Repaste hotkey unavailable, Using {} for repaste instead.)",
                                   format_hotkey_display("CommandOrControl+Shift+F8", KeyNaming::Mac))));
  EXPECT_THAT(desktop->input().registered_hot_keys(), Contains(std::pair{kMacF8, kCmdShift}));
  EXPECT_EQ(s.bindings().repaste_accelerator, "F8");  // the setting is never changed
  desktop->press_key(55);                             // left Command
  desktop->press_key(56);                             // left Shift
  desktop->press_key(kMacF8);
  EXPECT_TRUE(handler->wait_for("repaste"));
}

TEST_F(HotkeyServiceTest, AFailedChangeKeepsThePreviousHotkey) {
  auto& s = create(settings_with("F5"));
  s.register_recording_hotkey();
  // A reserved hotkey fails the change with kReservedError; the old binding and setting stay and
  // still work.
  auto changed = s.update_recording_hotkey(false, "CommandOrControl+Space");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), kReservedError);
  EXPECT_TRUE(
      logs.contains("New hotkey CommandOrControl+Space unavailable (reserved by system); keeping previous [E-HK-09]"));
  EXPECT_EQ(s.bindings().recording->accelerator, "F5");
  EXPECT_EQ(s.bindings().recording_accelerator, "F5");
  hold_to_talk({kMacF5});
}

TEST_F(HotkeyServiceTest, ApplyingAHotkeyAnswersByOutcome) {
  auto settings = settings_with("F5");
  settings.secondary_hotkey = "F6";
  auto& s = create(settings);
  s.register_recording_hotkey();
  ASSERT_TRUE(s.bindings().secondary.has_value());

  // An empty primary hotkey is invalid.
  EXPECT_EQ(s.validate_and_apply_hotkey(HotkeyRole::Recording, ""),
            (HotkeySetOutcome{HotkeySetStatus::Invalid, std::string(kEmptyAcceleratorError)}));
  // An empty second hotkey removes it.
  EXPECT_EQ(s.validate_and_apply_hotkey(HotkeyRole::Secondary, ""), (HotkeySetOutcome{HotkeySetStatus::Saved, ""}));
  EXPECT_FALSE(s.bindings().secondary.has_value());
  EXPECT_EQ(s.bindings().secondary_accelerator, "");
  EXPECT_THAT(handler->names(), Contains("save_hotkey(1, )"));
  // A repaste key the registrar cannot claim.
  EXPECT_EQ(s.validate_and_apply_hotkey(HotkeyRole::Repaste, "LeftControl+K"),
            (HotkeySetOutcome{HotkeySetStatus::Unavailable, std::string(kNotClaimableError)}));
  // A settings write that fails is not reported as saved.
  handler->save_error = "Couldn't save settings";
  EXPECT_EQ(s.validate_and_apply_hotkey(HotkeyRole::Recording, "F7"),
            (HotkeySetOutcome{HotkeySetStatus::Unavailable, "Couldn't save settings"}));
}

TEST_F(HotkeyServiceTest, RoleUsingHotkeyComparesNormalisedForms) {
  HotkeyBindings b;
  b.recording_accelerator = "F8";
  b.cancel_accelerator = "Escape";
  b.repaste_accelerator = "Escape";
  // "esc" and "Escape" match after normalising, and the role asked about is never reported against
  // itself.
  EXPECT_EQ(role_using_hotkey(b, HotkeyRole::Cancel, "esc"), HotkeyRole::Repaste);
  EXPECT_EQ(role_using_hotkey(b, HotkeyRole::Repaste, "F8"), HotkeyRole::Recording);
  EXPECT_EQ(role_using_hotkey(b, HotkeyRole::Recording, "F8"), std::nullopt);
  EXPECT_EQ(role_using_hotkey(b, HotkeyRole::Secondary, ""), std::nullopt);
  b.recording = RoleBinding{.accelerator = "Fn"};  // a bound fallback counts, not the setting
  EXPECT_EQ(role_using_hotkey(b, HotkeyRole::Repaste, "F8"), std::nullopt);
}

TEST_F(HotkeyServiceTest, ReplacingTheSettingsSaysWhichRegistrationsAreDue) {
  auto& s = create(settings_with("F5"));
  const HotkeySettings base = settings_with("F5");
  struct Case {
    const char* what;
    std::function<void(HotkeySettings&)> change;
    bool cancel_on;
    DueRegistrations due;
  };
  const std::vector<Case> cases = {
      {"nothing", [](HotkeySettings&) {}, false, {}},
      {"recording text", [](HotkeySettings& h) { h.hotkey = "F6"; }, false, {true, false, true}},
      {"secondary text", [](HotkeySettings& h) { h.secondary_hotkey = "F7"; }, false, {true, false, true}},
      {"toggle flag alone", [](HotkeySettings& h) { h.toggle = !h.toggle; }, false, {true, false, false}},
      {"cancel text, key off", [](HotkeySettings& h) { h.cancel_hotkey = "F9"; }, false, {false, false, true}},
      {"cancel text, key on", [](HotkeySettings& h) { h.cancel_hotkey = "F9"; }, true, {false, true, true}},
      {"repaste text", [](HotkeySettings& h) { h.repaste_hotkey = "F10"; }, false, {false, false, true}},
  };
  for (const auto& c : cases) {
    (void)s.replace_settings(base);
    s.set_transient_cancel_hotkey(c.cancel_on);
    HotkeySettings next = base;
    c.change(next);
    // The toggle flag alone makes only recording due; every text change makes repaste due; the
    // cancel text counts only while the cancel key is on.
    EXPECT_EQ(s.replace_settings(next), c.due) << c.what;
    // The stored copy is the new one: the same settings again are due nowhere.
    EXPECT_EQ(s.replace_settings(next), DueRegistrations{}) << c.what;
  }
  s.set_transient_cancel_hotkey(false);
}

// ------------------------------------------------------------ the main thread

TEST_F(HotkeyServiceTest, ARegistrationTheMainThreadNeverRunsGivesUpAfterItsBound) {
  auto& s = create(settings_with("F5"));
  // With the main thread busy, the registration task is queued and not run, so swallow_add waits.
  handler->main_thread_busy = true;
  const RegistrarHotkey f5{0, 63};
  auto claim = std::async(std::launch::async, [&] { return s.swallow_add(SwallowRole::Recording, f5); });
  // The timer thread and the claim's wait.
  ASSERT_TRUE(clock->wait_for_blocked_waiters(2));
  // Advancing by exactly the bound ends the wait with kMainThreadDidNotRun and leaves no swallow
  // entry.
  clock->advance(kMainThreadWait);
  auto result = claim.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), backend::macos::RegistrarFailure(std::string(kMainThreadDidNotRun)));
  EXPECT_TRUE(s.swallow_table().empty());
  // The task that runs late registers nothing.
  handler->run_queued_main_thread_tasks();
  EXPECT_TRUE(desktop->input().registered_hot_keys().empty());
}

TEST_F(HotkeyServiceTest, ADroppedMainThreadTaskFailsAtOnce) {
  auto& s = create(settings_with("F5"));
  handler->main_thread_busy = true;
  auto claim = std::async(std::launch::async, [&] { return s.register_on_main_thread({0, 63}); });
  ASSERT_TRUE(clock->wait_for_blocked_waiters(2));
  // Dropping the queued task destroys it unrun, which the waiter sees at once, with no clock
  // advance.
  handler->drop_queued_main_thread_tasks();
  auto result = claim.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), backend::macos::RegistrarFailure(std::string(kMainThreadDidNotRun)));
}

TEST_F(HotkeyServiceTest, WithoutTheEventHandlerEveryHotkeyIsListenOnly) {
  // A failed handler install makes registrar creation fail, so has_registrar() is false and every
  // binding is listen-only.
  desktop->input().fail_handler_install(true);
  auto& s = create(settings_with("F5"));
  EXPECT_FALSE(s.has_registrar());
  EXPECT_TRUE(logs.contains("Exclusive hotkeys unavailable; hotkeys may also reach the focused app [E-HK-01]"));
  s.register_recording_hotkey();
  EXPECT_TRUE(logs.contains("Recording hotkey set: F5 (hold, listen-only)"));
}

}  // namespace
}  // namespace ov::hotkey::service

namespace ov::hotkey::service {
namespace {

TEST(HotkeySettingsTest, SnapshotCopiesTheHotkeySettings) {
  // A fresh directory so load_settings starts from its defaults.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "hotkey-settings-snapshot";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto config = core::config::load_settings(dir, "1.0.0");
  ASSERT_NE(config, nullptr);
  // The defaults as the snapshot copies them; an update to the user settings shows in the next
  // snapshot.
  EXPECT_EQ(
      hotkey_settings_snapshot(*config),
      (HotkeySettings{.hotkey = "Control+Space", .cancel_hotkey = "Escape", .repaste_hotkey = "F8", .toggle = true}));
  ASSERT_TRUE(config->update_user([](core::config::UserConfig& user) {
    user.secondary_hotkey = "F6";
    user.toggle_recording_hotkey = false;
  }));
  const auto snapshot = hotkey_settings_snapshot(*config);
  EXPECT_EQ(snapshot.secondary_hotkey, "F6");
  EXPECT_FALSE(snapshot.toggle);
}

}  // namespace
}  // namespace ov::hotkey::service
