// Whole dictations by the `orvane` executable: a spoken WAV on the simulated
// microphone, the hotkey pressed on the simulated keyboard, the dev service's
// transcript landing in the simulated text field. Each dictation leaves
// exactly one "recording-stopped" event and one summary line.

#include <httplib.h>

#include "tests/process_support.h"

namespace orvane::process_testing {
namespace {

constexpr std::string_view kSentence = "The quick brown fox jumps over the lazy dog.";
// Every inserted text ends with one blank, so that dictations in a row stay apart.
const std::string kInserted = std::string(kSentence) + " ";

// Builds one scenario step: "do" holds the kind, then each member is copied in, so a member named
// "do" would replace the kind. For example, step("wait", {{"ms", 1500}}) gives
// {"do":"wait","ms":1500}.
Json step(std::string kind, Json members = Json::object()) {
  Json s{{"do", std::move(kind)}};
  for (auto& [key, value] : members.items()) s[key] = value;
  return s;
}

// Each test queues answers on the dev service, builds a step list from scene() plus its own steps,
// and runs it with run_scenario. It then checks the transcript lines and the log text that the run
// leaves behind.
class ProcessDictation : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // A fatal failure here skips the test body, because every scene plays speech.wav on the
    // microphone.
    ASSERT_TRUE(make_speech(std::string(kSentence), "speech.wav")) << "espeak-ng and sox make the speech fixture";
  }

  // The scene every dictation starts from: a microphone, permissions, a
  // signed-in user and a focused editor with text and a clipboard of its own.
  static Json scene(bool signed_in = true) {
    // Devices and the microphone permission come first. Then the optional sign-in, both apps, the
    // editor's focus and the clipboard. playWav is last, so every step a caller appends runs after
    // the speech is queued.
    Json steps = Json::array({
        step("microphone", {{"uid", "mic"}, {"name", "Studio Mic"}, {"rate", 48000}}),
        step("speakers", {{"uid", "speakers"}, {"volume", 0.5}}),
        step("microphonePermission", {{"status", "authorized"}}),
    });
    // Leaving out signIn gives the signed-out scene that SignedOutTheHotkeyAsksToSignIn uses.
    if (signed_in) steps.push_back(step("signIn", {{"email", "writer@example.com"}}));
    steps.push_back(
        step("launchApp",
             {{"app", "editor"}, {"bundleId", "com.apple.TextEdit"}, {"name", "TextEdit"}, {"text", "Draft: "}}));
    steps.push_back(step("launchApp", {{"app", "terminal"}, {"bundleId", "com.apple.Terminal"}, {"name", "Terminal"}}));
    steps.push_back(step("focus", {{"app", "editor"}}));
    steps.push_back(step("clipboard", {{"text", "the user's clipboard"}}));
    steps.push_back(step("playWav", {{"microphone", "mic"}, {"file", "speech.wav"}}));
    return steps;
  }
  static void append(Json& steps, std::initializer_list<Json> more) {
    for (const auto& s : more) steps.push_back(s);
  }
  // The same chord, tapped twice 1.5 s apart, starts and then stops one take in toggle mode. The
  // final wait allows 30 s for the stop event, and callers append their own wait for the field.
  static Json tap_dictation() {
    return Json::array({step("tap", {{"keys", "Control+Space"}}), step("wait", {{"ms", 1500}}),
                        step("tap", {{"keys", "Control+Space"}}),
                        step("waitFor", {{"event", "recording-stopped"}, {"timeoutMs", 30000}})});
  }

  // Settings as the user left them at an earlier run.
  void preset_settings(const Json& user) {
    // The data directory may not exist before the first run, so it is made before config.json is
    // written with version 5 and the given user object.
    std::filesystem::create_directories(data_dir());
    ASSERT_TRUE(ov::core::write_file_atomically(data_dir() / "config.json",
                                                ov::core::json::pretty(Json{{"version", 5}, {"user", user}}))
                    .has_value());
  }

  // Every "field" line for the app overwrites the last one, so the result is the field's final
  // state. An app with no field line gives "", which is what the first test expects of the
  // terminal.
  std::string final_field(const std::vector<Json>& lines, std::string_view app) const {
    std::string text;
    for (const auto& f : of_kind(lines, "field")) {
      if (f["app"] == app) text = f["text"];
    }
    return text;
  }
  // The last pasteboard line wins. A non-string text there, and no pasteboard line at all, both
  // give nullopt.
  std::optional<std::string> final_pasteboard(const std::vector<Json>& lines) const {
    std::optional<std::string> text;
    for (const auto& p : of_kind(lines, "pasteboard")) {
      text = p["text"].is_string() ? std::optional(p["text"].get<std::string>()) : std::nullopt;
    }
    return text;
  }
  // Counts the log's "] [dictation] " markers, one for each summary line.
  size_t summary_lines() const { return count(log_text(), "] [dictation] "); }
};

TEST_F(ProcessDictation, ATappedDictationLandsInTheFocusedFieldAndTheClipboardComesBack) {
  // One queued transcript answers the one take.
  start_service({std::string(kSentence)});
  Json steps = scene();
  for (const auto& s : tap_dictation()) steps.push_back(s);
  append(steps, {step("waitFor", {{"field", {{"app", "editor"}, {"contains", kSentence}}}, {"timeoutMs", 10000}}),
                 step("wait", {{"ms", 1500}}), step("quit")});
  // On failure the whole transcript file is printed, so the failing step can be found.
  ASSERT_EQ(run_scenario(Json{{"timeoutSeconds", 90}, {"steps", steps}}), 0) << read_text(transcript_path());

  const auto lines = transcript();
  EXPECT_EQ(events_named(lines, "recording-started"), 1u);
  ASSERT_EQ(events_named(lines, "recording-stopped"), 1u);
  for (const auto& e : of_kind(lines, "event")) {
    if (e["event"] == "recording-stopped") {
      EXPECT_EQ(e["payload"]["outcome"], "landed");
    }
  }
  // "Draft: " is the editor's starting text from scene(), and the sentence with its trailing blank
  // follows it.
  EXPECT_EQ(final_field(lines, "editor"), "Draft: " + kInserted);
  EXPECT_EQ(final_field(lines, "terminal"), "");
  EXPECT_EQ(final_pasteboard(lines), "the user's clipboard");
  EXPECT_EQ(summary_lines(), 1u) << log_text();
  EXPECT_EQ(count(log_text(), kSentence), 0u) << "the transcript never reaches the log";
  EXPECT_EQ(count(log_text(), "[E-WIN-15]"), 0u) << "closing the indicator at quit is expected";
}

TEST_F(ProcessDictation, AHeldHotkeyDictatesWhileHeld) {
  start_service({std::string(kSentence)});
  // With the toggle off, the hotkey is held: keyDown starts the take and keyUp stops it, so no
  // second tap is needed.
  preset_settings(Json{{"toggleRecordingHotkey", false}});
  Json steps = scene();
  append(steps, {step("keyDown", {{"keys", "Control+Space"}}),
                 step("waitFor", {{"event", "recording-started"}, {"timeoutMs", 10000}}), step("wait", {{"ms", 1500}}),
                 step("keyUp", {{"keys", "Control+Space"}}),
                 step("waitFor", {{"event", "recording-stopped"}, {"timeoutMs", 30000}}),
                 step("waitFor", {{"field", {{"app", "editor"}, {"contains", kSentence}}}, {"timeoutMs", 10000}}),
                 step("quit")});
  ASSERT_EQ(run_scenario(Json{{"timeoutSeconds", 90}, {"steps", steps}}), 0) << read_text(transcript_path());
  const auto lines = transcript();
  EXPECT_EQ(events_named(lines, "recording-stopped"), 1u);
  EXPECT_EQ(final_field(lines, "editor"), "Draft: " + kInserted);
  EXPECT_EQ(summary_lines(), 1u);
}

TEST_F(ProcessDictation, EachApplicationGetsItsOwnWayOfInsertion) {
  start_service({std::string(kSentence)});
  // The mode map assigns "type" to the terminal's bundle id, while the editor keeps the default
  // way.
  preset_settings(Json{{"textInsertion", {{"paste", {{"modeMap", {{"com.apple.terminal", "type"}}}}}}}});
  Json steps = scene();
  append(steps, {step("focus", {{"app", "terminal"}})});
  for (const auto& s : tap_dictation()) steps.push_back(s);
  append(steps, {step("waitFor", {{"field", {{"app", "terminal"}, {"contains", kSentence}}}, {"timeoutMs", 10000}}),
                 step("quit")});
  ASSERT_EQ(run_scenario(Json{{"timeoutSeconds", 90}, {"steps", steps}}), 0) << read_text(transcript_path());
  const auto lines = transcript();
  // The terminal was launched without text, so its field holds only the inserted text.
  EXPECT_EQ(final_field(lines, "terminal"), kInserted);
  // Typed: the clipboard was never touched and no paste shortcut was posted.
  for (const auto& p : of_kind(lines, "pasteboard")) EXPECT_NE(p["text"], kInserted);
  EXPECT_EQ(final_pasteboard(lines), "the user's clipboard");
  // Each keys-posted line must report zero Command-V presses.
  for (const auto& k : of_kind(lines, "keys-posted")) EXPECT_EQ(k["commandV"], 0) << k.dump();
  EXPECT_EQ(summary_lines(), 1u);
}

TEST_F(ProcessDictation, ATakeKeptWhileTheServiceWasUnreachableLandsOnceItIsBack) {
  start_service({std::string(kSentence)});
  // The service drops the take's uploads and fails its health probe for a
  // while, then answers again.
  httplib::Client control("127.0.0.1", std::stoi(port));
  // The first fault drops the transcribe uploads and the second makes the health probe answer 503.
  // Each one carries its own count, so the take is kept and then retried.
  for (const auto& fault : {Json{{"path", "/api/ai/transcribe"}, {"action", "drop"}, {"count", 3}},
                            Json{{"path", "/healthz"}, {"status", 503}, {"count", 2}}}) {
    auto answer = control.Post("/__dev/faults", fault.dump(), "application/json");
    ASSERT_TRUE(answer && answer->status == 200);
  }
  Json steps = scene();
  for (const auto& s : tap_dictation()) steps.push_back(s);
  append(steps, {step("waitFor", {{"log", "Retry succeeded"}, {"timeoutMs", 60000}}),
                 step("waitFor", {{"field", {{"app", "editor"}, {"contains", kSentence}}}, {"timeoutMs", 10000}}),
                 step("quit")});
  // The retry alone may take up to 60 s. The scenario gets 120 s, and the process wait gets 150s
  // so that it outlasts the scenario.
  ASSERT_EQ(run_scenario(Json{{"timeoutSeconds", 120}, {"steps", steps}}, 150s), 0) << read_text(transcript_path());
  const auto lines = transcript();
  // The take is kept for retry exactly once, not once for each dropped upload.
  EXPECT_EQ(count(log_text(), "Recording kept for retry (offline)"), 1u) << log_text();
  EXPECT_EQ(final_field(lines, "editor"), "Draft: " + kInserted);
}

TEST_F(ProcessDictation, APressOnceTheFirstTakeIsIdleStartsTheNextTake) {
  // Two answers are queued, one for each take.
  start_service({std::string(kSentence), std::string(kSentence)});
  // The service holds the first answer back: the take stays in processing well
  // after the stop, and a press then would be ignored.
  httplib::Client control("127.0.0.1", std::stoi(port));
  // Only the first transcribe call is held back 2000 ms, so the second take is answered at once.
  auto delayed = control.Post("/__dev/faults", R"({"path":"/api/ai/transcribe","action":"delay","delayMs":2000,"count":1})",
                              "application/json");
  ASSERT_TRUE(delayed && delayed->status == 200);
  Json steps = scene();
  // After the idle wait, playWav queues the speech again for the second take. The next waitFor
  // needs the second recording-started, so the count is 2.
  append(steps, {step("tap", {{"keys", "Control+Space"}}), step("wait", {{"ms", 1500}}),
                 step("tap", {{"keys", "Control+Space"}}), step("waitFor", {{"idle", true}, {"timeoutMs", 30000}}),
                 step("playWav", {{"microphone", "mic"}, {"file", "speech.wav"}}),
                 step("tap", {{"keys", "Control+Space"}}),
                 step("waitFor", {{"event", "recording-started"}, {"count", 2}, {"timeoutMs", 10000}}),
                 step("wait", {{"ms", 1500}}), step("tap", {{"keys", "Control+Space"}}),
                 step("waitFor", {{"event", "recording-stopped"}, {"count", 2}, {"idle", true}, {"timeoutMs", 30000}}),
                 step("quit")});
  ASSERT_EQ(run_scenario(Json{{"timeoutSeconds", 90}, {"steps", steps}}), 0) << read_text(transcript_path());

  // The wait for idle outlasted the first take's processing: its stop event
  // came before the next step began.
  const auto lines = transcript();
  // first_stopped is the time of the first recording-stopped event. after_idle is the time of the
  // first step line after the step whose args hold idle true. For example, if the idle wait is
  // logged at 5.0 and playWav at 6.2, then after_idle is 6.2 and must be at least first_stopped.
  std::optional<double> first_stopped, after_idle;
  bool idle_waited = false;
  for (const auto& line : lines) {
    const auto kind = line.value("kind", "");
    if (kind == "event" && line.value("event", "") == "recording-stopped" && !first_stopped) {
      first_stopped = line["t"].get<double>();
    }
    if (kind != "step") continue;
    // Only the first step after the idle wait counts. The final waitFor also has idle set, but by
    // then after_idle is already filled.
    if (idle_waited && !after_idle) after_idle = line["t"].get<double>();
    if (line["args"].value("idle", false)) idle_waited = true;
  }
  ASSERT_TRUE(first_stopped && after_idle) << read_text(transcript_path());
  EXPECT_GE(*after_idle, *first_stopped) << read_text(transcript_path());
  EXPECT_EQ(events_named(lines, "recording-started"), 2u);
  // The two takes land one after the other, each with its trailing blank, so they stay apart.
  EXPECT_EQ(final_field(lines, "editor"), "Draft: " + kInserted + kInserted);
  // Pressing only once the first take was idle means no press was ignored.
  EXPECT_EQ(count(log_text(), "ignoring hotkey press"), 0u) << log_text();
  EXPECT_EQ(summary_lines(), 2u);
}

TEST_F(ProcessDictation, SignedOutTheHotkeyAsksToSignIn) {
  start_service();
  Json steps = scene(false);
  // The answer is queued before the tap, so the "Sign in required" dialog is confirmed, which
  // leads to the show-otp-modal event.
  append(steps, {step("dialogAnswers", {{"answers", Json::array({true})}}), step("tap", {{"keys", "Control+Space"}}),
                 step("waitFor", {{"dialog", "Sign in required"}, {"timeoutMs", 10000}}),
                 step("waitFor", {{"event", "show-otp-modal"}, {"timeoutMs", 10000}}), step("quit")});
  ASSERT_EQ(run_scenario(Json{{"timeoutSeconds", 60}, {"steps", steps}}), 0) << read_text(transcript_path());
  const auto lines = transcript();
  EXPECT_EQ(events_named(lines, "recording-started"), 0u);
  // Without a recording, the editor keeps only its starting text.
  EXPECT_EQ(final_field(lines, "editor"), "Draft: ");
  EXPECT_EQ(count(log_text(), "Recording blocked: user not authenticated"), 1u);
}

}  // namespace
}  // namespace orvane::process_testing
