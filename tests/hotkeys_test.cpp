// The hotkey service inside the whole application: keys pressed on the
// simulated keyboard start, stop and cancel real dictations through the
// application's handler, and registration notices reach the main window.

#include "app/hotkeys/hotkeys.h"

#include <fstream>

#include "app/indicator/indicator.h"
#include "app/ui/main_window.h"
#include "app/recording/controller.h"
#include "ov-backend/auth.h"
#include "ov-os/sim/sim_microphones.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using Controller = recording::RecordingController;
using ov::hotkey::service::ClashKind;
using ov::hotkey::service::HotkeyRole;

// Key codes on the simulated keyboard. F5 and Escape match the recording and cancel hotkeys that
// start_hold_to_talk saves, and the tests press F8 as the repaste key.
constexpr uint16_t kMacF5 = 96, kMacF8 = 100, kMacEscape = 53;

// Runs the whole application with hotkeys on, a plugged microphone and a Notes app to dictate
// into. A test must call start_with or start_hold_to_talk before it uses controller, app() or
// hotkey_service.
class Hotkeys : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Set in SetUp, before any test starts the app, so that the start it makes includes the hotkey
    // service.
    with_hotkeys = true;
    desktop->system().set_microphone_status(3);
    // A 16 kHz microphone; speak() counts its frames against that rate.
    desktop->microphones().plug(ov::os::sim::simple_microphone("mic-1", "Studio Mic", 16000), true);
    // Keeps Notes' id so that tests can make it frontmost and read its text field.
    notes = desktop->launch_app({.bundle_id = "com.example.notes", .name = "Notes"});
  }

  // Starts with `user` as the stored settings and the main page ready.
  void start_with(const std::string& user) {
    std::filesystem::create_directories(data_dir());
    // The `user` text is spliced in raw, so it must be a JSON object. For example,
    // start_hold_to_talk's text becomes the "user" member of a version 5 config.
    std::ofstream(data_dir() / "config.json") << R"({"version": 5, "user": )" << user << "}";
    start();
    on_main([&] { ASSERT_TRUE(build_main_window(*app())); });
    // Once the page reports renderer_ready, its events are delivered instead of held, so
    // events_named can see them.
    auto ready = backend->invoke("main", "renderer_ready");
    ASSERT_TRUE(eventually([&] { return ready->ready(); }));
    // The hotkey service fills its slot only after start-up, so every later call waits for it
    // here.
    ASSERT_TRUE(eventually([&] { return app()->hotkey_service.filled(); })) << "no hotkey service";
    // The cast gives null if the slot holds some other controller, and the assert stops the test
    // before anything dereferences it.
    controller = std::dynamic_pointer_cast<Controller>(app()->recording_controller.get());
    ASSERT_NE(controller, nullptr);
  }
  // Hold-to-talk on F5 (toggle off), Escape as the cancel key, and no system-audio muting.
  void start_hold_to_talk() {
    start_with(R"({"hotkey": "F5", "toggleRecordingHotkey": false, "cancelTranscriptionHotkey": "Escape",
                   "muteSystemAudioDuringRecording": false})");
  }

  void sign_in() {
    // Gets a token response from the simulated service and parses it against the wall clock. The
    // session is then installed in the app's auth before any dictation is attempted.
    auto session =
        ov::backend::parse_token_response(service.service().sign_in("user@example.com").answer, clock->wall_now());
    ASSERT_TRUE(session);
    ov::backend::set_session(*app()->backend->auth, *session);
  }
  ov::hotkey::service::HotkeyService& hotkey_service() {
    // Assumes the slot holds an AppHotkeyService and returns the service inside it.
    return std::dynamic_pointer_cast<AppHotkeyService>(app()->hotkey_service.get())->service();
  }
  std::vector<ov::webview::HeadlessBackend::Event> events_named(std::string_view name) const {
    auto all = page_events();
    // Keeps only the events with this name, in their original order, so .back() is the latest one.
    std::erase_if(all, [&](const auto& e) { return e.name != name; });
    return all;
  }
  // Lets the microphone deliver about half a second, one buffer at a time.
  void speak() {
    // Stops at 8000 frames, which is half a second at 16000 Hz, or after 1000 steps of 10 ms,
    // which is 10 s of clock.
    for (int i = 0; i < 1000 && desktop->microphones().frames_delivered("mic-1") < 8000; ++i) {
      // Each step moves the clock by one buffer and then waits up to 20 ms of real time for the
      // frame count to rise, so the clock never runs far ahead of the capture thread.
      const auto before = desktop->microphones().frames_delivered("mic-1");
      clock->advance(10ms);
      (void)eventually([&] { return desktop->microphones().frames_delivered("mic-1") > before; }, 20ms);
    }
    ASSERT_GE(desktop->microphones().frames_delivered("mic-1"), 8000u);
  }
  // Moves the clock on (the insertion's pauses run on it) until `done`.
  bool advance_until(const std::function<bool()>& done) {
    // At most 400 steps of 25 ms, 10 s of clock. Each step gives `done` up to 5 ms of real time.
    for (int i = 0; i < 400 && !done(); ++i) {
      clock->advance(25ms);
      (void)eventually(done, 5ms);
    }
    // Checked once more, so a condition that became true during the last step still counts.
    return done();
  }

  // Set by start_with and null until then.
  std::shared_ptr<Controller> controller;
  // Zero until SetUp launches Notes.
  int32_t notes = 0;
};

TEST_F(Hotkeys, HoldToTalkOnTheKeyboardDictatesIntoTheFocusedApp) {
  start_hold_to_talk();
  sign_in();
  // One registration line, showing F5 as hold-to-talk and exclusive.
  EXPECT_EQ(log_count("Recording hotkey set: F5 (hold, exclusive)"), 1u);
  // Queued before the dictation, so this is the text the transcription request answers with.
  service.service().queue_transcript({.text = "Hello from the keyboard"});
  desktop->set_frontmost(notes);
  // A 300 Hz tone keeps the take from being silent.
  desktop->microphones().play_tone("mic-1", 300.0, 0.4f);

  desktop->press_key(kMacF5);
  ASSERT_TRUE(eventually([&] { return events_named("recording-started").size() == 1; })) << "no recording started";
  // Pressing F5 reaches the controller through the handler's set_key_held(true).
  EXPECT_TRUE(controller->state->key_held.load());
  // The cancel key is bound for the dictation.
  EXPECT_TRUE(eventually([&] { return hotkey_service().bindings().cancel.has_value(); }));
  speak();
  desktop->release_key(kMacF5);
  // The stop and the insertion's pauses run on the test clock, so the clock is advanced rather
  // than only waited on.
  ASSERT_TRUE(advance_until([&] { return !events_named("recording-stopped").empty(); })) << "no stop";
  // Waits until processing is finished, so the outcome read next is the final one.
  ASSERT_TRUE(eventually([&] { return controller->processing_count.load() == 0; }));
  EXPECT_EQ(events_named("recording-stopped").back().payload["outcome"], "landed");
  EXPECT_FALSE(service.service().requests_to("/api/ai/transcribe").empty());
  // Releasing the key goes through set_key_held(false), which stamps the wall time, as the handler
  // test further down shows.
  EXPECT_NE(controller->state->stopped_at_ms.load(), 0u) << "the release is stamped";
  EXPECT_FALSE(controller->is_recording());
  // The claimed key never typed; the transcript did.
  EXPECT_TRUE(eventually([&] {
    return desktop->field_text(notes).find("Hello from the keyboard") != std::string::npos;
  })) << desktop->field_text(notes);
  EXPECT_TRUE(eventually([&] { return !hotkey_service().bindings().cancel.has_value(); }))
      << "the cancel key is released once nothing is left to cancel";

  // The repaste key types the same text again.
  const std::string once = desktop->field_text(notes);
  desktop->press_key(kMacF8);
  desktop->release_key(kMacF8);
  EXPECT_TRUE(advance_until([&] { return desktop->field_text(notes).size() > once.size(); }))
      << desktop->field_text(notes);
  // The repaste appends the same transcript followed by one space.
  EXPECT_EQ(desktop->field_text(notes), once + "Hello from the keyboard ");
}

TEST_F(Hotkeys, TheCancelKeyCancelsTheRecordingOnATask) {
  start_hold_to_talk();
  sign_in();
  desktop->press_key(kMacF5);
  ASSERT_TRUE(eventually([&] { return events_named("recording-started").size() == 1; }));
  // Escape is only listened for once the cancel key is bound, so pressing it earlier would be
  // missed.
  ASSERT_TRUE(eventually([&] { return hotkey_service().bindings().cancel.has_value(); }));
  desktop->press_key(kMacEscape);
  desktop->release_key(kMacEscape);
  ASSERT_TRUE(eventually([&] { return !events_named("recording-stopped").empty(); }));
  EXPECT_EQ(events_named("recording-stopped").back().payload, (Json{{"outcome", "cancelled"}}));
  EXPECT_EQ(log_count("Recording cancelled by the cancel hotkey during recording"), 1u);
  EXPECT_FALSE(controller->is_recording());
  EXPECT_TRUE(eventually([&] { return !hotkey_service().bindings().cancel.has_value(); }));
  // Letting go of the recording key afterwards stops nothing.
  desktop->release_key(kMacF5);
  // Lets any work from the release finish before counting.
  app()->runtime->wait_idle();
  EXPECT_EQ(events_named("recording-stopped").size(), 1u);
  // Not even the controller's "ignoring" line appears, so the release stops before it reaches a
  // stop request.
  EXPECT_EQ(log_count("No recording in progress, ignoring stop request"), 0u);
}

TEST_F(Hotkeys, ASecondLaunchWithToggleStartsAndStopsThroughTheService) {
  start_hold_to_talk();
  sign_in();
  auto launch = [&] {
    // Each second launch gets its own headless backend and must exit with 0. The first one starts
    // a recording and the second one stops it.
    auto second = std::make_shared<ov::webview::HeadlessBackend>();
    EXPECT_EQ(run_with(options({"orvane", "--toggle"}, second)), 0);
  };
  launch();
  ASSERT_TRUE(eventually([&] { return events_named("recording-started").size() == 1; }));
  launch();
  // The stop runs on the clock, like the keyboard stop in the first test.
  ASSERT_TRUE(advance_until([&] { return !events_named("recording-stopped").empty(); }));
  EXPECT_EQ(log_count("hotkey pressed; stopping recording"), 1u);
}

TEST_F(Hotkeys, RegistrationNoticesReachTheMainWindow) {
  // A reserved accelerator falls back to the first default, which is saved.
  start_with(R"({"hotkey": "CommandOrControl+Space", "repasteTranscriptionHotkey": "F8"})");
  auto fallback = events_named("hotkey-fallback-used");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].payload["originalHotkey"], "CommandOrControl+Space");
  EXPECT_EQ(fallback[0].payload["fallbackHotkey"], "Fn");
  EXPECT_EQ(fallback[0].payload["message"],
            "Your configured hotkey was not available. Using fn for recording instead.");
  EXPECT_EQ(log_count("Hotkey CommandOrControl+Space unavailable; using Fn instead"), 1u);
  EXPECT_EQ(app()->settings_store->user_config().hotkey, "Fn");
  // Nothing else holds Fn: the clash notice says so with a null and no log line.
  auto clash = events_named("hotkey-clash");
  ASSERT_EQ(clash.size(), 1u);
  EXPECT_EQ(clash[0].payload, (Json{{"hotkey", "Fn"}, {"label", "fn"}, {"clash", nullptr}}));
  EXPECT_EQ(log_count("is also used by"), 0u);
  // A cancel monitor that starts normally sends no availability event; only a failure does (see
  // the denied-permission test).
  EXPECT_TRUE(events_named("cancel-hotkey-available").empty()) << "a monitor that starts changes nothing";
}

TEST_F(Hotkeys, AKeyHeldByAnotherApplicationIsAnnouncedAsAClash) {
  // The key is taken before start-up, so the first registration already sees the clash.
  desktop->input().hold_elsewhere(kMacF5, 0);
  start_hold_to_talk();
  auto clash = events_named("hotkey-clash");
  ASSERT_EQ(clash.size(), 1u);
  EXPECT_EQ(clash[0].payload, (Json{{"hotkey", "F5"}, {"label", "F5"}, {"clash", "other-app"}}));
  EXPECT_EQ(log_count("Hotkey F5 is also used by another app"), 1u);
}

TEST_F(Hotkeys, WithoutMonitoringPermissionTheCancelKeyIsReportedUnavailable) {
  // Denied before start-up, so the first attempt to monitor the cancel key fails and reports false
  // once.
  desktop->input().set_listen_access(ov::os::ListenAccess::Denied);
  start_hold_to_talk();
  auto available = events_named("cancel-hotkey-available");
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0].payload, Json(false));
}

// ------------------------------------------------------------ the handler's operations

TEST_F(Hotkeys, TheHandlerAnswersAndActsOnTheApplication) {
  start_hold_to_talk();
  // A second handler acting on the same running app as the service's own handler.
  AppHotkeyHandler handler(app());

  // A stop asked for during a start is never undone by a false.
  controller->starting = true;
  // While starting is set, true sets start_cancelled and a later false leaves it set. Once
  // starting is cleared, false clears it.
  handler.set_stop_after_start(true);
  handler.set_stop_after_start(false);
  EXPECT_TRUE(controller->start_cancelled.load());
  EXPECT_TRUE(handler.is_starting());
  controller->starting = false;
  handler.set_stop_after_start(false);
  EXPECT_FALSE(controller->start_cancelled.load());

  // Holding leaves the release time alone; letting go stamps it.
  controller->state->stopped_at_ms = 17;
  handler.set_key_held(true);
  EXPECT_TRUE(controller->state->key_held.load());
  EXPECT_EQ(controller->state->stopped_at_ms.load(), 17u);
  handler.set_key_held(false);
  EXPECT_FALSE(controller->state->key_held.load());
  // The clock does not move in between, so the stamp equals wall_ms of the clock now.
  EXPECT_EQ(controller->state->stopped_at_ms.load(), recording::wall_ms(*clock));

  controller->processing_count = 2;
  EXPECT_TRUE(handler.is_processing());
  controller->processing_count = 0;
  EXPECT_FALSE(handler.is_recording());

  // Saving the second hotkey as empty writes the empty text.
  ASSERT_TRUE(handler.save_hotkey(HotkeyRole::Secondary, ""));
  ASSERT_TRUE(handler.save_hotkey(HotkeyRole::Repaste, "F9"));
  auto settings = hotkey_settings_snapshot(*app());
  EXPECT_EQ(app()->settings_store->user_config().secondary_hotkey, std::optional<std::string>(""));
  EXPECT_EQ(settings.repaste_hotkey, "F9");
  // F5 and toggle off are still those from start_hold_to_talk; only the secondary and repaste
  // roles changed.
  EXPECT_EQ(settings.hotkey, "F5");
  EXPECT_FALSE(settings.toggle);

  // A standalone installation passes the service's message on unchanged.
  handler.hotkeys_unavailable("Unable to register any global hotkey. You can still use the app manually.");
  ASSERT_FALSE(events_named("hotkey-registration-failed").empty());
  EXPECT_EQ(events_named("hotkey-registration-failed").back().payload,
            (Json{{"message", "Unable to register any global hotkey. You can still use the app manually."}}));

  // A disk image counts until the bundle lies in an Applications folder.
  desktop->system().set_executable_path("/Volumes/Orvane/Orvane.app/Contents/MacOS/Orvane");
  // The decision follows the bundle path: the executable stays under /Volumes in both checks, and
  // only the bundle path moves into an Applications folder.
  desktop->system().set_main_bundle_path("/Volumes/Orvane/Orvane.app");
  EXPECT_TRUE(handler.from_disk_image());
  desktop->system().set_main_bundle_path("/Volumes/Orvane/Applications/Orvane.app");
  EXPECT_FALSE(handler.from_disk_image());
  EXPECT_FALSE(handler.target_is_elevated());

  // Work for the main thread runs there, also when asked from elsewhere.
  std::promise<bool> ran;
  // Asked from a separate thread, the job still runs on the main loop, and the promise records
  // whether it did.
  std::thread([&] { handler.run_on_main_thread([&] { ran.set_value(handle()->on_main_thread()); }); }).join();
  auto on_loop = ran.get_future();
  ASSERT_EQ(on_loop.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(on_loop.get());

  // The blocked notice gets a session of its own on the indicator.
  desktop->set_frontmost(notes);
  // With Notes frontmost, the check logs the elevated-target error line once.
  handler.check_elevated_target();
  EXPECT_EQ(log_count("Notes runs as administrator; can't dictate there [E-HK-15]"), 1u);
  std::promise<std::pair<std::optional<std::string>, indicator::VisualKind>> shown;
  // The indicator's state is read on its own thread by posting a job there.
  ASSERT_TRUE(app()->indicator_handle.get()->job_sender().post([&](indicator::Indicator& i) {
    shown.set_value({i.session_state.current_session_id, i.session_state.current_kind});
  }));
  auto seen = shown.get_future();
  ASSERT_EQ(seen.wait_for(kLimit), std::future_status::ready);
  const auto [session, kind] = seen.get();
  // The notice took the newest id from the shared counter, so it has a session of its own.
  EXPECT_EQ(session, indicator::indicator_session_id(app()->indicator_handle.get()->session_counter()->load()));
  EXPECT_EQ(kind, indicator::VisualKind::InsertionFailure);
}

TEST_F(Hotkeys, ASandboxedInstallationInAWaylandSessionIsToldWhichShortcutToAdd) {
  EXPECT_EQ(desktop_shortcut_message(PackagingKind::Flatpak,
                                     [](const char* n) -> const char* {
                                       // A fake environment lookup that only answers FLATPAK_ID,
                                       // whose value goes into the flatpak command.
                                       return std::string_view(n) == "FLATPAK_ID" ? "com.orvane.app" : nullptr;
                                     }),
            "This desktop does not let Orvane set a hotkey. In your keyboard settings, add a custom shortcut that runs "
            "\"flatpak run com.orvane.app --toggle\".");
  // With every lookup giving the same text, the snap command ends up with an empty name between
  // two spaces.
  EXPECT_EQ(desktop_shortcut_message(PackagingKind::Snap, [](const char*) -> const char* { return "\xff"; }),
            "This desktop does not let Orvane set a hotkey. In your keyboard settings, add a custom shortcut that runs "
            "\"snap run  --toggle\".");

  // Set before start-up, so the running app finds the snap name orvane.
  environment["SNAP"] = "/snap/orvane/1";
  environment["SNAP_NAME"] = "orvane";
  start_hold_to_talk();
  AppHotkeyHandler handler(app());
  // Switched on after start-up, just before the call, so only the unavailable message reads it.
  app()->wayland_session = true;
  handler.hotkeys_unavailable("service text");
  auto unavailable = events_named("hotkey-unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].payload,
            Json("This desktop does not let Orvane set a hotkey. In your keyboard settings, add a custom shortcut "
                 "that runs \"snap run orvane --toggle\"."));
  // In a Wayland session, the shortcut advice replaces the service's text instead of the
  // registration-failed event.
  EXPECT_TRUE(events_named("hotkey-registration-failed").empty());
}

TEST_F(Hotkeys, AHandlerWhoseApplicationIsGoneDoesNothing) {
  // An empty weak pointer: every query answers false, saving gives no value, and the job given to
  // run_on_main_thread never runs.
  AppHotkeyHandler handler{std::weak_ptr<App>()};
  EXPECT_FALSE(handler.is_recording());
  EXPECT_FALSE(handler.is_starting());
  EXPECT_FALSE(handler.is_processing());
  EXPECT_FALSE(handler.from_disk_image());
  EXPECT_FALSE(handler.save_hotkey(HotkeyRole::Recording, "F5").has_value());
  bool ran = false;
  handler.run_on_main_thread([&] { ran = true; });
  EXPECT_FALSE(ran);
  // Nothing to reach: these return without effect.
  handler.start_recording();
  handler.cancel_recording();
  handler.clash("F5", "F5", ClashKind::OtherApp);
}

}  // namespace
}  // namespace orvane::testing
