#pragma once
// Scenario runs: the executable plays a user at the simulated desktop from a
// JSON file of timed steps and writes what the application did to a transcript
// of JSON lines. Whole-process tests and the run script read that transcript.
//
// Scenario file:
//   {"timeoutSeconds": 60, "steps": [{"do": "<kind>", "atMs": 0, ...}, ...]}
// Steps run in order on the real clock, starting once the start-up record is
// logged; "atMs" (optional) holds a step back until that time after the start.
// Every time of a step ("atMs", "ms", "holdMs", "timeoutMs") is a whole number
// of milliseconds no greater than the run's time-out.
// Kinds and their members:
//   microphone   {"uid", "name"?, "rate"?}          plugs one in as the default
//   speakers     {"uid", "volume"?, "muted"?}       the default output device
//   microphonePermission {"status"}                 "authorized", "denied", "restricted",
//                                                   "notDetermined" or the number
//   accessibility {"trusted"}
//   launchApp    {"app", "bundleId"?, "name"?, "text"?, "textField"?}
//   focus        {"app"}                            "app": null: nothing frontmost
//   fieldText    {"app", "text"}
//   clipboard    {"text"}                           the pasteboard's text
//   playWav      {"microphone", "file"}             relative files: the fixtures folder
//   keyDown / keyUp / tap {"keys", "holdMs"?}       "Control+Space", "Fn", "Escape"...
//   signIn       {"email"}                          with the code the dev service printed: through
//                the page's request_otp and verify_otp commands when the application
//                has them, else the same /otp and /verify exchange on its client
//   dialogAnswers {"answers": [bool...]}            answers of the next message boxes
//   answerDialog {"confirm", "timeoutMs"?}          answers the oldest open box
//   invoke       {"command", "args"?, "window"?}    a page's bridge call
//   wait         {"ms"}
//   waitFor      {"event"?, "count"?, "log"?, "dialog"?, "notification"?,
//                 "shown"?: window label, "ready"?: window label whose page reported ready,
//                 "called"?: a command a running page called and got answered (never
//                 on the headless backend, where no page runs),
//                 "field"?: {"app", "contains"}, "idle"?: true (nothing recording,
//                 starting or still processing: a press now starts a take), "timeoutMs"?}
//                every condition given must hold (fragments of the text)
//   screenshot   {"window", "name"?}               a picture of the window's page,
//                saved as <shots>/<step number>-<name or window>.png; skipped
//                (and said so) without --shots=FOLDER or on a backend that draws nothing;
//                a hidden window gets no picture, its line says "hidden": true
//   close        {"window"}                        as the window's close button: the
//                application decides whether it hides or goes
//   page         {"script", "window"?, "until"?, "codeFor"?, "timeoutMs"?}
//                runs the script as the body of an async function in the window's
//                page (default "main") and records its answer; with "until": true
//                asks again until the answer is truthy (a thrown error: not yet);
//                with "codeFor": <address>, "$CODE" in the script becomes the last
//                sign-in code the dev service printed for it. Needs "--automation"
//                and real windows; refused otherwise
//   quit         {}
// The run ends after the last step; a failed step, or the overall time-out,
// ends it with status 1. Steps start once the pages of the windows made so far
// have reported ready: played here on the headless backend, awaited from the
// pages themselves when they run.
//
// Transcript lines: {"t": ms since the runner started, "kind": ..., ...}, kinds
// "scenario", "step", "step-failed", "signed-in", "window", "page-ready", "event",
// "dialog", "notification", "opened", "process", "clipboard-written", "log", "field",
// "pasteboard", "keys-posted", "key", "answer", "screenshot", "page", "timeout", "exit". The
// file holds the simulated field's and pasteboard's text; it is created 0600. A
// "field" line also has "changedMs", when the text landed (the line's "t" is when
// the runner saw it, up to one poll later), and a key's "down" line "atMs", when
// it was pressed; both in ms since the runner started, to the microsecond.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov-core/json.h"
#include "ov-core/runtime/clock.h"
#include "ov-os/sim/sim_desktop.h"
#include "ov-webview/application.h"
#include "ov-webview/driver.h"

namespace orvane::scenario {

using Json = ov::core::json::Json;

struct Step {
  std::string kind;
  Json args;
  std::optional<std::chrono::milliseconds> at;
};

struct Scenario {
  std::chrono::milliseconds timeout{60'000};
  std::vector<Step> steps;
};

// Checks the file's shape: known kinds, required members of the right type.
std::expected<Scenario, std::string> parse_scenario(const Json& document);
std::expected<Scenario, std::string> load_scenario(const std::filesystem::path& file);

struct RunnerOptions {
  Scenario scenario;
  std::filesystem::path transcript;
  // Relative file names in steps resolve here.
  std::filesystem::path fixtures;
  // Where the dev service prints its sign-in codes ("OTP for <address>: <code>").
  std::optional<std::filesystem::path> sign_in_codes;
  // Where screenshot steps put their pictures.
  std::optional<std::filesystem::path> shots;
};

// The options' value of "--scenario=", "--transcript=", "--fixtures=",
// "--sign-in-codes=" and "--shots=" among the arguments; none without "--scenario=".
std::expected<std::optional<RunnerOptions>, std::string> runner_options_from_args(const std::vector<std::string>& args);

// Accelerator text ("Control+Space") as the macOS key codes pressed in order:
// modifiers first (the left key when no side is named), then the key.
std::expected<std::vector<uint16_t>, std::string> key_codes_for(std::string_view keys);

class ScenarioRunner : public std::enable_shared_from_this<ScenarioRunner> {
 public:
  // Opens the transcript; fails when it cannot be created.
  static std::expected<std::shared_ptr<ScenarioRunner>, std::string> create(
      RunnerOptions options, std::shared_ptr<ov::webview::Drivable> backend,
      std::shared_ptr<ov::os::sim::SimDesktop> desktop, std::shared_ptr<ov::core::runtime::Clock> clock);
  ~ScenarioRunner();

  // Starts the run on its own thread once the application is built.
  void start(const std::shared_ptr<ov::webview::Application>& handle);
  // After the loop ended: stops the run, records what is left and the exit;
  // the process's exit status (1 when a step failed or time ran out).
  int finish(int loop_status);

  struct State;

 private:
  ScenarioRunner(RunnerOptions options, std::shared_ptr<ov::webview::Drivable> backend,
                 std::shared_ptr<ov::os::sim::SimDesktop> desktop, std::shared_ptr<ov::core::runtime::Clock> clock,
                 int fd);

  void run();
  std::expected<void, std::string> run_step(size_t number, const Step& step);
  std::expected<void, std::string> wait_for(const Json& condition, std::chrono::milliseconds timeout);
  std::expected<void, std::string> sign_in(const std::string& email);
  std::expected<void, std::string> screenshot(size_t step, const Json& args);
  std::expected<void, std::string> page_script(size_t step, const Json& args, std::chrono::milliseconds timeout);
  // Records what changed since the last look.
  void observe();
  // Waits until `done` holds (observing meanwhile), the deadline passes or the run stops.
  bool wait_until(ov::core::runtime::Instant deadline, const std::function<bool()>& done);
  void record(std::string kind, Json fields = Json::object());
  void request_exit(int code);

  std::unique_ptr<State> state_;
};

}  // namespace orvane::scenario
