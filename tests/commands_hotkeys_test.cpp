// The main page's hotkey commands through the bridge, with keys pressed on
// the simulated keyboard: setting, resetting and showing hotkeys, and
// capturing the next key combination.

#include <fstream>

#include "app/hotkeys/hotkeys.h"
#include "app/recording/controller.h"
#include "ov-core/files.h"
#include "ov-hotkey/service/accelerators.h"
#include "ov-os/sim/sim_microphones.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

// macOS virtual key codes, as the simulated keyboard takes them.
constexpr uint16_t kMacK = 40, kMacSpace = 49, kMacF5 = 96, kMacF8 = 100, kMacFn = 63;
// Modifier codes keep left and right apart so that captures can report one side's key, such as
// RightShift.
constexpr uint16_t kMacCommand = 55, kMacLeftShift = 56, kMacRightShift = 60, kMacLeftOption = 58, kMacLeftControl = 59;

// Expected word for word in timed-out capture answers for the recording and secondary roles only.
constexpr std::string_view kHint =
    "Timed out waiting for hotkey input. If you are trying to use fn/Globe on macOS, open System Settings > Keyboard "
    "and set \"Press Globe key to\" to \"Do Nothing\". Fn works best on Apple built-in or Magic Keyboard hardware and "
    "may not be detectable on some external keyboards.";

using Pending = std::shared_ptr<ov::core::runtime::Completion<ov::webview::CommandAnswer>>;

// Fixture for hotkey commands: each test writes its own settings file before start_with() starts
// the app, and keys are driven through the simulated desktop. Commands that wait for keys are
// invoked without waiting, kept as Pending and awaited with answer_of() after the key presses.
class CommandsHotkeys : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Tests that need no hotkey service clear this before calling start_with().
    with_hotkeys = true;
  }

  // The default user settings give recording F5, cancel Escape and repaste F7, which the conflict
  // cases rely on.
  void start_with(const std::string& user = R"({"hotkey": "F5", "cancelTranscriptionHotkey": "Escape",
                                                "repasteTranscriptionHotkey": "F7"})") {
    std::filesystem::create_directories(data_dir());
    // Written before start() so the app loads these settings on launch.
    std::ofstream(data_dir() / "config.json") << R"({"version": 5, "user": )" << user << "}";
    start();
    ready_main_page();
    if (with_hotkeys) {
      // Only when hotkeys are expected; without this wait, commands could run before the service
      // is filled.
      ASSERT_TRUE(eventually([&] { return app()->hotkey_service.filled(); })) << "no hotkey service";
    }
  }

  Json answer(const std::string& name, Json args = Json::object()) {
    // invoke() returns at once; answer_of() waits for the answer.
    return answer_of(backend->invoke("main", name, std::move(args)), name);
  }
  static Json answer_of(const Pending& pending, const std::string& name = "the command") {
    // Polls until the command answers, so it can be used after keys are pressed for a capture that
    // is still waiting.
    if (!eventually([&] { return pending->ready(); })) {
      ADD_FAILURE() << name << " was not answered";
      return Json();
    }
    auto result = *pending->try_get();
    if (!result) {
      ADD_FAILURE() << name << " was rejected: " << result.error();
      return Json();
    }
    return std::get<Json>(*result);
  }
  // True only when the bridge refuses the call; an answered failure outcome counts as not
  // rejected.
  bool rejected(const std::string& name, Json args) { return !call(*backend, "main", name, std::move(args)); }
  Json set(Json role, const std::string& hotkey) {
    return answer("set_hotkey", Json{{"role", role}, {"hotkey", hotkey}});
  }

  Json stored_user() const {
    auto text = ov::core::read_file(data_dir() / "config.json");
    return text ? Json::parse(*text, nullptr, false)["user"] : Json();
  }
  ov::hotkey::service::HotkeyService& hotkey_service() {
    return std::dynamic_pointer_cast<AppHotkeyService>(app()->hotkey_service.get())->service();
  }
  bool capture_open() {
    auto monitor = hotkey_service().running_monitor();
    // False when no monitor runs, so it can be polled before or after a capture.
    return monitor && monitor->keyboard->capture_active();
  }
  bool key_seen(uint16_t linux_code) {
    auto monitor = hotkey_service().running_monitor();
    // Looks up a Linux key code in the monitor's pressed set, not a macOS code.
    return monitor && monitor->keyboard->pressed_keys().contains(linux_code);
  }
  // Starts a capture and waits until it listens.
  Pending begin_capture(const std::string& role) {
    auto pending = backend->invoke("main", "capture_hotkey", Json{{"role", role}});
    // Also stops waiting if the command already answered, so failed captures do not wait out the
    // timeout.
    EXPECT_TRUE(eventually([&] { return capture_open() || pending->ready(); })) << "the capture did not open";
    return pending;
  }
  size_t events_named(std::string_view name) const {
    size_t n = 0;
    // Adds one for each event with this name; the bool converts to 0 or 1.
    for (const auto& e : page_events()) n += e.name == name;
    return n;
  }
};

TEST_F(CommandsHotkeys, WithoutAHotkeyServiceEveryChangeIsUnavailable) {
  // Cleared before start_with(), so it does not wait for a hotkey service.
  with_hotkeys = false;
  start_with();
  const Json unavailable{{"outcome", "unavailable"}, {"error", "Hotkeys are unavailable"}};
  EXPECT_EQ(set("recording", "F8").dump(), unavailable.dump());
  EXPECT_EQ(answer("reset_hotkey_to_default").dump(), unavailable.dump());
  // Capture reports "failed" rather than "unavailable" in this case.
  EXPECT_EQ(answer("capture_hotkey", Json{{"role", "recording"}}).dump(),
            R"({"outcome":"failed","error":"Hotkeys are unavailable"})");
  // The stored recording hotkey keeps its F5.
  EXPECT_EQ(stored_user()["hotkey"], "F5");
}

TEST_F(CommandsHotkeys, SetHotkeyChecksTheOtherRolesThenValidatesBindsAndStores) {
  start_with();
  namespace hk = ov::hotkey::service;
  struct Case {
    const char* role;
    const char* hotkey;
    const char* outcome;
    std::string error;
  };
  // In order: each case sees the settings the earlier ones left.
  const Case cases[] = {
      {"secondary", "F5", "conflict", "This hotkey is already used for recording hotkey."},
      {"cancel", "F7", "conflict", "This hotkey is already used for repaste hotkey."},
      {"recording", "", "invalid", "Accelerator must be a non-empty string"},
      {"recording", "K", "invalid", std::string(hk::kRecordingModifierError)},
      {"repaste", "K", "invalid", std::string(hk::kTransientModifierError)},
      {"cancel", "Control+Alt", "invalid", "Hotkey must include a main key"},
      {"recording", "Control+Alt", "saved", ""},
      {"recording", "Control+Alt", "saved", ""},  // its own hotkey is no conflict
      {"secondary", "F8", "saved", ""},
      {"cancel", "F8", "conflict", "This hotkey is already used for second recording hotkey."},
      {"secondary", "", "saved", ""},  // clears the role
      {"cancel", "F8", "saved", ""},
      {"repaste", "", "saved", ""},
  };
  for (const auto& c : cases) {
    Json expected{{"outcome", c.outcome}};
    if (!c.error.empty()) expected["error"] = c.error;
    EXPECT_EQ(set(c.role, c.hotkey).dump(), expected.dump()) << c.role << " " << c.hotkey;
  }
  const Json user = stored_user();
  EXPECT_EQ(user["hotkey"], "Control+Alt");
  // A cleared role may be stored empty or left out, so only the old F8 is ruled out.
  EXPECT_NE(user.value("secondaryHotkey", Json()), Json("F8")) << "the role was cleared";
  EXPECT_EQ(user["cancelTranscriptionHotkey"], "F8");
  EXPECT_EQ(user["repasteTranscriptionHotkey"], "");
  EXPECT_EQ(log_count("Recording hotkey changed to Control+Alt"), 2u);
  EXPECT_EQ(log_count("Secondary hotkey changed to F8"), 1u);
  EXPECT_EQ(log_count("Cancel hotkey changed to F8"), 1u);
  // Six saved cases, six log lines: recording twice, secondary twice (F8 then clear), cancel and
  // repaste once each; refused cases log nothing.
  EXPECT_EQ(log_count("hotkey changed to"), 6u) << "only saved changes are logged";
}

TEST_F(CommandsHotkeys, RoleIsANameOrAnObjectWithThatNameAndNull) {
  start_with();
  EXPECT_EQ(set(Json{{"repaste", nullptr}}, "F6").dump(), R"({"outcome":"saved"})");
  EXPECT_EQ(stored_user()["repasteTranscriptionHotkey"], "F6");
  // Rejected by the bridge: a capitalized name, a non-null value, an object with two names, a
  // number and null, for both set and capture.
  for (const Json& role :
       {Json("Repaste"), Json{{"repaste", true}}, Json{{"repaste", nullptr}, {"cancel", nullptr}}, Json(3), Json()}) {
    EXPECT_TRUE(rejected("set_hotkey", Json{{"role", role}, {"hotkey", "F9"}})) << role.dump();
    EXPECT_TRUE(rejected("capture_hotkey", Json{{"role", role}})) << role.dump();
  }
  // A missing or non-text hotkey is also a rejection, and the stored F6 stays.
  EXPECT_TRUE(rejected("set_hotkey", Json{{"role", "cancel"}}));
  EXPECT_TRUE(rejected("set_hotkey", Json{{"role", "cancel"}, {"hotkey", 8}}));
  EXPECT_EQ(stored_user()["repasteTranscriptionHotkey"], "F6");
}

TEST_F(CommandsHotkeys, ResetBindsTheDefaultEvenWhenAnotherRoleUsesIt) {
  start_with();
  ASSERT_EQ(set("repaste", "Control+Space").dump(), R"({"outcome":"saved"})");
  // Reset gives recording Control+Space without the conflict check that set_hotkey applies, so
  // both roles end up holding it.
  EXPECT_EQ(answer("reset_hotkey_to_default").dump(), R"({"outcome":"saved"})");
  const Json user = stored_user();
  EXPECT_EQ(user["hotkey"], "Control+Space");
  EXPECT_EQ(user["repasteTranscriptionHotkey"], "Control+Space");
  EXPECT_EQ(log_count("Recording hotkey changed to Control+Space"), 1u);
}

TEST_F(CommandsHotkeys, FormatShowsTheMacNames) {
  start_with();
  const std::pair<const char*, const char*> cases[] = {
      {"Fn", "fn"},
      {"", ""},
      {"Control+Space", "Ctrl + Space"},
      {"CommandOrControl+Shift+Space", "Cmd + Shift + Space"},
      {"RightAlt", "Right Alt"},
  };
  // Each hotkey string maps to its shown form; an empty hotkey shows as empty, and a missing
  // argument is rejected.
  for (const auto& [hotkey, shown] : cases) EXPECT_EQ(answer("format_hotkey", Json{{"hotkey", hotkey}}), shown);
  EXPECT_TRUE(rejected("format_hotkey", Json::object()));
}

TEST_F(CommandsHotkeys, CaptureAnswersTheFirstCombinationPressed) {
  start_with();
  struct Case {
    const char* what;
    const char* role;
    std::vector<uint16_t> held_before;
    // Presses (key) and releases (~key), in order.
    std::vector<int> steps;
    const char* hotkey;
    bool confirm;
  };
  // needsConfirmation is true only for the recording role's RightShift and Shift; cancel's
  // RightShift and secondary's Control+Alt do not ask.
  const Case cases[] = {
      {"modifiers and a key", "recording", {}, {kMacCommand, kMacLeftShift, kMacK}, "CommandOrControl+Shift+K", false},
      {"one side's modifier", "recording", {}, {kMacRightShift, ~kMacRightShift}, "RightShift", true},
      {"one side's modifier, cancel", "cancel", {}, {kMacRightShift, ~kMacRightShift}, "RightShift", false},
      {"modifiers alone", "secondary", {}, {kMacLeftControl, kMacLeftOption, ~kMacLeftOption}, "Control+Alt", false},
      {"both keys of one kind", "recording", {}, {kMacLeftShift, kMacRightShift, ~kMacRightShift}, "Shift", true},
      {"Fn while Command is held", "recording", {}, {kMacCommand, kMacFn}, "Fn", false},
      {"a function key", "repaste", {}, {kMacF8}, "F8", false},
      {"a letter alone", "recording", {}, {kMacK}, "K", false},
      {"a modifier held before", "recording", {kMacCommand}, {kMacSpace}, "CommandOrControl+Space", false},
      {"the recording hotkey itself", "recording", {}, {kMacF5}, "F5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> down;
    for (uint16_t key : c.held_before) {
      desktop->press_key(key);
      down.push_back(key);
    }
    // Cases with keys held beforehand wait until the monitor's pressed set holds code 125 before
    // the capture starts; cases without such keys pass at once.
    ASSERT_TRUE(eventually([&] { return c.held_before.empty() || key_seen(125); }));
    auto pending = begin_capture(c.role);
    for (int step : c.steps) {
      if (step >= 0) {
        desktop->press_key(static_cast<uint16_t>(step));
        down.push_back(static_cast<uint16_t>(step));
      } else {
        desktop->release_key(static_cast<uint16_t>(~step));
        // Removes the released key so that only keys still down are released after the answer.
        std::erase(down, static_cast<uint16_t>(~step));
      }
    }
    EXPECT_EQ(answer_of(pending).dump(),
              Json({{"outcome", "captured"}, {"hotkey", c.hotkey}, {"needsConfirmation", c.confirm}}).dump());
    EXPECT_FALSE(capture_open()) << "the capture gives the keys back";
    // Releasing what is still held and waiting for an empty pressed set keeps keys from leaking
    // into the next case.
    for (uint16_t key : down) desktop->release_key(key);
    ASSERT_TRUE(eventually([&] { return hotkey_service().running_monitor()->keyboard->pressed_keys().empty(); }));
  }
  // This includes pressing F5, the recording hotkey, during a capture.
  EXPECT_EQ(events_named("recording-started"), 0u) << "a captured hotkey starts no dictation";
}

TEST_F(CommandsHotkeys, CaptureTimesOutAfterTenSecondsWithTheHintForRecordingRoles) {
  start_with();
  for (const std::string role : {"recording", "secondary", "cancel", "repaste"}) {
    auto pending = begin_capture(role);
    // The clock is simulated: 9990 ms leaves the capture waiting, and 10 ms more reaches 10000 ms,
    // which times it out.
    clock->advance(std::chrono::milliseconds(9990));
    EXPECT_FALSE(pending->ready()) << role;
    clock->advance(std::chrono::milliseconds(10));
    Json expected{{"outcome", "timedOut"}};
    // The hint is attached only for the two recording roles.
    if (role == "recording" || role == "secondary") expected["hint"] = std::string(kHint);
    EXPECT_EQ(answer_of(pending).dump(), expected.dump()) << role;
    EXPECT_FALSE(capture_open());
  }
}

TEST_F(CommandsHotkeys, ACaptureEndsAHoldToTalkInProgress) {
  desktop->system().set_microphone_status(3);
  desktop->microphones().plug(ov::os::sim::simple_microphone("mic-1", "Studio Mic", 16000), true);
  // toggleRecordingHotkey false makes F5 hold-to-talk, so the recording lasts while the key is
  // down.
  start_with(R"({"hotkey": "F5", "toggleRecordingHotkey": false, "muteSystemAudioDuringRecording": false})");
  sign_in();
  auto controller = std::dynamic_pointer_cast<recording::RecordingController>(app()->recording_controller.get());
  ASSERT_NE(controller, nullptr);
  desktop->press_key(kMacF5);
  ASSERT_TRUE(eventually([&] { return controller->is_recording(); })) << "the hold did not start a recording";

  auto pending = begin_capture("cancel");
  // Opening the capture stops the held recording although F5 has not been released.
  EXPECT_TRUE(eventually([&] { return !controller->is_recording(); })) << "the held recording goes on";
  // The hotkey's own release now belongs to the capture and changes nothing.
  desktop->release_key(kMacF5);
  desktop->press_key(kMacF8);
  EXPECT_EQ(answer_of(pending)["hotkey"], "F8");
  EXPECT_FALSE(controller->state->key_held.load()) << "the application is told no hotkey is held";
  desktop->release_key(kMacF8);
}

TEST_F(CommandsHotkeys, CaptureFailsWithTheMonitorsTextWhenMonitoringCannotStart) {
  // Denied listen access makes the monitor fail to start, and its text becomes the error.
  desktop->input().set_listen_access(ov::os::ListenAccess::Denied);
  start_with();
  const Json answered = answer("capture_hotkey", Json{{"role", "recording"}});
  EXPECT_EQ(answered["outcome"], "failed") << answered.dump();
  // Only the start of the text is fixed; the monitor may add more after it.
  EXPECT_TRUE(answered.value("error", "").starts_with("macOS Accessibility permission required for this hotkey."))
      << answered.dump();
}

TEST_F(CommandsHotkeys, SetHotkeyOrANewerCaptureCancelsAWaitingCapture) {
  start_with();
  auto first = begin_capture("recording");
  // Cancelled even though this change is refused.
  EXPECT_EQ(set("recording", "K")["outcome"], "invalid");
  EXPECT_EQ(answer_of(first).dump(), R"({"outcome":"cancelled"})");

  auto older = begin_capture("recording");
  // Invoked without waiting so it can replace the older capture while that one is still listening.
  auto newer = backend->invoke("main", "capture_hotkey", Json{{"role", "cancel"}});
  EXPECT_EQ(answer_of(older).dump(), R"({"outcome":"cancelled"})");
  // The newer capture must open after the older one is cancelled; the F8 press then goes to the
  // cancel role.
  ASSERT_TRUE(eventually([&] { return capture_open(); })) << "the older capture left the newer one's slot alone";
  desktop->press_key(kMacF8);
  EXPECT_EQ(answer_of(newer).dump(), R"({"outcome":"captured","hotkey":"F8","needsConfirmation":false})");
  desktop->release_key(kMacF8);
}

}  // namespace
}  // namespace orvane::testing
