// Starting (and undoing) a dictation in the whole application: the
// hold-to-talk key pressed on the simulated keyboard, the simulated desktop's
// microphone, speakers and permission, the dev service's session and live
// upload, user hooks as real shell commands.

#include <fstream>
#include <future>
#include <ranges>

#include "app/indicator/indicator.h"
#include "app/recording/controller.h"
#include "app/recording/processor/insertion.h"
#include "app/ui/main_window.h"
#include "ov-backend/auth.h"
#include "ov-os/sim/sim_microphones.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using ov::os::sim::SimOutputDevice;
using Controller = recording::RecordingController;

// Key codes pressed and released on the simulated keyboard. The config written in SetUp binds F5
// and Escape, so these codes and that config must name the same keys.
constexpr uint16_t kMacF5 = 96, kMacEscape = 53;

// Boots the whole application on a simulated desktop with default speakers and one plugged
// microphone. Before any test runs, it waits until the renderer is ready and the hotkey service
// exists. Helpers either drive a dictation through the real key path or call the controller
// directly. Others move the simulated clock on so that the timers inside the stop, insertion and
// retry can fire.
class Dictation : public AppFixture {
 protected:
  // Order matters here. The devices, the microphone and the config file must exist before start()
  // so the application picks them up at boot. Only once the renderer has answered and the hotkey
  // service is filled can a key press reach the controller.
  void SetUp() override {
    AppFixture::SetUp();
    desktop->system().set_microphone_status(3);
    // The speakers start with mute value 0.0 and volume 0.5. speakers_muted() therefore reads
    // false until a dictation mutes them.
    speakers =
        desktop->add_output_device(SimOutputDevice{.uid = "speakers", .mute = {{0, {0.0f}}}, .volume = {{0, {0.5f}}}});
    desktop->set_default_output(speakers);
    // The third argument is the rate that makes record_and_stop's 8000 frames half a second: 8000
    // / 16000 = 0.5 s.
    desktop->microphones().plug(ov::os::sim::simple_microphone("mic-1", "Studio Mic", 16000), true);
    // F5 is held to talk; Escape cancels.
    with_hotkeys = true;
    // The directory is created first. Otherwise the ofstream below fails to open and the config is
    // silently never written.
    std::filesystem::create_directories(data_dir());
    // Toggle mode is off, so F5 works as hold-to-talk: pressing starts a dictation and letting go
    // stops it.
    std::ofstream(data_dir() / "config.json")
        << R"({"version": 5, "user": {"hotkey": "F5", "toggleRecordingHotkey": false,
                                      "cancelTranscriptionHotkey": "Escape"}})";
    start();
    // build_main_window has to run on the application's main thread, and on_main carries the call
    // there.
    on_main([&] { ASSERT_TRUE(build_main_window(*app())); });
    // The renderer_ready call completes only once the main window's page is up. Waiting on it
    // keeps page events from being missed.
    auto ready = backend->invoke("main", "renderer_ready");
    ASSERT_TRUE(eventually([&] { return ready->ready(); }));
    ASSERT_TRUE(eventually([&] { return app()->hotkey_service.filled(); })) << "no hotkey service";
    // The application holds the controller behind a base type, and tests reach into its flags and
    // state. If it is some other implementation, the cast yields null and the next assertion stops
    // the test.
    controller = std::dynamic_pointer_cast<Controller>(app()->recording_controller.get());
    ASSERT_NE(controller, nullptr);
  }

  // Gets a token answer from the dev service and parses it against the simulated wall clock, so
  // the session's times follow that clock. The parsed session is installed in the backend's auth.
  // Any test that expects a start to succeed must call this before pressing.
  void sign_in() {
    auto session =
        ov::backend::parse_token_response(service.service().sign_in("user@example.com").answer, clock->wall_now());
    ASSERT_TRUE(session);
    ov::backend::set_session(*app()->backend->auth, *session);
  }
  // at(0) throws std::out_of_range if the device has no mute entry at 0. A value of exactly 1.0
  // counts as muted.
  bool speakers_muted() const { return desktop->output_device(speakers).mute.at(0).value == 1.0f; }
  // The hold-to-talk key goes down; the hotkey handler starts a dictation.
  void press() { desktop->press_key(kMacF5); }
  // Once the start is known to have begun: waits until it has ended.
  bool start_ended() {
    // Returns false if the start is still running when eventually gives up, which lets callers
    // assert on it.
    return eventually([&] { return !controller->starting.load(); });
  }
  // Letting go of the key is how a hold-to-talk dictation stops.
  void release() { desktop->release_key(kMacF5); }
  // The start as the hotkey handler spawns it, run here so that a test can
  // act at a moment within it that a key cannot reach: the controller's own
  // flags are set as the handler sets them.
  std::future<bool> start_by_hand() {
    // The flag is set before the thread starts, because begin_recording runs as though the key is
    // down. The start runs on its own thread so the test thread stays free to release the key or
    // cancel while the start hook blocks. The future carries begin_recording's result.
    controller->state->key_held = true;
    return std::async(std::launch::async, [c = controller] { return c->begin_recording(); });
  }
  // Press and release together make a single tap of the cancel key.
  void press_cancel_key() {
    desktop->press_key(kMacEscape);
    desktop->release_key(kMacEscape);
  }
  // An absent file reads as "". Checks made before a hook has written anything therefore just fail
  // to match instead of erroring.
  std::string file(const std::string& name) { return ov::core::read_file(home / name).value_or(""); }
  // Records half a second of tone, one device buffer at a time (a step taken
  // before the microphone's thread waits again delivers nothing and is
  // repeated), then lets go of the key, which stops the dictation.
  void record_and_stop(std::function<void()> before_stop = {}) {
    // The tone starts before the press, so the very first buffers the recording gets already carry
    // sound.
    desktop->microphones().play_tone("mic-1", 300.0, 0.4f);
    press();
    // Both conditions are required, so the frame counting below only begins once the recording has
    // fully started.
    EXPECT_TRUE(eventually([&] { return controller->is_recording() && !controller->starting.load(); }))
        << "no recording started";
    // Each pass moves the clock 10 ms, then waits up to 20 ms of real time for a new buffer. A
    // pass that delivered nothing is simply repeated. The cap of 1000 passes bounds a microphone
    // that never delivers, and the EXPECT after the loop reports that case.
    for (int i = 0; i < 1000 && desktop->microphones().frames_delivered("mic-1") < 8000; ++i) {
      const auto before = desktop->microphones().frames_delivered("mic-1");
      clock->advance(10ms);
      (void)eventually([&] { return desktop->microphones().frames_delivered("mic-1") > before; }, 20ms);
    }
    EXPECT_GE(desktop->microphones().frames_delivered("mic-1"), 8000u);
    // Runs while the key is still held. Tests use it to stop the service so that the stop meets an
    // unreachable service.
    if (before_stop) before_stop();
    // Counted just before the release, so finish_stop can tell this dictation's stop event from
    // any earlier ones.
    stops_before = events_named("recording-stopped");
    release();
  }
  // Moves the clock on while the stop runs (the insertion's own pauses run on
  // it) until the dictation has reported how it ended, its processing is over
  // and a take kept for being offline has its automatic retry armed. The
  // count of dictations in processing drops before the stop arms that retry,
  // so a test that moves the clock on at once could pass the retry by.
  void finish_stop() {
    // Holds only once three things are true: a new stop event has come, no take is processing, and
    // nothing records. In that state, a take with no retry deadline, or one kept for any reason
    // other than Offline, or no kept take at all, counts as finished. An offline take with a
    // deadline must also have its retry armed.
    const auto done = [&] {
      if (events_named("recording-stopped") <= stops_before || controller->processing_count.load() != 0 ||
          controller->is_recording()) {
        return false;
      }
      const auto kept = controller->kept_recording();
      return !kept || kept->reason != recording::KeepReason::Offline || !kept->retry_deadline_ms ||
             controller->auto_retry_armed();
    };
    // Up to 400 rounds. Each round waits 5 ms of real time for done and, failing that, moves the
    // clock 25 ms, for up to 10 s of clock time in all. The assertion after the loop gives done
    // one last full wait.
    for (int i = 0; i < 400 && !eventually(done, 5ms); ++i) clock->advance(25ms);
    ASSERT_TRUE(eventually(done)) << "the stop did not end";
  }
  // Waits (bounded) until no task of the application's runtime is queued or running.
  bool runtime_idle() {
    // The flag is shared so the detached thread can still write it after this function has
    // returned on a timeout. wait_idle may block, and running it on a separate thread keeps the
    // test itself from hanging.
    auto idle = std::make_shared<std::atomic<bool>>(false);
    std::thread([runtime = app()->runtime, idle] {
      runtime->wait_idle();
      *idle = true;
    }).detach();
    return eventually([&] { return idle->load(); });
  }
  // Moves the clock on in small steps until `done` holds, for at most `limit` of clock time.
  bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // done is checked before each step, so a condition that already holds moves no time. A 10 s
    // limit gives 100 steps of 100 ms, each followed by a 5 ms real-time wait. The check after the
    // loop catches a condition met on the last step.
    for (auto moved = 0ms; moved < limit; moved += 100ms) {
      if (done()) return true;
      clock->advance(100ms);
      (void)eventually(done, 5ms);
    }
    return done();
  }
  int32_t open_notes() {
    // Making the launched app frontmost gives the insertion a target and gives the focus capture
    // an app to record. The pid is returned so the test can read that app's field text.
    const int32_t pid = desktop->launch_app({.bundle_id = "com.example.Notes", .name = "Notes"});
    desktop->set_frontmost(pid);
    return pid;
  }
  std::string last_outcome() const {
    // Scans newest first, so the latest stop's outcome wins. Returns "" if nothing has stopped yet
    // or the payload has no outcome.
    for (const auto& e : page_events() | std::views::reverse) {
      if (e.name == "recording-stopped") return e.payload.value("outcome", "");
    }
    return "";
  }
  bool notified(std::string_view title) const {
    for (const auto& n : backend->notifications()) {
      if (n.title == title) return true;
    }
    return false;
  }
  size_t boxes_titled(std::string_view title) const {
    size_t n = 0;
    // Counts matches rather than checking for one, so a test can prove a dialog was shown only
    // once.
    for (const auto& box : backend->message_boxes()) n += box.title == title ? 1 : 0;
    return n;
  }
  // Installs two hooks that run as shell commands. The before-start hook creates "before" in home,
  // then polls every 10 ms until "go" exists, so the test decides when the start may continue. The
  // after-stop hook appends $ORVANE_HOOK to "after", and each run shows up there as a line reading
  // "afterStop".
  void set_hooks() {
    const std::string dir = home.string();
    app()->settings_store->update_user([&](ov::core::config::UserConfig& u) {
      u.hooks.hooks = {
          {.id = "wait",
           .trigger = ov::core::config::HookTrigger::BeforeStart,
           .command = "touch '" + dir + "/before'; while [ ! -e '" + dir + "/go' ]; do sleep 0.01; done"},
          {.id = "note",
           .trigger = ov::core::config::HookTrigger::AfterStop,
           .command = "echo $ORVANE_HOOK >> '" + dir + "/after'"},
      };
    });
  }

  // Set in SetUp from add_output_device; speakers_muted() reads this device.
  ov::os::AudioDeviceId speakers = 0;
  std::shared_ptr<Controller> controller;
  // "recording-stopped" events before the key of the dictation under test was let go.
  size_t stops_before = 0;
};

// Checks a full start while signed in: the speakers are muted, one microphone stream is open, and
// a live upload is attached to the processor's buffer. A cancel then undoes all of it and reports
// one stop with outcome "cancelled".
TEST_F(Dictation, AStartRecordsWithMutedSpeakersAndAnOpenLiveUpload) {
  sign_in();
  press();
  // Waiting for exactly one started event and a finished start means the checks below see a
  // settled recording.
  ASSERT_TRUE(eventually([&] { return events_named("recording-started") == 1 && !controller->starting.load(); }));
  EXPECT_TRUE(controller->is_recording());
  EXPECT_TRUE(speakers_muted());
  EXPECT_EQ(desktop->microphones().running_streams("mic-1"), 1u);
  EXPECT_TRUE(eventually([&] {
    // The buffer and its upload are guarded by processor.mutex. The upload is attached only after
    // the start, which is why this check polls.
    std::lock_guard lock(controller->processor.mutex);
    return controller->processor.buffer && controller->processor.buffer->upload() != nullptr;
  }));
  EXPECT_EQ(controller->focus_target().status, recording::FocusStatus::Failed) << "no application is frontmost";

  // A second start: logged while recording, silent while another is starting.
  EXPECT_FALSE(controller->begin_recording());
  EXPECT_EQ(log_count("Recording already in progress, ignoring start request"), 1u);
  // This fakes another start being under way: not recording, but starting. The flags are restored
  // afterwards so the cancel below still finds a recording.
  controller->state->recording = false;
  controller->starting = true;
  EXPECT_FALSE(controller->begin_recording());
  controller->starting = false;
  controller->state->recording = true;
  // This substring also matches the first refusal's message. A count still at 1 shows that the
  // refusal during a start logged nothing.
  EXPECT_EQ(log_count("ignoring start request"), 1u);

  press_cancel_key();
  EXPECT_TRUE(eventually([&] { return !controller->is_recording(); }));
  EXPECT_TRUE(eventually([&] { return events_named("recording-stopped") == 1; }));
  EXPECT_EQ(log_count("Recording cancelled by the cancel hotkey during recording"), 1u);
  // Letting go of the key afterwards stops nothing.
  release();
  // The unmute and stream close run as runtime tasks after the cancel. Waiting for the runtime to
  // go idle lets them finish before the checks.
  ASSERT_TRUE(runtime_idle());
  EXPECT_TRUE(eventually([&] { return !speakers_muted(); }));
  EXPECT_TRUE(eventually([&] { return desktop->microphones().running_streams("mic-1") == 0; }));
  const auto events = page_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "recording-stopped");
  // The payload must be exactly this object, with no fields beyond the outcome.
  EXPECT_EQ(events.back().payload, (Json{{"outcome", "cancelled"}}));
  EXPECT_EQ(events_named("recording-stopped"), 1u);
}

// The first press is refused for a missing session, and the second for a missing microphone.
// Neither start sends page events or touches the speakers.
TEST_F(Dictation, SignedOutOrWithoutAMicrophoneNothingStarts) {
  // Turning muting off is what lets the last check show that neither failed start wrote to any
  // audio device.
  app()->settings_store->update_user(
      [](ov::core::config::UserConfig& u) { u.mute_system_audio_during_recording = false; });
  press();
  // The sign-in box appears while the start is still running, so start_ended() is only waited on
  // afterwards.
  EXPECT_TRUE(eventually([&] { return box_titled("Sign in required"); }));
  ASSERT_TRUE(start_ended());
  release();
  EXPECT_EQ(log_count("Recording blocked: user not authenticated"), 1u);
  // The microphone opened while the session was checked is closed again.
  EXPECT_TRUE(eventually([&] { return desktop->microphones().running_streams("mic-1") == 0; }));

  sign_in();
  desktop->microphones().unplug("mic-1");
  clock->advance(1s);
  press();
  EXPECT_TRUE(eventually([&] { return box_titled("Recording error"); }));
  ASSERT_TRUE(start_ended());
  release();
  EXPECT_EQ(log_count("Recording failed to start: no-mic [E-AUD-02]"), 1u);
  // Every "Recording error" box must name the missing microphone in its text.
  for (const auto& box : backend->message_boxes()) {
    if (box.title == "Recording error") {
      EXPECT_NE(box.text.find("No microphone found"), std::string::npos);
    }
  }
  EXPECT_FALSE(controller->is_recording());
  EXPECT_EQ(events_named("recording-started"), 0u);
  EXPECT_EQ(events_named("recording-stopped"), 0u);
  EXPECT_TRUE(desktop->audio_writes().empty()) << "the speakers are not touched with the setting off";
}

// A start hook that is still running holds the start open. Both a key release and a cancel during
// that time undo the start with a single stop event, and the after-stop hook runs once per undone
// start.
TEST_F(Dictation, StartsUndoneDuringTheStartHookEndOnceAndRunTheAfterHookOnce) {
  sign_in();
  set_hooks();
  // The key is let go while the start hook runs.
  auto first = start_by_hand();
  // The marker shows the start hook is running and blocked on "go".
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home / "before"); }));
  // The release comes while the hook waits. Writing "go" then lets the hook end, and the start
  // finds the key released and undoes itself.
  controller->state->key_released();
  (void)ov::core::write_file_atomically(home / "go", "");
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  // The test expects begin_recording to return true even for a start that a release has undone.
  EXPECT_TRUE(first.get());
  EXPECT_EQ(log_count("Recording start cancelled: key released after"), 1u);
  // The log line is matched in two parts because something variable sits between "after" and "
  // (during start hook)".
  EXPECT_EQ(log_count(" (during start hook)"), 1u);
  // Exactly one "afterStop" line means the after-stop hook ran once for the undone start.
  EXPECT_TRUE(eventually([&] { return file("after") == "afterStop\n"; }));
  EXPECT_EQ(events_named("recording-started"), 0u);
  EXPECT_EQ(events_named("recording-stopped"), 1u);

  // A cancel while the hook runs: one "recording-stopped" although the start
  // undoes itself afterwards too.
  std::filesystem::remove(home / "before");
  // Both markers are removed so the second run's waits see only its own hook.
  std::filesystem::remove(home / "go");
  auto second = start_by_hand();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home / "before"); }));
  // The reason passed here reappears in the log line checked below.
  controller->cancel_dictation("the indicator's cancel button");
  (void)ov::core::write_file_atomically(home / "go", "");
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(log_count("Recording cancelled by the indicator's cancel button during startup"), 1u);
  // One more "afterStop" line means the second undone start ran the hook exactly once.
  EXPECT_TRUE(eventually([&] { return file("after") == "afterStop\nafterStop\n"; }));
  EXPECT_EQ(events_named("recording-stopped"), 2u);
  EXPECT_FALSE(controller->is_recording());
  EXPECT_FALSE(controller->starting.load());
}

// A transcript queued on the dev service is inserted into the frontmost app with a trailing space.
// "héllo " is 6 characters but 7 bytes in UTF-8, and the summary line must report 6.
TEST_F(Dictation, AStoppedTakeIsTranscribedAndLands) {
  sign_in();
  const int32_t notes = open_notes();
  service.service().queue_transcript({.text = "héllo"});
  record_and_stop();
  finish_stop();
  EXPECT_FALSE(controller->is_recording());
  EXPECT_EQ(desktop->field_text(notes), "héllo ");
  EXPECT_EQ(log_count("dictation ok: "), 1u);
  EXPECT_EQ(log_count("s audio, 6 chars, total "), 1u) << "characters, not bytes";
  EXPECT_EQ(log_count("focus app (Notes)"), 1u);
  EXPECT_EQ(log_count("dictation failed"), 0u);
  EXPECT_EQ(controller->kept_recording(), std::nullopt);
  EXPECT_EQ(controller->processing_count.load(), 0u);
  EXPECT_FALSE(speakers_muted());
  // The take was posted to the transcribe endpoint, so the text came from the service.
  EXPECT_FALSE(service.service().requests_to("/api/ai/transcribe").empty());
  ASSERT_EQ(events_named("recording-stopped"), 1u);
  EXPECT_EQ(page_events().back().payload["outcome"], "landed");
  EXPECT_EQ(events_named("stop-audio-recording"), 1u);

  // A second stop finds nothing to stop.
  EXPECT_FALSE(controller->request_stop());
  EXPECT_EQ(log_count("No recording in progress, ignoring stop request"), 1u);
  EXPECT_EQ(events_named("recording-stopped"), 1u);
}

// Only the stop of the indicator's current session changes its timers. That stop replaces every
// timer with a kind-0 one. The timer is unchanged at 299 ms, and once 300 ms are reached it
// switches the indicator to Processing with no timers left.
TEST_F(Dictation, TheStopTurnsOnlyItsOwnSessionToProcessing) {
  auto sender = app()->indicator_handle.get()->job_sender();
  // Runs `read` on the indicator thread and hands back what it saw.
  auto on_indicator = [&](std::function<std::string(indicator::Indicator&)> read) {
    auto seen = std::make_shared<std::promise<std::string>>();
    auto future = seen->get_future();
    EXPECT_TRUE(sender.post([read, seen](indicator::Indicator& i) { seen->set_value(read(i)); }));
    return future.wait_for(kLimit) == std::future_status::ready ? future.get() : std::string("no answer");
  };
  auto timers = [](indicator::Indicator& i) {
    std::string text;
    // Renders the timers as "kind:generation " pairs so that states can be compared as strings.
    for (auto [kind, generation] : i.session_state.timers) text += fmt::format("{}:{} ", kind, generation);
    return text;
  };
  const std::string before = on_indicator([&](indicator::Indicator& i) {
    i.session_state.current_session_id = "indicator-session-7";
    // The session id is set to 7, along with a timer of another kind. A matching stop must drop
    // that timer.
    i.session_state.timers = {{3, 41}};
    return timers(i);
  });

  recording::post_session_stopped(sender, "indicator-session-6", clock);
  EXPECT_EQ(on_indicator(timers), before) << "an older session's stop changes nothing";

  recording::post_session_stopped(sender, "indicator-session-7", clock);
  const std::string armed = on_indicator(timers);
  EXPECT_TRUE(armed.starts_with("0:")) << armed;
  EXPECT_EQ(armed.find("3:"), std::string::npos) << "the other timers are dropped";
  // At 299 ms the timer has not fired. The next millisecond brings the total to 300 ms.
  clock->advance(299ms);
  EXPECT_EQ(on_indicator(timers), armed);
  clock->advance(1ms);
  EXPECT_TRUE(eventually([&] {
    return on_indicator([](indicator::Indicator& i) {
             return std::to_string(static_cast<int>(i.session_state.current_kind)) +
                    (i.session_state.timers.empty() ? " idle" : " armed");
           }) == std::to_string(static_cast<int>(indicator::VisualKind::Processing)) + " idle";
  }));
}

// Repaste sends the last dictated text to whichever app is frontmost now. With nothing dictated
// yet, it only notifies.
TEST_F(Dictation, RepastePutsTheLastTextIntoTheFrontmostApplication) {
  auto repaste = [&] {
    // repaste_last runs on its own thread because the insertion's pauses wait on the simulated
    // clock. The loop keeps moving that clock 25 ms per 5 ms of real waiting until the call
    // returns.
    auto done = std::async(std::launch::async, [a = app()] { recording::repaste_last(*a); });
    for (int i = 0; i < 400 && done.wait_for(5ms) != std::future_status::ready; ++i) clock->advance(25ms);
    ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
  };
  repaste();
  EXPECT_TRUE(notified("Nothing to repaste"));

  sign_in();
  const int32_t notes = open_notes();
  service.service().queue_transcript({.text = "once more"});
  record_and_stop();
  finish_stop();
  ASSERT_EQ(desktop->field_text(notes), "once more ");

  const int32_t mail = desktop->launch_app({.bundle_id = "com.example.Mail", .name = "Mail"});
  desktop->set_frontmost(mail);
  repaste();
  EXPECT_EQ(desktop->field_text(mail), "once more ");
  // The single summary line is the dictation's own, so the repaste wrote none.
  EXPECT_EQ(log_count("dictation ok: "), 1u) << "a repaste writes no summary line";
}

// With Accessibility off, the insertion fails. The user gets a notification and an E-INS error is
// logged, but the outcome is still "landed" and the take is not kept.
TEST_F(Dictation, AFailedInsertionIsReportedAndTheDictationStillLands) {
  sign_in();
  const int32_t notes = open_notes();
  // Without the Accessibility permission no keystroke may be posted.
  desktop->set_accessibility_trusted(false);
  record_and_stop();
  finish_stop();
  EXPECT_EQ(last_outcome(), "landed");
  EXPECT_TRUE(notified("Orvane: Text insertion failed"));
  EXPECT_EQ(log_count("dictation failed [E-INS-"), 1u);
  EXPECT_EQ(log_count("dictation ok: "), 0u);
  EXPECT_EQ(desktop->field_text(notes), "");
  EXPECT_EQ(controller->kept_recording(), std::nullopt);
}

// When the service goes down before the release, both the live upload and the whole-take upload
// fail. The take is saved to disk with owner-only permissions and kept for an offline retry.
// Health probes every 2 s then wait until the service answers, and the retry lands the text in the
// app captured at the start.
TEST_F(Dictation, AnUnreachableServiceKeepsTheTakeAndTheRetryLandsItWhenTheServiceReturns) {
  sign_in();
  const int32_t notes = open_notes();
  // Saving recordings locally is what gives the kept take a recording id and a wav file to check.
  app()->settings_store->update_user([](ov::core::config::UserConfig& u) { u.save_recordings_locally = true; });
  record_and_stop([&] { service.service().stop(); });
  finish_stop();
  EXPECT_EQ(last_outcome(), "unreachable");
  EXPECT_EQ(events_named("recording-stopped"), 1u);
  EXPECT_TRUE(notified("Transcription paused"));
  EXPECT_EQ(log_count("Recording kept for retry (offline)"), 1u);
  EXPECT_EQ(log_count("dictation failed [E-TRX-02]"), 1u);
  EXPECT_EQ(log_count(", notes E-TRX-01"), 1u) << "the whole take was tried after the live upload";
  auto kept = controller->kept_recording();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reason, recording::KeepReason::Offline);
  ASSERT_TRUE(kept->retry_deadline_ms);
  ASSERT_TRUE(kept->keep_info);
  EXPECT_EQ(kept->keep_info->target_app->name, "Notes");
  // The take was saved before it was kept, privately, and the kept take knows it.
  ASSERT_TRUE(kept->keep_info->saved.recording_id);
  const auto recordings = data_dir() / "recordings";
  const auto wav = recordings / (*kept->keep_info->saved.recording_id + ".wav");
  ASSERT_TRUE(std::filesystem::exists(wav));
  // A canonical WAV header is 44 bytes, followed by the kept take's raw audio.
  EXPECT_EQ(std::filesystem::file_size(wav), 44 + kept->audio->size());
  // The file can be read and written only by its owner, and the directory below is owner-only.
  EXPECT_EQ(std::filesystem::status(wav).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(recordings).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
  EXPECT_TRUE(controller->auto_retry_armed());
  EXPECT_TRUE(app()->kept_recordings.get()->kept_recording_info().has_value()) << "the tray sees it";

  // Probes every 2 s find nothing while the service is down.
  for (size_t pass = 1; pass <= 3; ++pass) {
    clock->advance(2s);
    ASSERT_TRUE(eventually([&] { return log_count("Kept recording waits (service unreachable)") == pass; }));
    EXPECT_TRUE(controller->auto_retry_armed());
  }
  EXPECT_EQ(log_count("Auto-retrying kept recording"), 0u);

  ASSERT_TRUE(service.service().start());
  service.service().queue_transcript({.text = "back online"});
  // The last failed probe came at a 2 s mark. At 1900 ms past it no probe has come yet, and at
  // 2000 ms one does.
  clock->advance(1900ms);
  EXPECT_TRUE(service.service().requests_to("/healthz").empty()) << "the next probe comes 2 s after the last";
  clock->advance(100ms);
  ASSERT_TRUE(advance_until([&] { return log_count("Retry succeeded") == 1; }, 10s));
  EXPECT_EQ(service.service().requests_to("/healthz").size(), 1u);
  EXPECT_EQ(log_count("Auto-retrying kept recording"), 1u);
  EXPECT_EQ(desktop->field_text(notes), "back online ");
  // The retry logs its success before it lets go of the kept take.
  ASSERT_TRUE(eventually([&] { return controller->processing_count.load() == 0; }));
  EXPECT_EQ(controller->kept_recording(), std::nullopt);
  EXPECT_FALSE(controller->auto_retry_armed());
  EXPECT_EQ(events_named("recording-stopped"), 1u) << "a retry is no new dictation";
}

// A health probe answered 503 counts as the service being unreachable, while one answered 404
// starts the retry. A dictation under way skips the pass without any probe.
TEST_F(Dictation, AHealthProbeAnsweringBelow500StartsTheRetryAndAServerErrorWaits) {
  sign_in();
  const int32_t notes = open_notes();
  record_and_stop([&] { service.service().stop(); });
  finish_stop();
  ASSERT_TRUE(controller->kept_recording());
  ASSERT_TRUE(service.service().start());
  service.service().add_fault({.path = "/healthz", .count = 1, .status = 503});
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return log_count("Kept recording waits (service unreachable)") == 1; }));
  EXPECT_EQ(log_count("Auto-retrying kept recording"), 0u);

  // A recording under way holds the retry back without probing.
  controller->processing_count = 1;
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return log_count("Kept recording waits (dictation under way)") == 1; }));
  EXPECT_EQ(service.service().requests_to("/healthz").size(), 1u);
  controller->processing_count = 0;

  service.service().add_fault({.path = "/healthz", .count = 1, .status = 404});
  service.service().queue_transcript({.text = "found"});
  clock->advance(2s);
  ASSERT_TRUE(advance_until([&] { return log_count("Retry succeeded") == 1; }, 10s));
  // Two probes in all: the 503 one and the 404 one. The pass skipped for the dictation under way
  // sent none.
  EXPECT_EQ(service.service().requests_to("/healthz").size(), 2u);
  EXPECT_EQ(desktop->field_text(notes), "found ");
}

// Two 401 answers refuse both the live upload and, after the single forced refresh, the whole
// take. The take is kept as SignedOut, with no automatic retry. Signing in again later transcribes
// it.
TEST_F(Dictation, ASessionTheServiceRefusesKeepsTheTakeUntilTheUserSignsInAgain) {
  sign_in();
  const int32_t notes = open_notes();
  // The service refuses the session for the live upload and, after the one
  // forced refresh, for the whole take too.
  service.service().add_fault({.path = "/api/ai/transcribe", .count = 2, .status = 401});
  record_and_stop();
  finish_stop();
  EXPECT_EQ(last_outcome(), "failed") << "a take kept for a sign-in is no silence";
  EXPECT_LE(service.service().requests_to("/api/ai/transcribe").size(), 2u) << "one refresh, one more upload";
  EXPECT_EQ(events_named("recording-stopped"), 1u);
  EXPECT_TRUE(eventually([&] { return box_titled("Session Expired"); }));
  EXPECT_EQ(log_count("Signed out while transcribing; recording kept for retry after sign-in [E-AUTH-18]"), 1u);
  auto kept = controller->kept_recording();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reason, recording::KeepReason::SignedOut);
  EXPECT_FALSE(controller->auto_retry_armed()) << "only offline takes retry by themselves";
  (void)backend->answer_message_box(false);

  // Signing in again transcribes the kept take by itself.
  service.service().reset();
  service.service().queue_transcript({.text = "after sign in"});
  sign_in();
  ASSERT_TRUE(advance_until([&] { return log_count("Retry succeeded") == 1; }, 10s));
  EXPECT_EQ(desktop->field_text(notes), "after sign in ");
  // The kept take goes right after the line that says so.
  EXPECT_TRUE(eventually([&] { return controller->kept_recording() == std::nullopt; }));
}

// A service that always answers 503 passes its health probe but refuses each upload. The retries
// come at growing intervals, and after about two minutes the user is asked once whether to retry.
TEST_F(Dictation, ServerErrorsKeepTheTakeAndAskOnceTheRetryWindowHasPassed) {
  sign_in();
  (void)open_notes();
  service.service().add_fault({.path = "/api/ai/transcribe", .count = 1000, .status = 503});
  record_and_stop();
  finish_stop();
  EXPECT_EQ(last_outcome(), "unreachable");
  ASSERT_TRUE(controller->kept_recording());
  const size_t uploads = service.service().requests_to("/api/ai/transcribe").size();

  // Each pass finds the service healthy and uploads again, each longer after
  // the one before; after two minutes the user is asked, once.
  std::vector<ov::core::runtime::Instant> upload_times;
  size_t seen = uploads;
  // Records the clock time of each new upload the service sees. The 130 s limit covers the
  // two-minute window with some room to spare.
  ASSERT_TRUE(advance_until(
      [&] {
        const size_t now_seen = service.service().requests_to("/api/ai/transcribe").size();
        if (now_seen > seen) {
          seen = now_seen;
          upload_times.push_back(clock->now());
        }
        return box_titled("Retry transcription");
      },
      130s));
  // Between 5 and 8 retry uploads fit in the window, so retries neither stop early nor come every
  // 2 s.
  ASSERT_GE(upload_times.size(), 5u);
  EXPECT_LE(upload_times.size(), 8u) << "not the whole take every 2 s for two minutes";
  // Each retry upload logs exactly one deferred line.
  EXPECT_EQ(log_count("Retry deferred: offline (network) [E-TRX-02]"), upload_times.size());
  // For i = 2..4, the gap before upload i must be longer than the gap before upload i-1.
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_GT(upload_times[i] - upload_times[i - 1], upload_times[i - 1] - upload_times[i - 2]) << i;
  }
  bool connection_text = false;
  for (const auto& box : backend->message_boxes()) {
    connection_text |= box.text.find("couldn't be transcribed due to a connection issue.") != std::string::npos;
  }
  EXPECT_TRUE(connection_text);
  // Ten more seconds bring no second dialog. The retry is disarmed while the take is still kept,
  // waiting on the answer.
  clock->advance(10s);
  EXPECT_FALSE(eventually([&] { return boxes_titled("Retry transcription") > 1; }, 50ms));
  EXPECT_FALSE(controller->auto_retry_armed());
  ASSERT_TRUE(controller->kept_recording()) << "kept while the dialog waits";

  // Answering false is the Dismiss choice.
  ASSERT_TRUE(backend->answer_message_box(false));
  EXPECT_TRUE(eventually([&] { return !controller->kept_recording(); })) << "Dismiss drops it";
}

// A 413 answer with an error body is a refusal. The take is not kept and a "Processing error" box
// is shown, yet answering "Try again" still sends the last take, which then lands.
TEST_F(Dictation, ARefusedTakeIsNotKeptButTryAgainSendsTheLastTakeOnceMore) {
  sign_in();
  const int32_t notes = open_notes();
  service.service().add_fault({.path = "/api/ai/transcribe",
                               .count = 1,
                               .status = 413,
                               .body = Json{{"error", "Recording exceeds the maximum duration"}}});
  record_and_stop();
  finish_stop();
  EXPECT_EQ(log_count("Transcription refused (refused) [E-TRX-03]"), 1u);
  EXPECT_EQ(controller->kept_recording(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return box_titled("Processing error"); }));

  service.service().queue_transcript({.text = "second try"});
  ASSERT_TRUE(backend->answer_message_box(true));
  ASSERT_TRUE(advance_until([&] { return log_count("Retry succeeded") == 1; }, 10s));
  EXPECT_EQ(desktop->field_text(notes), "second try ");
}

// A 200 answer whose body is not JSON is a service failure (E-TRX-04), not an outage. The user
// gets no paused notice and there is no whole-take upload after it. The take is kept as Failed
// without an automatic retry, and the dialog text does not mention the connection.
TEST_F(Dictation, AnAnswerThatIsNotJsonIsAServiceFailureNotAnOutage) {
  sign_in();
  (void)open_notes();
  service.service().add_fault({.path = "/api/ai/transcribe", .count = 2, .status = 200, .body = "<html>oops</html>"});
  record_and_stop();
  finish_stop();
  EXPECT_EQ(last_outcome(), "failed");
  EXPECT_EQ(log_count("Transcription service returned a failure [E-TRX-04]"), 1u);
  EXPECT_FALSE(notified("Transcription paused")) << "the service is up";
  EXPECT_EQ(service.service().requests_to("/api/ai/transcribe").size(), 1u) << "no whole-take upload after it";
  auto kept = controller->kept_recording();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reason, recording::KeepReason::Failed);
  EXPECT_FALSE(controller->auto_retry_armed());
  ASSERT_TRUE(eventually([&] { return box_titled("Retry transcription"); }));
  for (const auto& box : backend->message_boxes()) {
    if (box.title == "Retry transcription") {
      EXPECT_NE(box.text.find("couldn't be transcribed."), std::string::npos);
      EXPECT_EQ(box.text.find("connection issue"), std::string::npos);
    }
  }
}

// A cancel that comes while the service holds its answer to the whole take ends with outcome
// "cancelled". It is not reported as no speech, and the take is not kept.
TEST_F(Dictation, ADictationCancelledWhileItsUploadIsAnsweredIsNoSilence) {
  sign_in();
  (void)open_notes();
  // The service reads the whole take and holds its answer.
  service.service().add_fault({.path = "/api/ai/transcribe",
                               .action = ov::dev_service::FaultAction::Stall,
                               .after_bytes = size_t{1} << 30});
  record_and_stop();
  ASSERT_TRUE(eventually([&] {
    const auto uploads = service.service().requests_to("/api/ai/transcribe");
    return !uploads.empty() && uploads.front().complete;
  })) << "the take never reached the service";
  ASSERT_TRUE(eventually([&] { return controller->processing_count.load() > 0; }));
  press_cancel_key();
  finish_stop();
  // The held answer is released only after the stop has settled as cancelled. Its late arrival
  // must not change the outcome.
  service.service().release_stalls();
  EXPECT_EQ(last_outcome(), "cancelled");
  EXPECT_TRUE(eventually([&] { return log_count("Processing cancelled by the cancel hotkey") == 1; }));
  EXPECT_EQ(log_count("No transcript: cancelled ("), 1u);
  EXPECT_EQ(log_count("No transcript: no-speech"), 0u);
  EXPECT_FALSE(notified("Orvane: No speech detected"));
  EXPECT_EQ(controller->kept_recording(), std::nullopt);
}

// spawn_begin_recording sets starting before it returns, so a second tap sees a start under way
// even before the start's task has run. The task then blocks on a microphone prompt that the
// simulated system holds open, which means it cannot end by itself.
TEST_F(Dictation, AStartIsTakenBeforeItsTaskRunsSoASecondTapStopsIt) {
  sign_in();
  // The start will wait on the microphone prompt, so it cannot end by itself.
  desktop->system().set_microphone_status(0);
  desktop->system().set_microphone_prompt_answer(ov::os::sim::MicrophonePromptAnswer::Hold);
  controller->state->key_held = true;
  controller->spawn_begin_recording(Controller::StartSource::Hotkey);
  // What a second tap sees at once, even before the start's task has run: a
  // start under way, which it asks to stop (rather than a second start that
  // would be lost).
  EXPECT_TRUE(controller->starting.load());
  // Setting start_cancelled does what a second tap does to a start under way.
  controller->start_cancelled = true;
  ASSERT_TRUE(eventually([&] { return desktop->system().waiting_microphone_requests() == 1; }));
  // Granting the prompt lets the start go on, where it finds the stop request and ends without
  // recording.
  ASSERT_TRUE(desktop->system().answer_microphone_prompt(true));
  ASSERT_TRUE(eventually([&] { return !controller->starting.load(); }));
  EXPECT_EQ(log_count("Recording not started: stopped early"), 1u) << "the stop asked for before the task ran held";
  EXPECT_FALSE(controller->is_recording());
  EXPECT_EQ(events_named("recording-started"), 0u);
  EXPECT_EQ(desktop->microphones().running_streams("mic-1"), 0u);
  EXPECT_FALSE(controller->start_cancelled.load()) << "the next start begins afresh";
}

// A take kept as Failed stays kept when the application's loop ends while its retry dialog is
// still waiting for an answer.
TEST_F(Dictation, ARetryDialogThatCannotBeShownKeepsTheTake) {
  sign_in();
  // Two answers with a failure body make both the live and the whole-take uploads fail, so the
  // take is kept as Failed and the retry dialog opens.
  service.service().add_fault({.path = "/api/ai/transcribe",
                               .count = 2,
                               .status = 200,
                               .body = Json{{"type", "transcription_failed"}, {"message", "boom"}}});
  record_and_stop();
  finish_stop();
  EXPECT_EQ(last_outcome(), "failed");
  ASSERT_TRUE(eventually([&] { return box_titled("Retry transcription"); }));
  auto kept = controller->kept_recording();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reason, recording::KeepReason::Failed);
  // The loop ends with the dialog unanswered: the box is destroyed, not dismissed.
  handle()->exit(0);
  (void)AppFixture::finish();
  // The take must still be kept throughout the 200 ms after shutdown, so eventually is expected to
  // give up.
  EXPECT_FALSE(eventually([&] { return !controller->kept_recording(); }, 200ms));
}

}  // namespace
}  // namespace orvane::testing
