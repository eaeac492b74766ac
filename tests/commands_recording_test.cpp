// The main page's dictation, first-run, saved-recording, microphone, history
// and previous-version storage commands, called through the bridge as the
// page calls them, on the simulated desktop with the dev service.

#include <leveldb/db.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "app/hotkeys/hotkeys.h"
#include "app/recording/controller.h"
#include "app/recording/processor/transcript.h"
#include "ov-audio/devices.h"
#include "ov-core/audio/store.h"
#include "ov-core/testing/not_the_file.h"
#include "ov-os/sim/sim_microphones.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using Controller = recording::RecordingController;
using ov::webview::CommandAnswer;

// Flattens a command answer into one Json so tests can compare every kind with EXPECT_EQ: a
// refusal becomes {"rejected": message}, a Json answer is returned as it is, and a byte answer
// becomes {"bytes": size}, so a 5-byte answer reads {"bytes": 5}.
Json json_of(const CommandAnswer& answer) {
  if (!answer) return Json{{"rejected", answer.error()}};
  if (const Json* value = std::get_if<Json>(&*answer)) return *value;
  // Any answer that is not Json is read as Bytes; std::get throws bad_variant_access if the
  // variant holds some other alternative.
  return Json{{"bytes", std::get<ov::webview::Bytes>(*answer).size()}};
}

// Creates the parent folders first, so a test can place a file at any depth under a fresh data
// folder. Binary mode keeps bytes such as "\xff\xfe" unchanged, and the temporary stream is closed
// at the end of the statement, so the file is complete before the next line reads it.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorting makes the comparisons independent of directory iteration order; directory_iterator
// throws if the folder does not exist.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CommandsRecording : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Status 3 is what request_microphone_access later reports as "granted", 2 as "denied", and 0
    // leads to one prompt (see the microphone test).
    desktop->system().set_microphone_status(3);
    // "mic-1" is the device later listed as "coreaudio:mic-1" and fed a tone in the practice take;
    // at 16000 Hz, 8000 frames make half a second.
    desktop->microphones().plug(ov::os::sim::simple_microphone("mic-1", "Studio Mic", 16000), true);
    start();
    wait_for_startup_record();
    ready_main_page();
    // Tests reach controller internals such as first_run_capture(), so SetUp stops here if the app
    // holds another controller type.
    controller = std::dynamic_pointer_cast<Controller>(app()->recording_controller.get());
    ASSERT_NE(controller, nullptr);
    app()->settings_store->update_user(
        [](ov::core::config::UserConfig& u) { u.mute_system_audio_during_recording = false; });
  }

  // Calls the named command as the "main" page would and flattens the answer with json_of.
  Json command(const std::string& name, Json args = Json::object()) {
    return json_of(call(*backend, "main", name, std::move(args)));
  }
  fs::path recordings() const { return data_dir() / "recordings"; }
  // Calls allow_hotkey_prompt and answers whether it was still waiting 999 ms
  // later and had answered null 1 ms after that.
  bool hotkey_prompt_waits_one_second() {
    // The waiter count is taken before the call, so only a new wait on the simulated clock
    // (waiting + 1) counts as the command blocking.
    const size_t waiting = clock->blocked_waiters();
    auto answer = backend->invoke("main", "allow_hotkey_prompt");
    // The command must already be waiting on the clock before time moves; an advance made earlier
    // would not count toward its wait.
    if (!clock->wait_for_blocked_waiters(waiting + 1, kLimit)) return false;
    clock->advance(std::chrono::milliseconds(999));
    // The 50 ms of real time gives a premature answer the chance to show; any answer before 1000
    // simulated ms fails the check.
    if (eventually([&] { return answer->ready(); }, std::chrono::milliseconds(50))) return false;
    clock->advance(std::chrono::milliseconds(1));
    // The extra millisecond brings the total to 1000 ms, and the answer must then be ready and
    // null.
    return eventually([&] { return answer->ready(); }) && json_of(*answer->try_get()) == nullptr;
  }

  std::shared_ptr<Controller> controller;
};

TEST_F(CommandsRecording, StartAndStopAnswerWhetherARecordingBeganAndRan) {
  // Nothing to stop: false at once, no event.
  EXPECT_EQ(command("stop_recording"), false);
  // The refusal is logged once, and no stop event reaches the page.
  EXPECT_EQ(log_count("No recording in progress, ignoring stop request"), 1u);
  EXPECT_EQ(events_named("recording-stopped"), 0u);

  // Signed out: the start is refused with the sign-in prompt.
  EXPECT_EQ(command("start_recording"), false);
  // The sign-in box appears asynchronously, so it is polled rather than checked at once.
  EXPECT_TRUE(eventually([&] { return box_titled("Sign in required"); }));
  EXPECT_FALSE(controller->is_recording());

  sign_in();
  EXPECT_EQ(command("start_recording"), true);
  EXPECT_TRUE(controller->is_recording());
  EXPECT_EQ(events_named("recording-started"), 1u);
  // A second start while recording is ignored.
  EXPECT_EQ(command("start_recording"), false);
  EXPECT_EQ(log_count("Recording already in progress, ignoring start request"), 1u);

  // Ending the first-run capture cancels the recording before the flag drops.
  controller->first_run_capture().store(true);
  // With the flag set while recording, ending the capture both stops the recording and clears the
  // flag; the answer is null either way.
  EXPECT_EQ(command("set_first_run_capture_state", {{"active", false}}), nullptr);
  EXPECT_FALSE(controller->is_recording());
  EXPECT_FALSE(controller->first_run_capture().load());
  EXPECT_EQ(log_count("Recording cancelled by first-run capture ending during recording"), 1u);
  ASSERT_EQ(events_named("recording-stopped"), 1u);
  // The last page event is that stop, and its outcome tells the page the take was cancelled rather
  // than finished.
  EXPECT_EQ(page_events().back().payload, (Json{{"outcome", "cancelled"}}));

  // Nothing in progress: nothing is cancelled, the flag follows the argument.
  EXPECT_EQ(command("set_first_run_capture_state", {{"active", true}}), nullptr);
  EXPECT_TRUE(controller->first_run_capture().load());
  EXPECT_EQ(command("set_first_run_capture_state", {{"active", false}}), nullptr);
  EXPECT_FALSE(controller->first_run_capture().load());
  // Still only the one stop event, because nothing was recording during the two later calls.
  EXPECT_EQ(events_named("recording-stopped"), 1u);
}

TEST_F(CommandsRecording, AFirstRunCaptureStateWithoutABooleanIsRefusedAndChangesNothing) {
  controller->first_run_capture().store(true);
  // The three malformed forms are a missing key, a string and null. Each must be refused with a
  // message naming `active`, and each must leave the flag as it was stored above.
  for (const Json& args : {Json::object(), Json{{"active", "no"}}, Json{{"active", nullptr}}}) {
    const Json answer = command("set_first_run_capture_state", args);
    ASSERT_TRUE(answer.contains("rejected")) << args.dump();
    EXPECT_NE(answer["rejected"].get<std::string>().find("invalid args `active`"), std::string::npos);
    EXPECT_TRUE(controller->first_run_capture().load()) << args.dump();
  }
}

TEST_F(CommandsRecording, DuringTheFirstRunCaptureTheTextReachesThePageButNoApplication) {
  const int32_t notes = desktop->launch_app({.bundle_id = "com.example.Notes", .name = "Notes"});
  desktop->set_frontmost(notes);
  desktop->set_accessibility_trusted(true);
  app()->settings_store->update_user([](ov::core::config::UserConfig& u) { u.ai_command_modes_enabled = false; });
  auto dictate = [&](const std::string& text) {
    // The context is built by hand: the frontmost app as target, focus on an app, a fresh cancel
    // token, a fixed start time and fresh stats.
    const recording::DictationContext context{.target_app = app()->platform_object->frontmost_app(),
                                              .focus = {.status = recording::FocusStatus::App},
                                              .cancel = std::make_shared<ov::backend::CancelToken>(),
                                              .start_ms = 1'765'000'000'000,
                                              .stats = std::make_shared<SharedDictationStats>()};
    // handle_transcript runs on its own thread because it can wait on the simulated clock, which
    // the loop below must advance from this thread.
    auto done = std::async(std::launch::async, [&] {
      return recording::handle_transcript(*app(), *controller, context, std::nullopt, text, "en",
                                          ov::backend::TranscriptionResult{.text = text, .detected_language = "en"});
    });
    // There are at most 2000 rounds. In each round, if something blocks on the clock within 2 ms
    // of real time, the clock moves 1 ms, so handle_transcript sees roughly two simulated seconds
    // at most.
    for (int i = 0; i < 2000 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
      if (clock->wait_for_blocked_waiters(1, std::chrono::milliseconds(2)))
        clock->advance(std::chrono::milliseconds(1));
    }
    // This catches the case where the loop ran out of rounds before the transcript was handled.
    ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(done.get());
  };

  EXPECT_EQ(command("set_first_run_capture_state", {{"active", true}}), nullptr);
  dictate("Practice run.");
  // During the capture nothing is typed into Notes, yet the page still gets its
  // transcription-complete event.
  EXPECT_EQ(desktop->field_text(notes), "");
  EXPECT_EQ(events_named("transcription-complete"), 1u);

  // A finished load of the main page ends the capture: text lands again.
  backend->load_page("main", ov::webview::PageLoad::Started);
  backend->load_page("main", ov::webview::PageLoad::Finished);
  ASSERT_TRUE(eventually([&] { return !controller->first_run_capture().load(); }));
  // The reloaded page must be marked ready again before the next dictation.
  ready_main_page();
  dictate("Real text.");
  // The typed text gains a trailing space, so "Real text." lands as "Real text. ".
  EXPECT_EQ(desktop->field_text(notes), "Real text. ");
  EXPECT_EQ(events_named("transcription-complete"), 2u);
}

TEST_F(CommandsRecording, APageDrivenPracticeTakeIsTranscribedSavedAndKeptFromTheApplication) {
  sign_in();
  const int32_t notes = desktop->launch_app({.bundle_id = "com.example.Notes", .name = "Notes"});
  desktop->set_frontmost(notes);
  desktop->set_accessibility_trusted(true);
  app()->settings_store->update_user([](ov::core::config::UserConfig& u) {
    u.save_recordings_locally = true;
    u.ai_command_modes_enabled = false;
  });
  // The dev service answers the next transcription with this text, so the event below can be
  // matched against it.
  service.service().queue_transcript({.text = "practice words"});
  EXPECT_EQ(command("set_first_run_capture_state", {{"active", true}}), nullptr);

  // The tone is 300 Hz at amplitude 0.4, so the saved take holds non-silent samples.
  desktop->microphones().play_tone("mic-1", 300.0, 0.4f);
  ASSERT_EQ(command("start_recording"), true);
  // This feeds at least 8000 frames, half a second at 16 kHz. Each round moves the clock 10 ms and
  // waits up to 20 ms of real time for more frames, stopping after 1000 rounds at most.
  for (int i = 0; i < 1000 && desktop->microphones().frames_delivered("mic-1") < 8000; ++i) {
    const auto before = desktop->microphones().frames_delivered("mic-1");
    clock->advance(std::chrono::milliseconds(10));
    (void)eventually([&] { return desktop->microphones().frames_delivered("mic-1") > before; },
                     std::chrono::milliseconds(20));
  }
  // The stop answers once the take has been processed; its pauses run on the clock.
  auto stop = backend->invoke("main", "stop_recording");
  // The stop can pause on the clock while the take is processed. At most 400 rounds of 25 ms give
  // it 10 simulated seconds.
  for (int i = 0; i < 400 && !stop->ready(); ++i) {
    clock->advance(std::chrono::milliseconds(25));
    (void)eventually([&] { return stop->ready(); }, std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(eventually([&] { return stop->ready(); }));
  EXPECT_EQ(json_of(*stop->try_get()), true);
  EXPECT_EQ(desktop->field_text(notes), "") << "the practice text stays on the page";

  // Only the last transcription-complete event is kept, which is the one for this take.
  std::optional<Json> complete;
  for (const auto& e : page_events()) {
    if (e.name == "transcription-complete") complete = e.payload;
  }
  ASSERT_TRUE(complete);
  EXPECT_EQ((*complete)["text"], "practice words");
  ASSERT_TRUE(complete->contains("audioFile")) << complete->dump();
  // The event's audioFile value is the id that get_recording_audio takes.
  const auto audio = call(*backend, "main", "get_recording_audio", {{"id", (*complete)["audioFile"]}});
  ASSERT_TRUE(audio && std::holds_alternative<ov::webview::Bytes>(*audio));
  const auto& bytes = std::get<ov::webview::Bytes>(*audio);
  // 44 bytes is the length of a plain WAV header, so a larger answer holds samples as well as the
  // header.
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");

  // The stop of a take already processed finds nothing to stop.
  EXPECT_EQ(command("stop_recording"), false);
}

TEST_F(CommandsRecording, RevealFirstRunWindowShowsTheMainWindow) {
  EXPECT_EQ(command("reveal_first_run_window"), nullptr);
  EXPECT_TRUE(eventually([&] {
    auto window = backend->window("main");
    return window && window->visible;
  }));
}

// with_hotkeys is set before the base SetUp, so the app starts with a hotkey service; the base
// fixture starts without one.
class CommandsPrompt : public CommandsRecording {
 protected:
  void SetUp() override {
    with_hotkeys = true;
    CommandsRecording::SetUp();
  }
  bool prompt_allowed() {
    // prompt_allowed is false while the service is missing or is not an AppHotkeyService.
    auto service = std::dynamic_pointer_cast<AppHotkeyService>(app()->hotkey_service.get());
    return service && service->service().prompt_allowed();
  }
};

// The shortcut prompt needs no clock advance, unlike the hotkey prompt in the next test.
TEST_F(CommandsPrompt, TheHotkeyPromptIsAllowedAfterASecondTheShortcutPromptAtOnce) {
  ASSERT_TRUE(eventually([&] { return app()->hotkey_service.get() != nullptr; }));
  EXPECT_FALSE(prompt_allowed());
  EXPECT_EQ(command("allow_shortcut_prompt"), nullptr);
  EXPECT_TRUE(eventually([&] { return prompt_allowed(); }));
}

TEST_F(CommandsPrompt, TheHotkeyPromptWaitsOneSecondThenAllowsThePrompt) {
  ASSERT_TRUE(eventually([&] { return app()->hotkey_service.get() != nullptr; }));
  EXPECT_TRUE(hotkey_prompt_waits_one_second());
  EXPECT_TRUE(prompt_allowed());
}

// Without a hotkey service, allow_hotkey_prompt still waits the full second before answering null.
TEST_F(CommandsRecording, PromptCommandsWithoutAHotkeyServiceAnswerNullAndChangeNothing) {
  ASSERT_EQ(app()->hotkey_service.get(), nullptr);
  EXPECT_EQ(command("allow_shortcut_prompt"), nullptr);
  EXPECT_TRUE(hotkey_prompt_waits_one_second());
}

// --- saved recordings

TEST_F(CommandsRecording, ReconcileKeepsTheListedTakesAndOnlyEverDeletesWavFiles) {
  // A missing folder is no error and nothing is logged.
  EXPECT_EQ(command("reconcile_recordings", {{"ids", Json::array()}}), nullptr);
  // Clearing a folder that does not exist is also no error.
  EXPECT_EQ(command("clear_recordings"), nullptr);
  EXPECT_FALSE(fs::exists(recordings())) << "the commands never create the folder";
  EXPECT_EQ(log_count("[E-AUD-10]"), 0u);

  // The files are three takes in the listed form, a text file, and a take with an upper-case
  // extension. The last two are never touched.
  for (const char* name : {"rec_1_aa.wav", "rec_2_bb.wav", "rec_3_cc.wav", "notes.txt", "rec_4_dd.WAV"}) {
    write(recordings() / name, "x");
  }
  // rec_2_bb.wav goes because it is unlisted. The listed but absent rec_9_ff is no error, and the
  // two files not ending in ".wav" stay.
  EXPECT_EQ(command("reconcile_recordings", {{"ids", {"rec_1_aa", "rec_3_cc", "rec_9_ff"}}}), nullptr);
  EXPECT_EQ(names_in(recordings()),
            (std::vector<std::string>{"notes.txt", "rec_1_aa.wav", "rec_3_cc.wav", "rec_4_dd.WAV"}));

  // With no history kept, no take is wanted whatever the list holds.
  app()->settings_store->update_user(
      [](ov::core::config::UserConfig& u) { u.disable_local_transcription_history = true; });
  // Once local history is disabled, rec_1_aa.wav is removed even though it is listed.
  EXPECT_EQ(command("reconcile_recordings", {{"ids", {"rec_1_aa"}}}), nullptr);
  EXPECT_EQ(names_in(recordings()), (std::vector<std::string>{"notes.txt", "rec_4_dd.WAV"}));

  write(recordings() / "rec_5_ee.wav", "x");
  // Clearing removes only the lower-case ".wav" takes, just as reconcile does.
  EXPECT_EQ(command("clear_recordings"), nullptr);
  EXPECT_EQ(names_in(recordings()), (std::vector<std::string>{"notes.txt", "rec_4_dd.WAV"}));

  // Ids must be strings; a list of numbers is refused.
  const Json refused = command("reconcile_recordings", {{"ids", {1, 2}}});
  EXPECT_TRUE(refused.contains("rejected"));
}

TEST_F(CommandsRecording, AnIdOfAnotherFormNeverReachesTheFileSystem) {
  // Files a crafted id would name if it were joined to the folder as it is.
  write(recordings() / "rec_1_ab" / "c.wav", "x");
  write(recordings() / "rec_12_AB.wav", "x");
  write(data_dir() / "rec_1_ab.wav", "x");
  write(recordings() / "rec_1_ab.wav", "take");
  write(recordings() / "rec_2_cd.wav", "take");
  const size_t warnings = log_count("E-CMD-01");
  // The ids cover a path separator, upper-case letters in the last part, a parent step, an empty
  // digit part, an empty last part, a letter among the digits, an extra part, an extension and the
  // empty string. Each one is answered as a take that does not exist.
  for (const std::string id : {"rec_1_ab/c", "rec_12_AB", "../rec_1_ab", "rec__ab", "rec_12_", "rec_1a_ab",
                               "rec_1_ab_c", "rec_1_ab.wav", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(command("delete_recording", {{"id", id}}), nullptr);
    EXPECT_EQ(command("show_recording_in_folder", {{"id", id}}), false);
    // The rejection repeats the id as given, which lets the page tell which take is gone.
    EXPECT_EQ(command("get_recording_audio", {{"id", id}}), (Json{{"rejected", "No saved recording " + id}}));
  }
  EXPECT_TRUE(fs::exists(recordings() / "rec_1_ab" / "c.wav"));
  EXPECT_TRUE(fs::exists(recordings() / "rec_12_AB.wav"));
  EXPECT_TRUE(fs::exists(data_dir() / "rec_1_ab.wav"));
  EXPECT_TRUE(fs::exists(recordings() / "rec_1_ab.wav"));
  // No invalid id reaches the file manager.
  EXPECT_EQ(backend->count("reveal_path"), 0u);

  // A valid id deletes its file; a second delete of it is harmless.
  EXPECT_EQ(command("delete_recording", {{"id", "rec_1_ab"}}), nullptr);
  EXPECT_EQ(command("delete_recording", {{"id", "rec_1_ab"}}), nullptr);
  EXPECT_FALSE(fs::exists(recordings() / "rec_1_ab.wav"));
  EXPECT_TRUE(fs::exists(recordings() / "rec_2_cd.wav"));
  // Neither the invalid ids nor the second delete of an absent file logs a warning.
  EXPECT_EQ(log_count("E-CMD-01"), warnings);

  // A missing id and a numeric id are refused, not treated as absent takes.
  EXPECT_TRUE(command("delete_recording", Json::object()).contains("rejected"));
  EXPECT_TRUE(command("get_recording_audio", {{"id", 7}}).contains("rejected"));
}

TEST_F(CommandsRecording, ASavedTakeIsShownInTheFileManagerAndHandedOverByteForByte) {
  // Five sample bytes are encoded, so the handed-over file must match the whole encoding, header
  // included.
  const auto wav = ov::core::audio::encode_wav(std::vector<uint8_t>{0, 1, 2, 255, 128});
  write(recordings() / "rec_1718000000000_0a1b2c3d4e5f.wav", std::string(wav.begin(), wav.end()));

  const auto answer = call(*backend, "main", "get_recording_audio", {{"id", "rec_1718000000000_0a1b2c3d4e5f"}});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<ov::webview::Bytes>(*answer));
  EXPECT_EQ(std::get<ov::webview::Bytes>(*answer), wav);

  EXPECT_EQ(command("show_recording_in_folder", {{"id", "rec_1718000000000_0a1b2c3d4e5f"}}), true);
  const auto calls = backend->calls();
  auto reveal = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.op == "reveal_path"; });
  ASSERT_NE(reveal, calls.end());
  // The revealed path is compared in canonical form, so any links in the data folder's path are
  // resolved.
  EXPECT_EQ(reveal->detail["path"], fs::canonical(recordings() / "rec_1718000000000_0a1b2c3d4e5f.wav").string());

  // A deleted take: false and a rejection, neither logged.
  EXPECT_EQ(command("show_recording_in_folder", {{"id", "rec_2_ab"}}), false);
  EXPECT_EQ(command("get_recording_audio", {{"id", "rec_2_ab"}}), (Json{{"rejected", "No saved recording rec_2_ab"}}));
  EXPECT_EQ(log_count("E-CMD-01"), 0u);
  EXPECT_EQ(log_count("E-AUD-09"), 0u);

  // A file manager that fails: false, with the warning.
  backend->set_failure("reveal_path", "no file manager");
  // A failing file manager turns the answer false and logs the warning once with its message.
  EXPECT_EQ(command("show_recording_in_folder", {{"id", "rec_1718000000000_0a1b2c3d4e5f"}}), false);
  EXPECT_EQ(log_count("Could not show saved recording in the file manager: no file manager [E-CMD-01]"), 1u);
}

TEST_F(CommandsRecording, ASavedTakeIsNeitherReadThroughALinkNorWaitedForOnAFifo) {
  const fs::path take = recordings() / "rec_1_ab.wav";
  const fs::path elsewhere = home / "elsewhere.wav";
  write(elsewhere, "the user's audio");
  fs::create_directories(recordings());
  // Each case puts something other than a plain file at the take's path, such as a link to the
  // user's file elsewhere.
  for (const auto& c : ov::core::testing::kNotTheFile) {
    SCOPED_TRACE(c.name);
    ov::core::testing::put_not_the_file(c, take, elsewhere);
    // Each case is answered as a missing take, so the linked file's bytes are never returned.
    EXPECT_EQ(command("get_recording_audio", {{"id", "rec_1_ab"}}), (Json{{"rejected", "No saved recording rec_1_ab"}}));
    // The logged message names the case's kind, so each kind is counted exactly once.
    EXPECT_EQ(log_count(fmt::format("Could not read saved recording ({}) [E-AUD-09]", c.kind)), 1u);
    // The placed item is removed, so the next case starts from an empty path.
    fs::remove(take);
  }
}

// --- microphones

TEST_F(CommandsRecording, MicrophoneAccessIsGrantedOrDeniedNeverRejected) {
  EXPECT_EQ(command("request_microphone_access"), "granted");
  desktop->system().set_microphone_status(2);
  EXPECT_EQ(command("request_microphone_access"), "denied");
  EXPECT_EQ(desktop->system().microphone_prompts(), 0) << "a settled answer shows no prompt";

  // Status 0 shows one prompt, and the simulated Deny answer comes back as "denied" rather than a
  // rejection.
  desktop->system().set_microphone_status(0);
  desktop->system().set_microphone_prompt_answer(ov::os::sim::MicrophonePromptAnswer::Deny);
  EXPECT_EQ(command("request_microphone_access"), "denied");
  EXPECT_EQ(desktop->system().microphone_prompts(), 1);
}

TEST_F(CommandsRecording, MicrophonesAreListedInOrderWithTheirIdAndLabelOnly) {
  // Two devices with the same label are both listed, each under its own id.
  desktop->microphones().plug(ov::os::sim::simple_microphone("usb-a", "USB Mic", 48000));
  desktop->microphones().plug(ov::os::sim::simple_microphone("usb-b", "USB Mic", 48000));
  const Json listed = command("list_microphones");
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  // Comparing dumps checks the array order and that each entry holds only the deviceId and label
  // keys.
  EXPECT_EQ(listed.dump(), Json::array({{{"deviceId", "coreaudio:mic-1"}, {"label", "Studio Mic"}},
                                        {{"deviceId", "coreaudio:usb-a"}, {"label", "USB Mic"}},
                                        {{"deviceId", "coreaudio:usb-b"}, {"label", "USB Mic"}}})
                               .dump());

  // A failing device list becomes a rejection whose message adds a "microphone error: " prefix.
  desktop->microphones().fail_device_list(ov::os::HostError{ov::os::HostErrorKind::Other, "the audio service is down"});
  const Json failed = command("list_microphones");
  ASSERT_TRUE(failed.contains("rejected")) << failed.dump();
  EXPECT_EQ(failed["rejected"], "microphone error: the audio service is down");

  for (const char* uid : {"mic-1", "usb-a", "usb-b"}) desktop->microphones().unplug(uid);
  // With no device plugged in, the answer is an empty array, not a rejection.
  EXPECT_EQ(command("list_microphones"), Json::array());
}

// --- history file

TEST_F(CommandsRecording, TheHistoryFileHoldsExactlyThePagesText) {
  const fs::path file = data_dir() / "history.json";
  // A missing file reads as null, and clearing a missing file is no error.
  EXPECT_EQ(command("read_history"), nullptr);
  EXPECT_EQ(command("clear_history"), nullptr);

  // The texts are an empty array, invalid JSON, non-ASCII text with a newline, and the empty
  // string. The file must hold each one byte for byte, whether or not it parses.
  for (const std::string& text :
       {std::string("[]"), std::string("not json {"), std::string("[{\"t\":\"é\"}]\n"), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(command("write_history", {{"json", text}}), nullptr);
    EXPECT_EQ(ov::core::read_file(file).value_or("?"), text);
    EXPECT_EQ(command("read_history"), Json(text)) << "an empty file reads as the empty text, not null";
  }

  EXPECT_EQ(command("clear_history"), nullptr);
  EXPECT_EQ(command("read_history"), nullptr);
  EXPECT_EQ(command("clear_history"), nullptr);

  // A stale temporary file of an interrupted write is no obstacle.
  write(data_dir() / "history.json.tmp", "stale");
  // A stale history.json.tmp left by an interrupted write does not stop the next write.
  EXPECT_EQ(command("write_history", {{"json", "[1]"}}), nullptr);
  EXPECT_EQ(command("read_history"), "[1]");

  // Both refused writes leave the earlier "[1]" in place, as the read below checks.
  EXPECT_TRUE(command("write_history", Json::object()).contains("rejected"));
  EXPECT_TRUE(command("write_history", {{"json", 5}}).contains("rejected"));
  EXPECT_EQ(command("read_history"), "[1]");
}

TEST_F(CommandsRecording, AnUnreadableHistoryFileIsAnErrorNotAnAbsentOne) {
  const fs::path file = data_dir() / "history.json";
  // The file holds bytes that are not valid UTF-8, and such a file is refused rather than read as
  // absent.
  write(file, "[\"\xff\xfe\"]");
  EXPECT_TRUE(command("read_history").contains("rejected"));

  fs::remove(file);
  // With a folder in the file's place, all three commands are refused with a non-empty message.
  fs::create_directory(file);
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"read_history", Json::object()}, {"write_history", {{"json", "[]"}}}, {"clear_history", Json::object()}}) {
    const Json answer = command(name, args);
    ASSERT_TRUE(answer.contains("rejected")) << name << " " << answer.dump();
    EXPECT_FALSE(answer["rejected"].get<std::string>().empty()) << name;
  }
  EXPECT_TRUE(fs::is_directory(file)) << "a folder in the file's place is never removed";
}

// --- the previous version's page storage

class CommandsLegacyStorage : public CommandsRecording {
 protected:
  void SetUp() override {
    // Each call's private copy goes to a temporary folder of this test's own.
    temp = fs::temp_directory_path() / ("ov-legacy-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder name carries the process id and the test name, so concurrent runs and tests each
    // get their own folder.
    fs::create_directories(temp);
    // The old TMPDIR is kept so TearDown can restore or unset it.
    const char* old = ::getenv("TMPDIR");
    if (old) old_tmpdir = old;
    ::setenv("TMPDIR", temp.c_str(), 1);
    // TMPDIR is set before the app starts, so the app runs with this folder as its temporary
    // directory.
    CommandsRecording::SetUp();
  }
  void TearDown() override {
    // The app is stopped before TMPDIR is restored and the folder removed.
    CommandsRecording::TearDown();
    if (old_tmpdir) {
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing inside TearDown.
    fs::remove_all(temp, ec);
  }
  fs::path store() const { return data_dir() / "Local Storage" / "leveldb"; }
  // Writes the records into a new store and closes it.
  void make_store(const std::vector<std::pair<std::string, std::string>>& records) {
    // Only the parent is created here; LevelDB creates the store folder itself because
    // create_if_missing is set.
    fs::create_directories(store().parent_path());
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, store().string(), &db).ok());
    for (const auto& [key, value] : records) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
    // Deleting the handle closes the store and releases LevelDB's lock, so the command can open it
    // afterwards.
    delete db;
  }
  // The calls' private copies still in the temporary folder.
  size_t leftovers() const {
    // The command's private copies show up in the folder as names starting with ".tmp"; any left
    // over means a copy was not removed.
    auto names = names_in(temp);
    return std::count_if(names.begin(), names.end(), [](const auto& n) { return n.starts_with(".tmp"); });
  }
  Json legacy(Json keys) { return command("legacy_local_storage", {{"keys", std::move(keys)}}); }

  fs::path temp;
  std::optional<std::string> old_tmpdir;
};

std::string record_key(std::string_view encoded) { return std::string("_file://\0", 9) + std::string(encoded); }

TEST_F(CommandsLegacyStorage, NoStoreIsNullAndAnEmptyStoreIsAnError) {
  // Neither a missing store nor a file in the store folder's place counts as a store; both answer
  // null.
  EXPECT_EQ(legacy({"a"}), nullptr);
  write(store(), "a file where the folder belongs");
  EXPECT_EQ(legacy({"a"}), nullptr);
  EXPECT_EQ(leftovers(), 0u);

  fs::remove(store());
  // An empty store folder is refused, and the command creates nothing inside it.
  fs::create_directories(store());
  const Json empty = legacy({"a"});
  ASSERT_TRUE(empty.contains("rejected")) << empty.dump();
  EXPECT_TRUE(names_in(store()).empty()) << "the store is never created";
  EXPECT_EQ(leftovers(), 0u);
  // Keys given as an object are refused.
  EXPECT_TRUE(legacy(Json{{"a", 1}}).contains("rejected"));
}

TEST_F(CommandsLegacyStorage, ValuesAreFoundByTheirRecordKeysAndDecodedByTheirFlag) {
  using namespace std::string_literals;
  // The records cover both flags, a one-byte "é" key, a two-byte "€" key, a flag with no text, an
  // odd two-byte length, an unknown flag 0x02, an empty value, a lone low surrogate, a surrogate
  // pair, and a second, two-byte record for "a".
  make_store({
      {record_key("\x01"s
                  "a"),
       "\x01Hi"s},
      {record_key("\x01"s
                  "b"),
       "\x00H\x00i\x00"s},
      {record_key("\x01\xE9"s), "\x01\xE9"s},
      {record_key("\x00\xAC\x20"s), "\x01"s},
      {record_key("\x01"s
                  "z"),
       "\x00"s},
      {record_key("\x01"s
                  "even"),
       "\x00H"s},
      {record_key("\x01"s
                  "other"),
       "\x02"
       "A"s},
      {record_key("\x01"s
                  "blank"),
       ""s},
      {record_key("\x01"s
                  "lone"),
       "\x00\x00\xDC"s},
      {record_key("\x01"s
                  "pair"),
       "\x00\x3D\xD8\x00\xDE"s},
      {"_file://\x00\x00"s
       "a\x00"s,
       "\x01wrong form"s},
  });
  // The first name in sorted order is taken as one store file to watch for changes.
  const fs::path log_file = store() / names_in(store()).front();
  const auto before = fs::last_write_time(log_file);
  const std::string before_bytes = ov::core::read_file(log_file).value_or("");
  // A folder and a link inside the store are passed over.
  fs::create_directory(store() / "sub");
  fs::create_symlink("/nonexistent", store() / "link");

  // The request includes a missing key and "a" twice, and the answer holds each found key only
  // once.
  const Json values = legacy({"b", "a", "é", "€", "z", "even", "other", "blank", "lone", "pair", "missing", "a"});
  // Only values that decode appear. "even" (odd byte length), "other" (unknown flag), "blank" (no
  // flag) and "lone" (unpaired surrogate) are left out. "pair" becomes its four-byte UTF-8 form,
  // and "a" comes from the one-byte record, not the two-byte one.
  EXPECT_EQ(values.dump(),
            Json({{"a", "Hi"}, {"b", "Hi"}, {"pair", "\xF0\x9F\x98\x80"}, {"z", ""}, {"é", "é"}, {"€", ""}}).dump());
  // An empty key list gives an empty object, not null.
  EXPECT_EQ(legacy(Json::array()), Json::object());
  EXPECT_EQ(leftovers(), 0u);
  // The read goes through a private copy, so the store's file keeps both its time and its bytes,
  // and no copy is left behind.
  EXPECT_EQ(fs::last_write_time(log_file), before);
  EXPECT_EQ(ov::core::read_file(log_file).value_or("?"), before_bytes);
}

}  // namespace
}  // namespace orvane::testing
