// The settings commands as the main page calls them: the settings mirror and
// its general change command, the paste section, the narrow setters and the
// readiness signal, on the whole application with the simulated desktop.

#include <fstream>

#include "app/hotkeys/hotkeys.h"
#include "app/indicator/indicator.h"
#include "app/indicator/surface.h"
#include "app/ui/main_window.h"
#include "app/ui/window.h"
#include "ov-backend/auth.h"
#include "ov-core/config/model.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using Event = ov::webview::HeadlessBackend::Event;
namespace config = ov::core::config;

// Fixture helpers for calling main-page commands and reading back what they caused: page events,
// the upload counter, tray menu rebuilds, the in-memory settings and the settings file. Most
// checks read a counter before a command and compare the difference after it.
class CommandsConfig : public AppFixture {
 protected:
  // Starts with `user` as the stored settings (none: defaults), the main page
  // ready and the start-up done, so that later events come from the test.
  void start_ready(const std::optional<std::string>& user = std::nullopt) {
    // The user text is spliced raw into the file, so it must itself be a JSON object's text. The
    // file is written before start() so the application loads it as the stored settings.
    if (user) {
      std::filesystem::create_directories(data_dir());
      std::ofstream(data_dir() / "config.json") << R"({"version": 5, "user": )" << *user << "}";
    }
    start();
    ready_main_page();
    wait_for_startup_record();
    // Waits for the tray, then runs an empty job on the main thread, as tray_rebuilds does, so
    // that the counts a test takes next follow what start-up queued there.
    ASSERT_TRUE(eventually([&] { return app()->tray_ready.load(); }));
    on_main([] {});
  }

  // The command's JSON answer; a rejection fails the test.
  Json ok(const std::string& name, Json args = Json::object()) {
    // The call's result is either a rejection text or an answer; the answer is a variant, and
    // get_if yields null when it holds no JSON. On either failure a null Json is returned so that
    // the test goes on to its own checks.
    auto answer = call(*backend, "main", name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
    if (!answer) return Json();
    const Json* json = std::get_if<Json>(&*answer);
    EXPECT_NE(json, nullptr) << name;
    return json ? *json : Json();
  }
  // The rejection text; an answer fails the test.
  std::string rejected(const std::string& name, Json args = Json::object()) {
    // Returns an empty string when the command was answered, so checks such as `.empty()` on the
    // result also fail then.
    auto answer = call(*backend, "main", name, std::move(args));
    EXPECT_FALSE(answer.has_value()) << name << " was answered";
    return answer ? std::string() : answer.error();
  }

  // Read as a running count. Checks take differences, for example 1 when a command uploaded once
  // and 0 when it did not upload.
  uint64_t uploads() { return app()->prefs_sync.prefs_upload_generation.load(); }
  size_t tray_rebuilds() {
    // The empty main-thread job comes before counting the `set_tray_menu` calls, so that a rebuild
    // the last command posted to the main thread is included.
    on_main([] {});
    return backend->count("set_tray_menu");
  }
  std::vector<Event> events_since(size_t from) {
    auto all = page_events();
    // `from` is clamped to the number of events, so an index past the end gives an empty list
    // instead of an iterator beyond end().
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::vector<std::string> names_since(size_t from) {
    std::vector<std::string> out;
    for (const auto& e : events_since(from)) out.push_back(e.name);
    return out;
  }
  // The settings as held in memory by the settings store, which may differ from the file after a
  // failed write.
  config::UserConfig stored() { return app()->settings_store->user_config(); }
  // The settings file as written last.
  Json file_user() {
    // A missing or unparsable file gives a null Json, and the failed read is reported by the
    // EXPECT.
    auto text = ov::core::read_file(data_dir() / "config.json");
    EXPECT_TRUE(text.has_value());
    auto parsed = text ? ov::core::json::parse(*text) : std::nullopt;
    return parsed ? (*parsed)["user"] : Json();
  }
  // From now on the settings file cannot be replaced: a directory with
  // something in it stands where it is written.
  void break_settings_file() {
    std::filesystem::remove(data_dir() / "config.json");
    // The directory is left non-empty so that writing the file at that path fails on each later
    // save until mend_settings_file removes the tree.
    std::filesystem::create_directories(data_dir() / "config.json" / "blocker");
  }
  void mend_settings_file() { std::filesystem::remove_all(data_dir() / "config.json"); }

  // The indicator's window made and its page ready, as after the warm-up.
  void ready_indicator() {
    // Each step waits for the one before: the handle must hold the indicator before its window is
    // created, and the window must exist before `indicator_ready` is sent. The final wait for one
    // gradient means tests count new colours from a baseline of one.
    ASSERT_TRUE(eventually([&] { return app()->indicator_handle.filled(); }));
    backend->set_auto_page_load(true);
    ASSERT_TRUE(app()->indicator_handle.get()->post_window_creation());
    ASSERT_TRUE(eventually([&] { return backend->window("indicator").has_value(); }));
    ASSERT_TRUE(call(*backend, "indicator", "indicator_ready").has_value());
    ASSERT_TRUE(eventually([&] { return gradients().size() == 1; }));
  }
  // The waveform colours the indicator page received, in order.
  std::vector<Json> gradients() {
    // Collects only `waveform-gradient` events sent to the indicator window, leaving out its other
    // events.
    std::vector<Json> out;
    for (const auto& e : backend->events("indicator"))
      if (e.name == "waveform-gradient") out.push_back(e.payload);
    return out;
  }
  // Once the indicator thread has run everything posted so far.
  void indicator_idle() {
    // The flag is shared so that it outlives this helper if the posted job runs after the wait has
    // already failed and returned.
    auto idle = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(app()->indicator_handle.get()->job_sender().post([idle](indicator::Indicator&) { *idle = true; }));
    ASSERT_TRUE(eventually([&] { return idle->load(); }));
  }
  // Once no update check runs.
  void updates_idle() {
    ASSERT_TRUE(eventually([&] {
      // The flag is read under the update state's mutex, the same one that guards `check_running`.
      std::lock_guard lock(app()->update_state.mutex);
      return !app()->update_state.check_running;
    }));
  }
};

// ------------------------------------------------------------ the settings mirror

TEST_F(CommandsConfig, GetConfigAnswersTheUserSettingsAloneAndFollowsChanges) {
  // `hotkey` is set to F5 here, so the change to F6 further on differs from the stored value.
  start_ready(R"({"language": "de", "hotkey": "F5"})");
  // The answer is an object whose only key is "user", holding the serialised in-memory user
  // settings.
  const Json answer = ok("get_config");
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.size(), 1u) << "the sync section stays out";
  EXPECT_EQ(answer["user"], config::user_config_to_json(stored()));
  EXPECT_EQ(answer["user"]["language"], "de");
  EXPECT_FALSE(answer["user"].contains("secondaryHotkey")) << "unset optional keys are left out";

  // The partial is nested as {"partial": {"user": {...}}}, and a successful save answers true. The
  // change shows in both the mirror and the file.
  EXPECT_EQ(ok("update_config", {{"partial", {{"user", {{"hotkey", "F6"}}}}}}), Json(true));
  EXPECT_EQ(ok("get_config")["user"]["hotkey"], "F6");
  EXPECT_EQ(file_user()["hotkey"], "F6");
}

TEST_F(CommandsConfig, UpdateConfigSendsTheLanguageRefreshesTheTrayAndUploadsOnlyForSyncedKeys) {
  start_ready();
  struct Case {
    const char* what;
    Json partial;
    uint64_t uploads;
    const char* language;
  };
  // Each case lists the uploads it expects and the language that its `language-changed` event must
  // carry. Only the first two cases change the language, so from the third case on the event still
  // carries "fr". Malformed partials (null, a number, or no user object) are still answered true,
  // still rebuild the tray and still send the language.
  const std::vector<Case> cases = {
      {"language", {{"user", {{"language", "de"}}}}, 1, "de"},
      {"two synced keys upload once", {{"user", {{"language", "fr"}, {"spelling", {{"de", "de-CH"}}}}}}, 1, "fr"},
      {"synced key after a local one", {{"user", {{"pauseSensitivity", 2}, {"typingWpm", 80}}}}, 1, "fr"},
      {"text insertion", {{"user", {{"textInsertion", {{"tonePreset", "casual"}}}}}}, 1, "fr"},
      {"hooks", {{"user", {{"hooks", {{"timeoutMs", 2000}}}}}}, 1, "fr"},
      {"local only", {{"user", {{"saveRecordingsLocally", true}, {"appearance", "dark"}}}}, 0, "fr"},
      {"history switch is local here", {{"user", {{"disableLocalTranscriptionHistory", false}}}}, 0, "fr"},
      {"empty user", {{"user", Json::object()}}, 0, "fr"},
      {"no user object", Json::object(), 0, "fr"},
      {"user not an object", {{"user", 3}}, 0, "fr"},
      {"null", Json(), 0, "fr"},
  };
  // The three counters are read fresh for each case, so every expectation covers one command
  // alone.
  for (const auto& c : cases) {
    const auto events = page_events().size();
    const auto up = uploads();
    const auto trays = tray_rebuilds();
    EXPECT_EQ(ok("update_config", {{"partial", c.partial}}), Json(true)) << c.what;
    EXPECT_EQ(uploads() - up, c.uploads) << c.what;
    EXPECT_EQ(tray_rebuilds(), trays + 1) << c.what;
    EXPECT_EQ(events_since(events), (std::vector<Event>{{"language-changed", Json(c.language)}})) << c.what;
  }
  // These values come from the earlier cases, which checks that a multi-key patch stored all of
  // its keys.
  EXPECT_EQ(stored().spelling, (config::OrderedMap<std::string>{{"de", "de-CH"}}));
  EXPECT_EQ(stored().text_insertion.tone_preset, config::TonePreset::Casual);
  EXPECT_EQ(stored().appearance, config::Appearance::Dark);
}

TEST_F(CommandsConfig, UpdateConfigWithoutThePartialIsRefused) {
  start_ready();
  // The missing key is refused while the arguments are checked, with the exact text compared, so
  // no save runs.
  EXPECT_EQ(rejected("update_config", Json::object()),
            "invalid args `partial` for command `update_config`: command update_config missing required key partial");
}

TEST_F(CommandsConfig, UpdateConfigDeletesSavedRecordingsWhenKeepingThemIsSwitchedOff) {
  start_ready();
  // The name is in the recordings directory, whose files a switch-off deletes.
  const auto file = data_dir() / "recordings" / "1700000000000-abc.wav";
  std::filesystem::create_directories(file.parent_path());
  // Steps in order; each starts with a saved recording in place.
  struct Step {
    const char* what;
    Json user;
    bool deleted;
  };
  // Deleting happens only when a switch turns off: saving going from on to off, or history being
  // disabled while saving is off. Repeating a value that is already set keeps the freshly written
  // file.
  const std::vector<Step> steps = {
      {"saving switched on", {{"saveRecordingsLocally", true}}, false},
      {"saving left on", {{"saveRecordingsLocally", true}}, false},
      {"saving switched off", {{"saveRecordingsLocally", false}}, true},
      {"saving left off", {{"saveRecordingsLocally", false}}, false},
      {"history switched off while saving is off", {{"disableLocalTranscriptionHistory", true}}, true},
      {"history left off", {{"disableLocalTranscriptionHistory", true}}, false},
      {"history switched on", {{"disableLocalTranscriptionHistory", false}}, false},
  };
  for (const auto& step : steps) {
    // The file is rewritten before each step, so a deletion seen belongs to that step alone.
    std::ofstream(file) << "RIFF";
    EXPECT_EQ(ok("update_config", {{"partial", {{"user", step.user}}}}), Json(true)) << step.what;
    EXPECT_EQ(std::filesystem::exists(file), !step.deleted) << step.what;
  }
}

TEST_F(CommandsConfig, UpdateConfigSendsTheStoredDictionaryWhenThePatchNamesIt) {
  start_ready();
  // A single well-formed dictionary entry, whose correction text is checked in the event payload.
  const Json entry = {
      {"id", "e1"}, {"incorrect", "orvain"}, {"correction", "Orvane"}, {"matchMode", "word"}, {"caseSensitive", false}};
  const auto events = page_events().size();
  const auto up = uploads();
  EXPECT_EQ(ok("update_config", {{"partial", {{"user", {{"dictionary", {{"entries", {entry}}}}}}}}}), Json(true));
  const auto sent = events_since(events);
  // Exactly two events: `dictionary-updated` first, then the `language-changed` that every update
  // sends.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "dictionary-updated");
  // The payload equals the stored dictionary's own serialisation, so what the page receives
  // matches what was kept.
  EXPECT_EQ(sent[0].payload, config::dictionary_to_json(stored().dictionary));
  ASSERT_EQ(sent[0].payload["entries"].size(), 1u);
  EXPECT_EQ(sent[0].payload["entries"][0]["correction"], "Orvane");
  EXPECT_EQ(sent[1].name, "language-changed");
  EXPECT_EQ(uploads() - up, 1u);
}

TEST_F(CommandsConfig, NewWaveformColoursReachTheIndicatorPageAndAreUploaded) {
  start_ready();
  ready_indicator();

  // Another indicator setting alone sends no colours.
  const auto up = uploads();
  ASSERT_EQ(ok("update_config", {{"partial", {{"user", {{"indicator", {{"magicFormatterDiffExpanded", false}}}}}}}}),
            Json(true));
  EXPECT_EQ(uploads() - up, 1u) << "the indicator settings are synchronised";
  ASSERT_EQ(ok("update_config", {{"partial",
                                  {{"user",
                                    {{"indicator",
                                      {{"waveformGradient",
                                        {{"color1Enabled", true},
                                         {"color1", "#112233"},
                                         {"color2Enabled", false},
                                         {"color2", "#445566"}}}}}}}}}}),
            Json(true));
  // The colours reach the page through the indicator thread, so the check waits for that thread's
  // queue before counting gradients.
  indicator_idle();
  // Two gradients in all: the one from the warm-up and the one from this change. The earlier
  // indicator change added none.
  ASSERT_EQ(gradients().size(), 2u);
  EXPECT_EQ(gradients().back(), indicator::waveform_gradient_json(stored().indicator.waveform_gradient));
  EXPECT_EQ(stored().indicator.waveform_gradient.color1, "#112233");
  EXPECT_FALSE(stored().indicator.waveform_gradient.color2_enabled);
  // One upload for each of the two indicator changes.
  EXPECT_EQ(uploads() - up, 2u);
}

// Turns on the application's hotkey service. The flag is set after the base SetUp and before
// start_ready, which each test body calls.
class CommandsConfigHotkeys : public CommandsConfig {
 protected:
  void SetUp() override {
    CommandsConfig::SetUp();
    with_hotkeys = true;
  }
  ov::hotkey::service::HotkeyService& hotkeys() {
    // Reaches the hotkey service wrapped inside the application's hotkey service, so that the test
    // can read its bindings.
    return std::dynamic_pointer_cast<AppHotkeyService>(app()->hotkey_service.get())->service();
  }
};

TEST_F(CommandsConfigHotkeys, ChangedHotkeysAreRegisteredAgainAndTheCancelKeyWaitsForADictation) {
  // The toggle is off and a repaste key is stored, so the service binds the recording key (F5) and
  // the repaste key (F8) at start-up.
  start_ready(R"({"hotkey": "F5", "toggleRecordingHotkey": false, "repasteTranscriptionHotkey": "F8"})");
  ASSERT_TRUE(eventually([&] { return app()->hotkey_service.filled(); }));
  // Waiting on the repaste binding ensures the start-up registration has finished before the
  // bindings are read.
  ASSERT_TRUE(eventually([&] { return hotkeys().bindings().repaste.has_value(); }));
  EXPECT_EQ(hotkeys().bindings().recording->accelerator, "F5");

  const auto up = uploads();
  EXPECT_EQ(ok("update_config", {{"partial", {{"user", {{"hotkey", "F6"}, {"repasteTranscriptionHotkey", "F9"}}}}}}),
            Json(true));
  // The bindings are read right after the answer, so they were moved before update_config replied.
  auto b = hotkeys().bindings();
  ASSERT_TRUE(b.recording && b.repaste);
  EXPECT_EQ(b.recording->accelerator, "F6");
  EXPECT_EQ(b.repaste->accelerator, "F9");
  EXPECT_EQ(uploads(), up) << "hotkeys are not synchronised";

  // No dictation runs: the new cancel key is stored, not bound.
  EXPECT_EQ(ok("update_config", {{"partial", {{"user", {{"cancelTranscriptionHotkey", "F10"}}}}}}), Json(true));
  // With no dictation running, the cancel text is kept in `cancel_accelerator` and `cancel` stays
  // empty.
  b = hotkeys().bindings();
  EXPECT_EQ(b.cancel_accelerator, "F10");
  EXPECT_FALSE(b.cancel.has_value());

  // While the cancel key is on, a new text moves the binding.
  hotkeys().set_transient_cancel_hotkey(true);
  // Switching the transient cancel key on binds the stored F10, and a new text then re-binds it at
  // once.
  ASSERT_TRUE(hotkeys().bindings().cancel.has_value());
  EXPECT_EQ(ok("update_config", {{"partial", {{"user", {{"cancelTranscriptionHotkey", "F11"}}}}}}), Json(true));
  EXPECT_EQ(hotkeys().bindings().cancel->accelerator, "F11");
  // Switched off again, which leaves no transient binding behind when the test ends.
  hotkeys().set_transient_cancel_hotkey(false);
}

// A save whose file cannot be written answers false, yet the application
// follows the values now in force: what a change does on this machine happens
// then, and the save that later succeeds, finding nothing changed in memory,
// does not repeat it. What tells the page or the service of a saved change
// waits for that save.
TEST_F(CommandsConfigHotkeys, AFailedSaveActsOnTheChangeOnceAndTheNextSaveTellsThePage) {
  // Automatic updates are on, so a start-up check runs. Changing the release channel below then
  // needs that check to have finished.
  start_ready(R"({"hotkey": "F5", "automaticUpdatesEnabled": true})");
  ASSERT_TRUE(eventually([&] { return app()->hotkey_service.filled(); }));
  ready_indicator();
  // A check asked for while the start-up one runs would be dropped.
  ASSERT_TRUE(eventually([&] { return log_count("No update available") >= 1; })) << log_text();
  updates_idle();

  // A name in the recordings directory, used by the two cases that delete recordings.
  const auto recording = data_dir() / "recordings" / "rec_1700000000000_abc.wav";
  // Builds an indicator patch that changes only color1, so two calls with different colours give a
  // real colour change.
  const auto gradient = [](const char* colour) {
    return Json{{"indicator",
                 {{"waveformGradient",
                   {{"color1Enabled", true}, {"color1", colour}, {"color2Enabled", true}, {"color2", "#445566"}}}}}};
  };
  const Json entry = {
      {"id", "e1"}, {"incorrect", "orvain"}, {"correction", "Orvane"}, {"matchMode", "word"}, {"caseSensitive", false}};
  // Both switches are set so that they keep recordings. Each deletion case then starts from a
  // state where the change turns something off.
  const Json keep = {{"saveRecordingsLocally", true}, {"disableLocalTranscriptionHistory", false}};

  struct Case {
    const char* what;
    Json before;  // saved while the file can be written
    Json change;  // saved while it cannot, then again once it can
    bool with_recording;           // a saved recording is in place for the change
    std::function<size_t()> seen;  // how often the effect has shown so far
    // Both counts are taken relative to `start`. For the tray case, 1 then 2 means a rebuild on
    // the failed save and another on the successful one. For the language case, 0 then 1 means
    // nothing is sent until the file is written.
    size_t after_failure, after_success;
  };
  // Effects that act on this machine (deleting recordings, registering hotkeys, sending indicator
  // colours, checking updates) show 1 after the failure and stay at 1 after the later success.
  // Notices to the page and uploads show 0 and then 1.
  const std::vector<Case> cases = {
      {"saving switched off deletes the recordings", keep, {{"saveRecordingsLocally", false}}, true,
       [&] { return size_t{!std::filesystem::exists(recording)}; }, 1, 1},
      {"history switched off deletes the recordings", keep, {{"disableLocalTranscriptionHistory", true}}, true,
       [&] { return size_t{!std::filesystem::exists(recording)}; }, 1, 1},
      {"a new recording hotkey is registered", {{"hotkey", "F5"}}, {{"hotkey", "F6"}}, false,
       [&] { return log_count("Recording hotkey set: F6 "); }, 1, 1},
      {"new colours reach the indicator", gradient("#112233"), gradient("#778899"), false,
       [&] { return gradients().size(); }, 1, 1},
      {"a new channel is checked", {{"releaseChannel", "stable"}}, {{"releaseChannel", "beta"}}, false,
       [&] { return log_count("Checking for updates (channel: beta, manual)"); }, 1, 1},
      {"the tray is refreshed every time", Json::object(), {{"appearance", "dark"}}, false, [&] { return tray_rebuilds(); }, 1, 2},
      {"the language is sent once saved", {{"language", "fr"}}, {{"language", "de"}}, false,
       [&] { return events_named("language-changed"); }, 0, 1},
      {"the upload waits for the save", {{"language", "fr"}}, {{"language", "de"}}, false, [&] { return size_t(uploads()); }, 0, 1},
      {"the dictionary is sent once saved", Json::object(), {{"dictionary", {{"entries", {entry}}}}}, false,
       [&] { return events_named("dictionary-updated"); }, 0, 1},
  };
  // After each command, the main thread, the indicator thread and any update check are waited on,
  // so `seen` observes every effect the save caused.
  auto save = [&](const Json& user) {
    const Json answer = ok("update_config", {{"partial", {{"user", user}}}});
    on_main([] {});
    indicator_idle();
    updates_idle();
    return answer;
  };
  for (const auto& c : cases) {
    // The baseline is saved while the file is writable, so that `change` really differs. The "the
    // upload waits for the save" case sets "fr" again because the case before it left "de".
    ASSERT_EQ(save(c.before), Json(true)) << c.what;
    if (c.with_recording) {
      std::filesystem::create_directories(recording.parent_path());
      std::ofstream(recording) << "RIFF";
    }
    // The effect count is read before the failing save, so both later expectations count from
    // here.
    const size_t start = c.seen();

    break_settings_file();
    EXPECT_EQ(save(c.change), Json(false)) << c.what;
    EXPECT_EQ(c.seen() - start, c.after_failure) << c.what;

    mend_settings_file();
    // The same change is saved again once the file can be written. Memory already holds it, which
    // is why effects on this machine do not repeat.
    EXPECT_EQ(save(c.change), Json(true)) << c.what;
    EXPECT_EQ(c.seen() - start, c.after_success) << c.what;
    // The file ends up holding exactly what is in force, including the values from the earlier
    // failed saves.
    EXPECT_EQ(file_user(), config::user_config_to_json(stored())) << c.what << ": the file holds what is in force";
  }
  // The hotkey case left F6 bound, and no later case changed it.
  EXPECT_EQ(hotkeys().bindings().recording->accelerator, "F6");
}

// ------------------------------------------------------------ paste preferences

class CommandsPaste : public CommandsConfig {
 protected:
  // The current paste view, read through its own get command.
  Json view() { return ok("paste_preferences_get"); }
  // The answer shape that the set and remove commands give: a success flag together with the full
  // view after the attempt.
  static Json changed(bool success, Json preferences) {
    return Json{{"success", success}, {"preferences", std::move(preferences)}};
  }
};

TEST_F(CommandsPaste, FreshSettingsShowTheDefaultViewAndModesAreCheckedExactly) {
  start_ready();
  // Compared as dumped text, which also checks the key order and the empty map and list.
  EXPECT_EQ(view().dump(), R"({"defaultMode":"default","modeMap":{},"recentTargets":[]})");

  const auto up = uploads();
  // Modes are matched exactly: a wrong case, an empty text, a leading space and an unknown word
  // all fail. The failure comes back as an answer with success false, not as a rejection.
  for (const char* bad : {"Paste", "", " paste", "typing"}) {
    EXPECT_EQ(ok("paste_preferences_default_set", {{"mode", bad}}),
              (Json{{"success", false}, {"error", "Invalid paste preference mode"}}))
        << bad;
    // A bad mode wins over a bad key.
    EXPECT_EQ(ok("paste_preferences_set", {{"appId", "prototype"}, {"mode", bad}}),
              (Json{{"success", false}, {"error", "Invalid paste preference mode"}}))
        << bad;
  }
  // None of the refused modes uploaded.
  EXPECT_EQ(uploads(), up);

  // A valid default mode answers the full view, uploads once and is written under
  // textInsertion.paste in the file.
  const Json answer = ok("paste_preferences_default_set", {{"mode", "plainText"}});
  EXPECT_EQ(
      answer,
      changed(true, {{"defaultMode", "plainText"}, {"modeMap", Json::object()}, {"recentTargets", Json::array()}}));
  EXPECT_EQ(uploads() - up, 1u);
  EXPECT_EQ(file_user()["textInsertion"]["paste"]["defaultMode"], "plainText");

  // Arguments that are not texts are refused before anything changes.
  EXPECT_FALSE(rejected("paste_preferences_default_set", {{"mode", {{"paste", nullptr}}}}).empty());
  EXPECT_FALSE(rejected("paste_preferences_set", {{"mode", "type"}}).empty());
  EXPECT_FALSE(rejected("paste_preferences_remove", {{"appId", 5}}).empty());
  EXPECT_EQ(view()["defaultMode"], "plainText");
}

TEST_F(CommandsPaste, ModesAreSetInPlaceOrAppendedAndKeysAreTrimmedOrRefused) {
  start_ready();
  // The second appId has surrounding blanks, which are trimmed before it is stored as a key.
  ok("paste_preferences_set", {{"appId", "com.example.a"}, {"mode", "paste"}});
  ok("paste_preferences_set", {{"appId", "  com.example.b \n"}, {"mode", "type"}});
  const Json answer = ok("paste_preferences_set", {{"appId", "com.example.a"}, {"mode", "plainText"}});
  EXPECT_EQ(answer["success"], true);
  // Setting a new mode for "com.example.a" keeps its first place in the map, and "com.example.b"
  // follows, trimmed, in the order it was added.
  EXPECT_EQ(answer["preferences"]["modeMap"].dump(), R"({"com.example.a":"plainText","com.example.b":"type"})");

  // The same mode again changes nothing and is still uploaded.
  const auto up = uploads();
  // Setting the same mode again still answers success and uploads once.
  EXPECT_EQ(ok("paste_preferences_set", {{"appId", "com.example.b"}, {"mode", "type"}})["success"], true);
  EXPECT_EQ(uploads() - up, 1u);

  // These keys are refused with success false, the unchanged view and no upload. The all-blank key
  // trims to nothing.
  for (const char* refused : {"prototype", "__proto__", "constructor", "   "}) {
    const auto up2 = uploads();
    EXPECT_EQ(ok("paste_preferences_set", {{"appId", refused}, {"mode", "type"}}), changed(false, view())) << refused;
    EXPECT_EQ(uploads(), up2) << refused;
  }

  // Removal takes the key exactly as given.
  EXPECT_EQ(ok("paste_preferences_remove", {{"appId", "  com.example.b \n"}}), changed(true, view()));
  EXPECT_TRUE(view()["modeMap"].contains("com.example.b"));
  EXPECT_EQ(ok("paste_preferences_remove", {{"appId", "com.example.b"}})["preferences"]["modeMap"].dump(),
            R"({"com.example.a":"plainText"})");
  // An empty key is refused with its own error text.
  EXPECT_EQ(ok("paste_preferences_remove", {{"appId", ""}}),
            (Json{{"success", false}, {"error", "Invalid app identifier"}}));
}

TEST_F(CommandsPaste, RemovingForgetsTheRecentTargetRowsAndKeepsTheOthersInOrder) {
  // "com.example.b" is in the mode map and in the middle of the recent targets, so removing it
  // touches both.
  start_ready(R"({"textInsertion": {"paste": {"modeMap": {"com.example.b": "type"}, "recentTargets": [
      {"id": "com.example.c", "name": "C", "lastUsed": 3},
      {"id": "com.example.b", "name": "B", "lastUsed": 2},
      {"id": "com.example.a", "name": "A", "lastUsed": 1}]}}})");
  // Recent target rows keep their id, name and lastUsed fields as stored.
  EXPECT_EQ(view()["recentTargets"][1], (Json{{"id", "com.example.b"}, {"name", "B"}, {"lastUsed", 2}}));

  const Json answer = ok("paste_preferences_remove", {{"appId", "com.example.c"}});
  EXPECT_EQ(answer["success"], true);
  // Removing the first row leaves the other two in their original order. The mode map is untouched
  // because "c" had no entry.
  EXPECT_EQ(answer["preferences"]["recentTargets"].dump(),
            R"([{"id":"com.example.b","name":"B","lastUsed":2},{"id":"com.example.a","name":"A","lastUsed":1}])");
  EXPECT_EQ(answer["preferences"]["modeMap"].dump(), R"({"com.example.b":"type"})");

  // Removing "b" clears its map entry and its row, leaving only "a" in the recent targets.
  const Json both = ok("paste_preferences_remove", {{"appId", "com.example.b"}});
  EXPECT_EQ(both["preferences"]["modeMap"], Json::object());
  EXPECT_EQ(both["preferences"]["recentTargets"].size(), 1u);
  // Removing an unknown key still answers success.
  EXPECT_EQ(ok("paste_preferences_remove", {{"appId", "com.example.zzz"}})["success"], true);
}

TEST_F(CommandsPaste, AFailedWriteAnswersFalseWithTheChangeInTheViewAndNoUpload) {
  start_ready();
  break_settings_file();
  const auto up = uploads();
  // The answer is a normal one even though the write fails. It carries success false and a view
  // that already holds the change.
  const Json answer = ok("paste_preferences_set", {{"appId", "com.example.a"}, {"mode", "type"}});
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["preferences"]["modeMap"], (Json{{"com.example.a", "type"}}));
  // No upload happens after the failed write.
  EXPECT_EQ(uploads(), up);
}

// ------------------------------------------------------------ the narrow setters

TEST_F(CommandsConfig, LanguageModeTakesOnlyAutoOrKeyboardAndAlwaysFollowsUp) {
  start_ready(R"({"language": "auto"})");
  // Only the exact texts "auto" and "keyboard" are taken. Others answer false and cause no event
  // and no upload, while a non-text mode is rejected as an argument.
  for (const char* bad : {"Auto", "", "en", "keyboard "}) {
    const auto events = page_events().size();
    const auto up = uploads();
    EXPECT_EQ(ok("set_language_mode", {{"mode", bad}}), Json(false)) << bad;
    EXPECT_EQ(page_events().size(), events) << bad;
    EXPECT_EQ(uploads(), up) << bad;
  }
  EXPECT_FALSE(rejected("set_language_mode", {{"mode", 1}}).empty());

  // Already "auto": still uploaded, announced and redrawn.
  for (const char* mode : {"auto", "keyboard"}) {
    const auto events = page_events().size();
    const auto up = uploads();
    const auto trays = tray_rebuilds();
    EXPECT_EQ(ok("set_language_mode", {{"mode", mode}}), Json(true)) << mode;
    EXPECT_EQ(events_since(events), (std::vector<Event>{{"language-changed", Json(mode)}})) << mode;
    EXPECT_EQ(uploads() - up, 1u) << mode;
    EXPECT_EQ(tray_rebuilds(), trays + 1) << mode;
    EXPECT_EQ(stored().language, mode);
  }
}

TEST_F(CommandsConfig, FavouriteLanguagesKeepTableCodesAndKeepASpecificLanguageOnlyAmongTwo) {
  start_ready();
  struct Case {
    const char* language;
    std::vector<std::string> languages;
    std::vector<std::string> favourites;
    const char* language_after;
    const char* effective;  // the language a dictation is sent with
  };
  // Each case sets the language first and then the favourites. For example, "es" with de, xx, fr
  // drops "xx" and ends with language "auto", since "es" is not among the favourites. "fr" with
  // the same list keeps "fr". "de" with only "de" falls back to "auto", yet dictation is still
  // sent as "de". A list of "de", "auto", "de" is stored as given.
  const std::vector<Case> cases = {
      {"es", {"de", "xx", "fr"}, {"de", "fr"}, "auto", "auto"},
      {"fr", {"de", "xx", "fr"}, {"de", "fr"}, "fr", "fr"},
      {"de", {"de"}, {"de"}, "auto", "de"},
      {"de", {"de", "auto", "de"}, {"de", "auto", "de"}, "auto", "de"},
      {"es", {}, {}, "auto", "auto"},
      {"keyboard", {}, {}, "keyboard", nullptr},  // follows the keyboard
      {"auto", {"it", "pt"}, {"it", "pt"}, "auto", "auto"},
  };
  for (const auto& c : cases) {
    // The trace names the language and list of the failing case in each message.
    SCOPED_TRACE(std::string(c.language) + " with " + Json(c.languages).dump());
    ASSERT_EQ(ok("update_config", {{"partial", {{"user", {{"language", c.language}}}}}}), Json(true));
    const auto events = page_events().size();
    const auto up = uploads();
    EXPECT_EQ(ok("set_favorite_languages", {{"languages", c.languages}}), Json(true));
    EXPECT_EQ(stored().favorite_languages, c.favourites);
    EXPECT_EQ(stored().language, c.language_after);
    // The keyboard case gives no effective language to check, so it is skipped.
    if (c.effective) {
      EXPECT_EQ(app()->settings_store->effective_transcription_language(), c.effective);
    }
    EXPECT_EQ(file_user()["favoriteLanguages"], Json(c.favourites));
    // The language event comes before the favourites event, and exactly one upload follows each
    // call.
    EXPECT_EQ(events_since(events), (std::vector<Event>{{"language-changed", Json(c.language_after)},
                                                        {"favorites-changed", Json(c.favourites)}}));
    EXPECT_EQ(uploads() - up, 1u);
  }

  // Six entries are too many even when they are all the same code.
  const auto events = page_events().size();
  // Six entries answer false, leaving the favourites from the last case ("it", "pt") and sending
  // no events.
  EXPECT_EQ(ok("set_favorite_languages", {{"languages", {"de", "de", "de", "de", "de", "de"}}}), Json(false));
  EXPECT_EQ(stored().favorite_languages, (std::vector<std::string>{"it", "pt"}));
  EXPECT_EQ(page_events().size(), events);
  // A list holding a non-text is rejected as an argument.
  EXPECT_FALSE(rejected("set_favorite_languages", {{"languages", {"de", 3}}}).empty());
}

TEST_F(CommandsConfig, AppearanceIsAppliedToTheWholeApplication) {
  start_ready(R"({"appearance": "system"})");
  EXPECT_EQ(ok("set_appearance", {{"appearance", "dark"}}), Json(true));
  // The appearance sets the backend's theme for the whole application. "system" clears the theme,
  // so it follows the system.
  EXPECT_EQ(backend->app_theme(), ov::webview::Theme::Dark);
  // Matching is exact: "Dark" answers false, and the theme stays dark until the next valid call.
  EXPECT_EQ(ok("set_appearance", {{"appearance", "Dark"}}), Json(false));
  EXPECT_EQ(ok("set_appearance", {{"appearance", "light"}}), Json(true));
  EXPECT_EQ(backend->app_theme(), ov::webview::Theme::Light);
  EXPECT_EQ(ok("set_appearance", {{"appearance", "system"}}), Json(true));
  EXPECT_EQ(backend->app_theme(), std::nullopt) << "follows the system";
  EXPECT_EQ(stored().appearance, config::Appearance::System);
  EXPECT_EQ(file_user()["appearance"], "system");
}

TEST_F(CommandsConfig, LaunchAtStartupSetsTheLoginItemEvenWhenTheValueIsAlreadyStored) {
  start_ready(R"({"launchAtStartup": true})");
  // Start-up already set the login item from the stored true value. The count taken here lets the
  // repeated true be seen as one more call.
  ASSERT_TRUE(eventually([&] { return log_count("Launch at login: on") >= 1; }));
  const auto on = log_count("Launch at login: on");
  EXPECT_EQ(ok("set_launch_at_startup", {{"enabled", true}}), Json(true));
  EXPECT_TRUE(eventually([&] { return log_count("Launch at login: on") == on + 1; }));
  EXPECT_EQ(ok("set_launch_at_startup", {{"enabled", false}}), Json(true));
  EXPECT_TRUE(eventually([&] { return log_count("Launch at login: off") == 1; }));
  EXPECT_FALSE(stored().launch_at_startup);
  EXPECT_FALSE(rejected("set_launch_at_startup", {{"enabled", "yes"}}).empty());

  // A login item that cannot be changed does not change the answer.
  desktop->login_items().fail_next_service_call(std::optional<std::string>("denied"));
  EXPECT_EQ(ok("set_launch_at_startup", {{"enabled", true}}), Json(true));
  EXPECT_TRUE(stored().launch_at_startup);
}

TEST_F(CommandsConfig, TheLastSeenReleaseNotesVersionIsStoredTrimmed) {
  start_ready();
  struct Case {
    std::string version;
    std::optional<std::string> stored;
  };
  // Blank-only and empty versions answer false, upload nothing and leave the value from the
  // previous case stored. That is why `last` carries the latest trimmed value forward.
  const std::vector<Case> cases = {
      {"  1.6.5 \n", "1.6.5"},
      {"\xEF\xBB\xBF"
       "1.7.0\xC2\x85",
       "1.7.0"},  // U+FEFF and U+0085 are blanks here
      {" \t\n", std::nullopt},
      {"", std::nullopt},
  };
  std::optional<std::string> last;
  for (const auto& c : cases) {
    const auto up = uploads();
    EXPECT_EQ(ok("set_last_seen_release_notes_version", {{"version", c.version}}), Json(c.stored.has_value()));
    if (c.stored) last = c.stored;
    EXPECT_EQ(stored().last_seen_release_notes_version, last);
    EXPECT_EQ(uploads() - up, c.stored ? 1u : 0u);
  }
}

TEST_F(CommandsConfig, VersionKeyboardLanguageAndToneSamples) {
  start_ready();
  // The answer is the version constant, as a plain JSON string.
  EXPECT_EQ(ok("get_app_version"), Json(std::string(kAppVersion)));

  // The first input source answers a null language, and selecting the "de" source changes it to
  // "de".
  desktop->add_input_source("klingon", {"tlh"}, nullptr);
  desktop->select_input_source("klingon");
  EXPECT_EQ(ok("get_keyboard_language"), (Json{{"language", nullptr}}));
  desktop->add_input_source("german", {"de"}, nullptr);
  desktop->select_input_source("german");
  EXPECT_EQ(ok("get_keyboard_language"), (Json{{"language", "de"}}));
  // Other events (of start-up, of the tray) may come after it.
  EXPECT_TRUE(eventually([&] {
    const auto all = backend->events("main");
    const auto last = std::find_if(all.rbegin(), all.rend(), [](const Event& e) { return e.name == "keyboard-language-changed"; });
    return last != all.rend() && last->payload == Json("de");
  }));

  const std::string sample = "I am going to send the files later today, do not worry about it.";
  // Three tones are returned. "formal" leaves the sample as it is, while "casual" and "veryCasual"
  // each change it, and differently from each other.
  Json previews = ok("tone_previews");
  ASSERT_EQ(previews.size(), 3u);
  EXPECT_EQ(previews["formal"], sample);
  EXPECT_NE(previews["casual"], sample);
  EXPECT_NE(previews["veryCasual"], sample);
  EXPECT_NE(previews["veryCasual"], previews["casual"]);

  // German dictation leaves the English sample alone.
  ASSERT_EQ(ok("update_config", {{"partial", {{"user", {{"language", "de"}}}}}}), Json(true));
  previews = ok("tone_previews");
  // Once the language is "de", all three previews equal the English sample.
  EXPECT_EQ(previews, (Json{{"formal", sample}, {"casual", sample}, {"veryCasual", sample}}));
}

TEST_F(CommandsConfig, SyncNowUploadsAtOnceOrRejectsWithTheUploadsErrorAfterStamping) {
  start_ready();
  // No sync time has been stamped before the first upload attempt.
  EXPECT_FALSE(app()->settings_store->sync_updated_at().updated_at.has_value());
  // Without sign-in, the command is rejected with this text, yet the sync time is stamped before
  // the failure.
  EXPECT_EQ(rejected("sync_preferences_now"), "Cannot upload preferences without an API service");
  EXPECT_TRUE(app()->settings_store->sync_updated_at().updated_at.has_value()) << "stamped all the same";

  sign_in();
  ASSERT_EQ(ok("update_config", {{"partial", {{"user", {{"language", "fr"}}}}}}), Json(true));
  // Signed in, the upload runs during the command, and the service's record holds the language set
  // just before.
  EXPECT_EQ(ok("sync_preferences_now"), Json(true));
  auto record = service.service().preferences("user@example.com");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["data"]["language"], "fr");

  // Ten 500 answers are queued for the preferences PUT, so the upload fails. The command is then
  // rejected with a non-empty text, and the failure is logged.
  service.service().add_fault({.path = "/api/users/preferences", .method = "PUT", .count = 10, .status = 500});
  EXPECT_FALSE(rejected("sync_preferences_now").empty());
  EXPECT_TRUE(eventually([&] { return log_count("Settings sync (upload) failed (") >= 1; }));
}

}  // namespace
}  // namespace orvane::testing
