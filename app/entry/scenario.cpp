/*
 * Turns a JSON scenario into validated steps and plays them against a simulated desktop and a
 * drivable window backend, writing a JSON-lines transcript of what happens.
 * runner_options_from_args reads the command-line flags and loads the scenario.
 * ScenarioRunner::create opens the transcript, start spawns the run thread, and finish stops and
 * joins that thread and records the exit status. The run thread plays steps through run_step and
 * waits through wait_until, which polls observe to turn new backend calls, events, log lines and
 * desktop changes into transcript lines. Only the stop flag is shared under the mutex; other state
 * is touched by the run thread, and by finish only after the join.
 */
#include "app/entry/scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/entry/lib.h"
#include "app/ui/png.h"
#include "app/entry/version.h"
#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"
#include "ov-hotkey/service/bindings.h"
#include "ov-hotkey/service/keys.h"

namespace orvane::scenario {
namespace {

namespace json = ov::core::json;
using namespace std::chrono_literals;
using ov::core::runtime::Instant;

// How often wait_until calls observe and re-checks its condition while nothing wakes it.
constexpr auto kPollInterval = 20ms;
// Used by steps without timeoutMs, and as the bound on each sign-in call and each page-script
// attempt.
constexpr auto kDefaultStepTimeout = 10s;
// After asking the loop to end, how long the run waits before ending the process itself.
constexpr auto kExitGrace = 10s;
// kCommandFlag and kVKeyCode are matched in observe against posted key-downs, to count those
// reported as "commandV".
constexpr uint64_t kCommandFlag = 0x100000;
constexpr uint16_t kVKeyCode = 9;

// Milliseconds from `start` to `at`, to the microsecond.
double ms_after(Instant start, Instant at) {
  // Example: 1'234'567 ns is 1.234567 ms; times 1000 gives 1234.567, which rounds to 1235, and
  // dividing by 1000 gives 1.235 ms.
  return std::round(std::chrono::duration<double, std::milli>(at - start).count() * 1000.0) / 1000.0;
}

// Members each step kind must have, with their JSON type.
struct Required {
  std::string_view name;
  json::Json::value_t type;
};
// Members not listed here are optional and are read with defaults in run_step. The transparent
// comparator lets lookups use any string-like key. The static map is built once, on first use.
const std::map<std::string, std::vector<Required>, std::less<>>& step_kinds() {
  using T = json::Json::value_t;
  static const std::map<std::string, std::vector<Required>, std::less<>> kinds{
      {"microphone", {{"uid", T::string}}},
      {"speakers", {{"uid", T::string}}},
      {"microphonePermission", {}},
      {"accessibility", {{"trusted", T::boolean}}},
      {"launchApp", {{"app", T::string}}},
      {"focus", {}},
      {"fieldText", {{"app", T::string}, {"text", T::string}}},
      {"clipboard", {{"text", T::string}}},
      {"playWav", {{"microphone", T::string}, {"file", T::string}}},
      {"keyDown", {{"keys", T::string}}},
      {"keyUp", {{"keys", T::string}}},
      {"tap", {{"keys", T::string}}},
      {"signIn", {{"email", T::string}}},
      {"dialogAnswers", {{"answers", T::array}}},
      {"answerDialog", {{"confirm", T::boolean}}},
      {"invoke", {{"command", T::string}}},
      {"wait", {{"ms", T::number_unsigned}}},
      {"waitFor", {}},
      {"screenshot", {{"window", T::string}}},
      {"close", {{"window", T::string}}},
      {"page", {{"script", T::string}}},
      {"quit", {}},
  };
  return kinds;
}

bool has_type(const json::Json& value, json::Json::value_t type) {
  // A "number_unsigned" member must hold a non-negative whole number; any other type must match
  // exactly, so a negative or fractional number fails.
  if (type == json::Json::value_t::number_unsigned) return value.is_number_unsigned();
  return value.type() == type;
}

std::optional<std::chrono::milliseconds> ms_member(const json::Json& value, std::string_view key) {
  const auto* member = json::member(value, key);
  // An absent member, or one that is not a non-negative whole number, gives nullopt, and the
  // caller picks the default.
  if (!member || !member->is_number_unsigned()) return std::nullopt;
  return std::chrono::milliseconds(member->get<uint64_t>());
}

// A step's times are bounded by the run's: no wait can last longer than the
// run, and a larger number would overflow the clock's arithmetic.
std::expected<void, std::string> check_step_times(const json::Json& step, std::chrono::milliseconds limit) {
  // Only these four members hold times. Example: with timeoutSeconds 60 the limit is 60000, so
  // "ms": 70000 is refused while "ms": 60000 passes.
  for (std::string_view name : {"atMs", "ms", "holdMs", "timeoutMs"}) {
    const auto* value = json::member(step, name);
    if (!value) continue;
    if (!value->is_number_unsigned()) return std::unexpected(fmt::format("\"{}\" must be a whole number", name));
    if (value->get<uint64_t>() > static_cast<uint64_t>(limit.count())) {
      return std::unexpected(fmt::format("\"{}\" is beyond the run's limit of {} ms", name, limit.count()));
    }
  }
  return {};
}

std::string string_or(const json::Json& value, std::string_view key, std::string fallback = {}) {
  const auto* text = json::string_member(value, key);
  // The fallback is used both when the member is absent and when it is not a string.
  return text ? *text : std::move(fallback);
}

std::optional<int64_t> microphone_status(const json::Json& value) {
  // Integers pass through with no range check. Names map to 0 to 3, and an unknown name or any
  // other type gives nullopt, which parse_scenario reports as an unknown status.
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_string()) return std::nullopt;
  static const std::map<std::string, int64_t, std::less<>> names{
      {"notDetermined", 0}, {"restricted", 1}, {"denied", 2}, {"authorized", 3}};
  auto it = names.find(value.get<std::string>());
  return it == names.end() ? std::nullopt : std::optional(it->second);
}

ov::hotkey::service::KeyCode modifier_key_code(ov::hotkey::service::Modifier modifier) {
  namespace keys = ov::hotkey::service::keys;
  using Kind = ov::hotkey::service::ModifierKind;
  // Any side other than Right chooses the left-hand key.
  const bool right = modifier.side == ov::hotkey::service::ModifierSide::Right;
  switch (modifier.kind) {
    case Kind::Control:
      return right ? keys::kRightControl : keys::kLeftControl;
    case Kind::Shift:
      return right ? keys::kRightShift : keys::kLeftShift;
    case Kind::Alt:
      return right ? keys::kRightAlt : keys::kLeftAlt;
    case Kind::Meta:
      return right ? keys::kRightMeta : keys::kLeftMeta;
  }
  // Reached only for a kind outside the four cases above.
  return keys::kLeftControl;
}

// The code of the line "OTP for <email>: <code>" that follows `offset` in the file.
std::optional<std::string> find_code(const std::filesystem::path& file, size_t offset, std::string_view email) {
  auto text = ov::core::read_file(file);
  // A file no longer than offset holds nothing new yet, so nullopt is returned and the caller's
  // wait keeps polling.
  if (!text || text->size() <= offset) return std::nullopt;
  const std::string prefix = fmt::format("OTP for {}: ", email);
  std::optional<std::string> code;
  size_t at = offset;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    // A final line with no newline is left for a later read, so a code is never taken
    // half-written.
    if (end == std::string::npos) break;  // a line still being written
    std::string_view line(text->data() + at, end - at);
    if (line.starts_with(prefix)) code = std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return code;
}

// A picture's name becomes part of a file name: plain characters only.
bool picture_name_ok(std::string_view name) {
  // One to 64 letters, digits, "-" or "_": no "/" or "." can make the picture's file land outside
  // the shots folder.
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The pages' ready reports, by window.
const std::map<std::string, std::string, std::less<>>& ready_commands() {
  // Only these two windows' pages are awaited before the steps start. Any other window needs no
  // ready report.
  static const std::map<std::string, std::string, std::less<>> commands{{"main", "renderer_ready"},
                                                                       {"indicator", "indicator_ready"}};
  return commands;
}

size_t file_size_or_zero(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  // A missing or unreadable file counts as empty, so sign_in then searches the whole codes file
  // from its start.
  return ec ? 0 : size_t(size);
}

}  // namespace

// Checks everything that can be checked before the run, so a bad step fails at load time rather
// than part-way through. Errors number steps from 1.
std::expected<Scenario, std::string> parse_scenario(const Json& document) {
  if (!document.is_object()) return std::unexpected("the scenario is not a JSON object");
  Scenario scenario;
  if (const auto* timeout = json::member(document, "timeoutSeconds")) {
    // Zero, negative, fractional or non-numeric values and anything above 3600 are all refused.
    if (!timeout->is_number_unsigned() || timeout->get<uint64_t>() == 0 || timeout->get<uint64_t>() > 3600) {
      return std::unexpected("timeoutSeconds must be a whole number from 1 to 3600");
    }
    scenario.timeout = std::chrono::seconds(timeout->get<uint64_t>());
  }
  const auto* steps = json::member(document, "steps");
  if (!steps || !steps->is_array()) return std::unexpected("steps must be an array");
  for (size_t i = 0; i < steps->size(); ++i) {
    const auto& entry = (*steps)[i];
    // An entry that is not an object, or whose "do" is absent or not a string, is refused.
    const auto* kind = entry.is_object() ? json::string_member(entry, "do") : nullptr;
    if (!kind) return std::unexpected(fmt::format("step {}: \"do\" must name the step", i + 1));
    auto known = step_kinds().find(*kind);
    if (known == step_kinds().end()) return std::unexpected(fmt::format("step {}: unknown step \"{}\"", i + 1, *kind));
    for (const auto& required : known->second) {
      const auto* member = json::member(entry, required.name);
      if (!member || !has_type(*member, required.type)) {
        return std::unexpected(
            fmt::format("step {} ({}): \"{}\" is missing or of the wrong type", i + 1, *kind, required.name));
      }
    }
    if (*kind == "microphonePermission") {
      const auto* status = json::member(entry, "status");
      if (!status || !microphone_status(*status)) {
        return std::unexpected(fmt::format("step {} (microphonePermission): unknown status", i + 1));
      }
    }
    if (*kind == "keyDown" || *kind == "keyUp" || *kind == "tap") {
      // Keys are resolved here as well as when played, so a name with no key code fails at load
      // time.
      if (auto codes = key_codes_for(entry["keys"].get<std::string>()); !codes) {
        return std::unexpected(fmt::format("step {} ({}): {}", i + 1, *kind, codes.error()));
      }
    }
    // The picture's name defaults to the window label, so the label itself must also be a valid
    // name when "name" is absent.
    if (*kind == "screenshot" && !picture_name_ok(string_or(entry, "name", entry["window"].get<std::string>()))) {
      return std::unexpected(
          fmt::format("step {} (screenshot): the name may hold only letters, digits, \"-\" and \"_\"", i + 1));
    }
    Step step{.kind = *kind, .args = entry, .at = ms_member(entry, "atMs")};
    // ms_member turns a badly typed atMs into nullopt, so its presence is checked separately to
    // report the error instead of silently dropping the time.
    if (json::member(entry, "atMs") && !step.at) {
      return std::unexpected(fmt::format("step {}: atMs must be a whole number", i + 1));
    }
    // scenario.timeout is already set, because timeoutSeconds is read before the steps; the bound
    // holds wherever that member sits in the document.
    if (auto times = check_step_times(entry, scenario.timeout); !times) {
      return std::unexpected(fmt::format("step {} ({}): {}", i + 1, *kind, times.error()));
    }
    scenario.steps.push_back(std::move(step));
  }
  return scenario;
}

std::expected<Scenario, std::string> load_scenario(const std::filesystem::path& file) {
  auto text = ov::core::read_file(file);
  // Read and parse errors both name the file, so a failed run says which scenario was at fault.
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), text.error().message()));
  auto document = json::parse_document(*text);
  if (!document) return std::unexpected(fmt::format("{} is not JSON: {}", file.string(), document.error()));
  return parse_scenario(*document);
}

// Gives nullopt when no scenario is asked for, so the caller runs normally. The other flags
// without --scenario are an error.
std::expected<std::optional<RunnerOptions>, std::string> runner_options_from_args(
    const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> scenario_file, transcript, fixtures, codes, shots;
  const std::pair<std::string_view, std::optional<std::filesystem::path>*> flags[] = {
      {"--scenario=", &scenario_file}, {"--transcript=", &transcript}, {"--fixtures=", &fixtures},
      {"--sign-in-codes=", &codes},    {"--shots=", &shots},
  };
  for (const auto& arg : args) {
    for (const auto& [flag, slot] : flags) {
      // Arguments matching no flag are ignored, and a flag given twice keeps its last value.
      if (arg.starts_with(flag)) *slot = std::filesystem::path(arg.substr(flag.size()));
    }
  }
  if (!scenario_file) {
    if (transcript || fixtures || codes || shots) return std::unexpected("these options need --scenario=FILE");
    return std::nullopt;
  }
  auto scenario = load_scenario(*scenario_file);
  if (!scenario) return std::unexpected(scenario.error());
  RunnerOptions options{
      .scenario = std::move(*scenario),
      .transcript = transcript ? *transcript : std::filesystem::path(scenario_file->string() + ".transcript.jsonl"),
      .fixtures = fixtures ? *fixtures : scenario_file->parent_path(),
      .sign_in_codes = codes,
      .shots = shots,
  };
  return options;
}

std::expected<std::vector<uint16_t>, std::string> key_codes_for(std::string_view keys) {
  namespace hs = ov::hotkey::service;
  auto binding = hs::parse_binding(keys);
  if (!binding) return std::unexpected(binding.error());
  std::vector<hs::KeyCode> codes;
  // Modifiers come first and the main key last. run_step presses in this order and releases in
  // reverse.
  for (const auto& modifier : binding->modifiers) codes.push_back(modifier_key_code(modifier));
  if (binding->key) codes.push_back(*binding->key);
  std::vector<uint16_t> mac;
  for (auto code : codes) {
    auto mac_code = hs::mac_keycode_from_key(code);
    // One unconvertible key fails the whole binding, rather than playing only part of it.
    if (!mac_code) return std::unexpected(fmt::format("no key code for \"{}\" on this keyboard", keys));
    mac.push_back(*mac_code);
  }
  // A binding that parses but names no key and no modifier is refused.
  if (mac.empty()) return std::unexpected("no keys");
  return mac;
}

// ---------------------------------------------------------------------------

struct ScenarioRunner::State {
  RunnerOptions options;
  // Both the application and the runner work through the backend: the runner drives it and reads
  // its log of calls.
  std::shared_ptr<ov::webview::Drivable> backend;
  std::shared_ptr<ov::os::sim::SimDesktop> desktop;
  std::shared_ptr<ov::core::runtime::Clock> clock;
  // The transcript. It is closed by finish, or by the destructor if finish never ran.
  int fd = -1;
  Instant started;
  // The whole run's bound: no wait lasts beyond it.
  Instant deadline;
  // Held weakly so the runner never keeps the application alive. Each use locks it and copes with
  // its absence.
  std::weak_ptr<ov::webview::Application> handle;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable cv;
  // Set by finish or the destructor and read by the run thread. Together with the condition
  // variable it cuts every wait short.
  bool stop = false;

  // Set by the run thread, read by finish() after the join.
  int status = 0;
  // Makes request_exit act only once, and lets waits outlast the run's deadline once an exit is on
  // its way.
  bool exit_requested = false;

  // What was seen so far.
  size_t calls_seen = 0;
  size_t notifications_seen = 0;
  size_t processes_seen = 0;
  // Windows that have emitted at least once; only these are polled for events.
  std::set<std::string> event_windows;
  std::map<std::string, size_t> events_seen;
  // Totals by event name across all windows, for waitFor's "event" and "count".
  std::map<std::string, size_t> event_counts;
  std::vector<std::string> dialogs;
  std::vector<std::string> notification_titles;
  std::vector<std::string> shown_windows;
  std::vector<std::string> log_lines;
  std::optional<std::filesystem::path> log_path;
  // Bytes of diagnostics.log read so far, and the text after the last newline, kept until the line
  // is complete.
  uint64_t log_offset = 0;
  std::string log_partial;
  std::map<std::string, int32_t> apps;
  std::map<std::string, std::string> field_texts;
  // The outer optional stays empty until the first read, so the first pasteboard value is recorded
  // even when it holds no text.
  std::optional<std::optional<std::string>> pasteboard;
  size_t posted_seen = 0;
  // Pages whose window was made and which have not reported ready yet, and
  // the answers of the ready reports sent (when the pages do not run).
  std::vector<std::string> pages_to_ready;
  std::vector<std::pair<std::string, std::shared_ptr<ov::core::runtime::Completion<ov::webview::CommandAnswer>>>>
      ready_reports;
  // Windows whose running page has not reported ready yet, and those whose page has.
  std::set<std::string> pages_awaited;
  std::set<std::string> pages_ready;
  // Commands of running pages by the backend's number of the call, and those answered.
  std::map<uint64_t, std::string> page_calls;
  std::set<std::string> answered_page_calls;
};

ScenarioRunner::ScenarioRunner(RunnerOptions options, std::shared_ptr<ov::webview::Drivable> backend,
                               std::shared_ptr<ov::os::sim::SimDesktop> desktop,
                               std::shared_ptr<ov::core::runtime::Clock> clock, int fd)
    : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->backend = std::move(backend);
  state_->desktop = std::move(desktop);
  state_->clock = std::move(clock);
  state_->fd = fd;
  // started is the zero for every "t" in the transcript and for atMs. The deadline bounds the
  // whole run from this moment.
  state_->started = state_->clock->now();
  state_->deadline = state_->started + state_->options.scenario.timeout;
}

std::expected<std::shared_ptr<ScenarioRunner>, std::string> ScenarioRunner::create(
    RunnerOptions options, std::shared_ptr<ov::webview::Drivable> backend,
    std::shared_ptr<ov::os::sim::SimDesktop> desktop, std::shared_ptr<ov::core::runtime::Clock> clock) {
  // The transcript holds the simulated field's text: readable by its owner only.
  const int fd = ::open(options.transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", options.transcript.string(), std::generic_category().message(errno)));
  }
  ::fchmod(fd, 0600);
  // The constructor is private to create, so every runner has an open transcript.
  return std::shared_ptr<ScenarioRunner>(
      new ScenarioRunner(std::move(options), std::move(backend), std::move(desktop), std::move(clock), fd));
}

ScenarioRunner::~ScenarioRunner() {
  {
    std::lock_guard lock(state_->mutex);
    // Setting stop under the lock before notifying ensures a wait on the run thread cannot miss
    // it.
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  // finish sets fd to -1 after closing it, so the descriptor is never closed twice.
  if (state_->fd >= 0) ::close(state_->fd);
}

void ScenarioRunner::record(std::string kind, Json fields) {
  // Each line is a JSON object with "t", the milliseconds since started, and "kind", followed by
  // the given fields. A field named "t" or "kind" would overwrite them.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(state_->clock->now() - state_->started);
  Json line = Json::object();
  line["t"] = elapsed.count();
  line["kind"] = std::move(kind);
  for (auto& [key, value] : fields.items()) line[key] = std::move(value);
  (void)ov::core::write_all(state_->fd, json::compact(line) + "\n");
}

void ScenarioRunner::request_exit(int code) {
  // Only the first call counts. In run, a request_exit(0) after a failure's request_exit(1)
  // changes nothing.
  if (state_->exit_requested) return;
  state_->exit_requested = true;
  // A zero code leaves status alone, so finish then reports the loop's own status.
  if (code != 0) state_->status = code;
  if (auto handle = state_->handle.lock()) handle->exit(code);
}

void ScenarioRunner::start(const std::shared_ptr<ov::webview::Application>& handle) {
  // The handle is stored before the thread starts, so run and observe can reach the application
  // from their first step.
  state_->handle = handle;
  record("scenario", Json{{"steps", state_->options.scenario.steps.size()},
                          {"timeoutMs", state_->options.scenario.timeout.count()}});
  state_->thread = ov::core::runtime::spawn_thread("ov-scenario", [this] { run(); });
}

int ScenarioRunner::finish(int loop_status) {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  // A last observe catches what happened after the run thread's final poll.
  observe();
  // A failure the runner recorded outranks the loop's status; otherwise the loop's status is
  // returned.
  const int status = state_->status != 0 ? state_->status : loop_status;
  record("exit", Json{{"status", status}});
  (void)ov::core::sync_and_close(state_->fd);
  // From here on observe returns at once, so nothing is recorded after the exit line.
  state_->fd = -1;
  return status;
}

bool ScenarioRunner::wait_until(Instant deadline, const std::function<bool()>& done) {
  auto& s = *state_;
  // Every wait is cut at the run's deadline, until an exit is requested; then the grace wait in
  // run may go past it.
  if (!s.exit_requested) deadline = std::min(deadline, s.deadline);
  while (true) {
    observe();
    // The condition is checked before the deadline, so a condition met on the last poll still
    // counts as met.
    if (done()) return true;
    std::unique_lock lock(s.mutex);
    if (s.stop || s.clock->now() >= deadline) return false;
    const auto next = std::min(deadline, s.clock->now() + kPollInterval);
    // Waits through the clock, so a simulated clock controls the pace. A wait lasts at most one
    // poll interval and ends early when stop is set.
    s.clock->wait_until(lock, s.cv, next, [&] { return s.stop; });
  }
}

void ScenarioRunner::run() {
  auto& s = *state_;
  const Instant deadline = s.deadline;
  // The doubled brace prints a single "{". The run starts only once the application has logged its
  // start line for this version.
  const std::string record_line = fmt::format("Orvane {} started {{", app_version());
  auto started_up = [&] {
    for (const auto& line : s.log_lines) {
      if (line.find(record_line) != std::string::npos) return true;
    }
    return false;
  };
  bool ok = wait_until(deadline, started_up);
  if (ok) {
    // Then it waits until every running page awaited has reported ready and every ready report
    // played for non-running pages has been answered.
    ok = wait_until(deadline, [&] {
      return s.pages_awaited.empty() &&
             std::all_of(s.ready_reports.begin(), s.ready_reports.end(), [](const auto& r) { return r.second->ready(); });
    });
  }
  for (size_t i = 0; ok && i < s.options.scenario.steps.size(); ++i) {
    const auto& step = s.options.scenario.steps[i];
    // atMs counts from the run's start, not from the previous step. A time already passed does not
    // wait at all.
    if (step.at) wait_until(s.started + *step.at, [] { return false; });
    {
      // The application ended on its own (a signal): nothing more to play.
      std::lock_guard lock(s.mutex);
      // stop means finish or the destructor is joining this thread, so it returns without asking
      // for an exit.
      if (s.stop) return;
    }
    // The deadline is checked both before and after the step, so a step that runs out the clock
    // counts as a timeout, not a failure.
    if (s.clock->now() >= deadline) {
      ok = false;
      break;
    }
    Json fields = step.args;
    // "do" is recorded as its own field, so only the other members appear under "args".
    fields.erase("do");
    record("step", Json{{"step", i + 1}, {"do", step.kind}, {"args", std::move(fields)}});
    auto result = run_step(i + 1, step);
    if (s.clock->now() >= deadline) {
      ok = false;
      break;
    }
    if (!result) {
      record("step-failed", Json{{"step", i + 1}, {"do", step.kind}, {"error", result.error()}});
      request_exit(1);
      break;
    }
    // A quit step has already asked for the exit, so no later steps are played.
    if (step.kind == "quit") break;
  }
  {
    std::lock_guard lock(s.mutex);
    if (s.stop) return;
  }
  // A timeout is reported with the run's whole limit. Its exit code 1 is kept even though
  // request_exit(0) follows.
  if (!ok) {
    record("timeout", Json{{"afterMs", s.options.scenario.timeout.count()}});
    request_exit(1);
  }
  request_exit(0);
  // The loop should end at once; a run that hangs on its way out is ended here.
  if (!wait_until(s.clock->now() + kExitGrace, [&] { return false; })) {
    std::lock_guard lock(s.mutex);
    if (s.stop) return;
  }
  record("exit", Json{{"status", 1}, {"forced", true}});
  (void)ov::core::sync_and_close(s.fd);
  ::_exit(1);
}

std::expected<void, std::string> ScenarioRunner::run_step(size_t number, const Step& step) {
  auto& s = *state_;
  const auto& a = step.args;
  const auto& kind = step.kind;
  auto& desktop = *s.desktop;
  // Applications are known by the "app" name their launchApp step gave.
  auto app_pid = [&](const std::string& name) -> std::expected<int32_t, std::string> {
    auto it = s.apps.find(name);
    if (it == s.apps.end()) return std::unexpected(fmt::format("no application \"{}\" was launched", name));
    return it->second;
  };
  auto resolve = [&](const std::string& file) {
    std::filesystem::path path(file);
    // Relative file names are taken from the fixtures folder; absolute ones are used as given.
    return path.is_absolute() ? path : s.options.fixtures / path;
  };
  auto step_timeout = [&] { return ms_member(a, "timeoutMs").value_or(kDefaultStepTimeout); };

  try {
    if (kind == "microphone") {
      auto mic = ov::os::sim::simple_microphone(a["uid"].get<std::string>(), string_or(a, "name", "Microphone"),
                                                a.value("rate", 48000u));
      desktop.microphones().plug(std::move(mic), true);
    } else if (kind == "speakers") {
      const float volume = a.value("volume", 0.5f);
      // Muted is passed as a float, 1.0 when muted and 0.0 when not; the volume defaults to 0.5.
      const float muted = a.value("muted", false) ? 1.0f : 0.0f;
      desktop.set_default_output(desktop.add_output_device(ov::os::sim::SimOutputDevice{
          .uid = a["uid"].get<std::string>(), .mute = {{0, {muted}}}, .volume = {{0, {volume}}}}));
    } else if (kind == "microphonePermission") {
      desktop.system().set_microphone_status(*microphone_status(a["status"]));
    } else if (kind == "accessibility") {
      desktop.set_accessibility_trusted(a["trusted"].get<bool>());
    } else if (kind == "launchApp") {
      ov::os::sim::SimApp app{.bundle_id = string_or(a, "bundleId", "com.example.editor"),
                              .name = string_or(a, "name", a["app"].get<std::string>()),
                              .has_text_field = a.value("textField", true)};
      const auto pid = desktop.launch_app(std::move(app));
      // Launching again under the same name points that name at the new process.
      s.apps[a["app"].get<std::string>()] = pid;
      if (const auto* text = json::string_member(a, "text")) desktop.set_field_text(pid, *text);
    } else if (kind == "focus") {
      const auto* name = json::string_member(a, "app");
      if (!name) {
        // A focus step without "app" leaves no application in front.
        desktop.set_frontmost(std::nullopt);
      } else {
        auto pid = app_pid(*name);
        if (!pid) return std::unexpected(pid.error());
        desktop.set_frontmost(*pid);
      }
    } else if (kind == "fieldText") {
      auto pid = app_pid(a["app"].get<std::string>());
      if (!pid) return std::unexpected(pid.error());
      desktop.set_field_text(*pid, a["text"].get<std::string>());
    } else if (kind == "clipboard") {
      desktop.set_pasteboard_text(a["text"].get<std::string>());
    } else if (kind == "playWav") {
      auto played = desktop.microphones().play_wav(a["microphone"].get<std::string>(), resolve(a["file"]));
      if (!played) return std::unexpected(played.error());
    } else if (kind == "keyDown" || kind == "keyUp" || kind == "tap") {
      auto codes = key_codes_for(a["keys"].get<std::string>());
      if (!codes) return std::unexpected(codes.error());
      if (kind != "keyUp") {
        // The press time is taken before the keys go down and kept to the microsecond, so the
        // transcript can be compared with the "field" line's changedMs.
        const double pressed = ms_after(s.started, s.clock->now());
        for (auto code : *codes) desktop.press_key(code);
        record("key", Json{{"op", "down"}, {"keys", a["keys"]}, {"atMs", pressed}});
      }
      if (kind == "tap") {
        // A tap holds the keys for holdMs, 50 ms by default, and never beyond the run's deadline.
        const auto hold = ms_member(a, "holdMs").value_or(50ms);
        wait_until(s.clock->now() + hold, [] { return false; });
      }
      if (kind != "keyDown") {
        for (auto it = codes->rbegin(); it != codes->rend(); ++it) desktop.release_key(*it);
        record("key", Json{{"op", "up"}, {"keys", a["keys"]}});
      }
    } else if (kind == "signIn") {
      return sign_in(a["email"].get<std::string>());
    } else if (kind == "dialogAnswers") {
      // Only a JSON true queues a confirming answer; any other value queues a refusal.
      for (const auto& answer : a["answers"]) s.backend->queue_dialog_answer(answer.is_boolean() && answer.get<bool>());
    } else if (kind == "answerDialog") {
      // Waits up to timeoutMs, 10 s by default, for any message box to open, then answers it.
      if (!wait_until(s.clock->now() + step_timeout(), [&] { return s.backend->open_message_boxes() > 0; })) {
        return std::unexpected("no dialog was open");
      }
      s.backend->answer_message_box(a["confirm"].get<bool>());
    } else if (kind == "invoke") {
      auto done = s.backend->invoke(string_or(a, "window", "main"), a["command"].get<std::string>(),
                                    a.value("args", Json::object()));
      if (!wait_until(s.clock->now() + step_timeout(), [&] { return done->ready(); })) {
        return std::unexpected("the command was not answered");
      }
      // The answer is recorded as a rejection message, a JSON value, or the length of a binary
      // reply.
      auto answer = *done->try_get();
      Json fields{{"command", a["command"]}};
      if (!answer) {
        fields["rejected"] = answer.error();
      } else if (const auto* value = std::get_if<Json>(&*answer)) {
        fields["value"] = *value;
      } else {
        fields["bytes"] = std::get<ov::webview::Bytes>(*answer).size();
      }
      record("answer", std::move(fields));
    } else if (kind == "wait") {
      // A plain pause that ends early only when the run is stopped or reaches its deadline.
      wait_until(s.clock->now() + std::chrono::milliseconds(a["ms"].get<uint64_t>()), [] { return false; });
    } else if (kind == "waitFor") {
      return wait_for(a, step_timeout());
    } else if (kind == "screenshot") {
      return screenshot(number, a);
    } else if (kind == "close") {
      auto handle = s.handle.lock();
      if (!handle) return std::unexpected("the application is gone");
      // Closes through the application's own backend, so the close follows the same path as one
      // the application makes.
      if (auto closed = handle->backend().close(a["window"].get<std::string>()); !closed) {
        return std::unexpected(closed.error());
      }
    } else if (kind == "page") {
      return page_script(number, a, step_timeout());
    } else if (kind == "quit") {
      // Only asks the loop to end. run stops playing steps after this one.
      request_exit(0);
    }
  } catch (const std::exception& e) {
    // The desktop's control API refuses unknown applications and devices by throwing.
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// Every condition given must hold at the same poll, and conditions left out are ignored. It fails
// with a message naming the timeout.
std::expected<void, std::string> ScenarioRunner::wait_for(const Json& a, std::chrono::milliseconds timeout) {
  auto& s = *state_;
  auto contains = [](const std::vector<std::string>& items, const std::string& fragment) {
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& item) { return item.find(fragment) != std::string::npos; });
  };
  const auto event = string_or(a, "event");
  // count defaults to 1, so waiting for an event normally means it has been seen at least once
  // since the run began.
  const size_t count = a.value("count", 1u);
  const auto log = string_or(a, "log");
  const auto dialog = string_or(a, "dialog");
  const auto notification = string_or(a, "notification");
  const auto shown = string_or(a, "shown");
  const auto ready = string_or(a, "ready");
  const auto called = string_or(a, "called");
  // Only a JSON true asks for idle; false or any other value leaves it out.
  const bool idle = json::bool_member(a, "idle") == true;
  // Read from the controller itself: the take's last event goes out before its
  // processing ends, so no event tells when the next press will be heard.
  auto dictation_idle = [&] {
    auto handle = s.handle.lock();
    auto app = handle ? app_state(*handle) : nullptr;
    auto controller = app ? app->recording_controller.get() : nullptr;
    return controller && !controller->dictation_in_progress();
  };
  auto page_ready = [&] {
    // A page counts as ready if it sent its ready report itself, or if a report played for it has
    // been answered.
    if (s.pages_ready.contains(ready)) return true;
    return std::any_of(s.ready_reports.begin(), s.ready_reports.end(),
                       [&](const auto& r) { return r.first == ready && r.second->ready(); });
  };
  const Json field = a.value("field", Json());
  auto met = [&] {
    // operator[] adds a zero count for a name not seen yet, which is harmless.
    if (!event.empty() && s.event_counts[event] < count) return false;
    if (!log.empty() && !contains(s.log_lines, log)) return false;
    if (!dialog.empty() && !contains(s.dialogs, dialog)) return false;
    if (!notification.empty() && !contains(s.notification_titles, notification)) return false;
    // "shown" must equal a window label exactly. log, dialog and notification match any item that
    // contains their text.
    if (!shown.empty() && std::find(s.shown_windows.begin(), s.shown_windows.end(), shown) == s.shown_windows.end()) {
      return false;
    }
    if (!ready.empty() && !page_ready()) return false;
    if (!called.empty() && !s.answered_page_calls.contains(called)) return false;
    if (idle && !dictation_idle()) return false;
    if (field.is_object()) {
      auto text = s.field_texts.find(string_or(field, "app"));
      // Without "contains" the empty text matches, so the condition only asks that the app's field
      // has been read once.
      if (text == s.field_texts.end() || text->second.find(string_or(field, "contains")) == std::string::npos) {
        return false;
      }
    }
    return true;
  };
  if (!wait_until(s.clock->now() + timeout, met)) {
    return std::unexpected(fmt::format("not seen within {} ms", timeout.count()));
  }
  return {};
}

std::expected<void, std::string> ScenarioRunner::sign_in(const std::string& email) {
  auto& s = *state_;
  if (!s.options.sign_in_codes) return std::unexpected("no file of sign-in codes (--sign-in-codes=FILE)");
  // Plays the sign-in page: the code request, the code from the e-mail (the
  // dev service prints it), then the verification.
  auto call = [&](const std::string& command, Json args) -> std::expected<Json, std::string> {
    // Each call needs an answer within 10 s whose JSON has "success" set to true. A binary answer
    // counts as a failure.
    auto done = s.backend->invoke("main", command, std::move(args));
    if (!wait_until(s.clock->now() + kDefaultStepTimeout, [&] { return done->ready(); })) {
      return std::unexpected(command + " was not answered");
    }
    auto answer = *done->try_get();
    if (!answer) return std::unexpected(answer.error());
    const auto* value = std::get_if<Json>(&*answer);
    if (!value || json::bool_member(*value, "success") != true) {
      return std::unexpected(fmt::format("{} failed: {}", command, value ? json::compact(*value) : "bytes"));
    }
    return *value;
  };

  // The size is taken before the code is requested, so codes already in the file for this address
  // are never used.
  const size_t offset = file_size_or_zero(*s.options.sign_in_codes);
  if (auto sent = call("request_otp", Json{{"email", email}}); !sent) return std::unexpected(sent.error());
  std::optional<std::string> code;
  if (!wait_until(s.clock->now() + kDefaultStepTimeout,
                  [&] { return (code = find_code(*s.options.sign_in_codes, offset, email)).has_value(); })) {
    return std::unexpected("the dev service printed no sign-in code");
  }
  if (auto verified = call("verify_otp", Json{{"email", email}, {"token", *code}}); !verified) {
    return std::unexpected(verified.error());
  }
  record("signed-in", Json{{"email", email}});
  return {};
}

std::expected<void, std::string> ScenarioRunner::screenshot(size_t step, const Json& a) {
  auto& s = *state_;
  const std::string window = a["window"].get<std::string>();
  const std::string name = string_or(a, "name", window);
  // A skip is recorded but still counts as success, so scenarios stay playable on backends or runs
  // without pictures.
  auto skip = [&](std::string_view why) -> std::expected<void, std::string> {
    record("screenshot", Json{{"window", window}, {"skipped", why}});
    return {};
  };
  if (!s.options.shots) return skip("no folder for pictures (--shots=FOLDER)");
  if (!s.backend->runs_pages()) return skip("this backend draws no pages");
  // A hidden window draws nothing: an empty file would pass for its picture.
  if (auto handle = s.handle.lock(); handle && !handle->backend().is_visible(window).value_or(true)) {
    record("screenshot", Json{{"window", window}, {"name", name}, {"hidden", true}});
    return {};
  }
  auto picture = s.backend->snapshot(window);
  if (!picture) return std::unexpected(fmt::format("no picture of window {}: {}", window, picture.error()));
  auto png = encode_png(*picture);
  if (!png) return std::unexpected(fmt::format("the picture of window {} could not be encoded", window));
  // Example: step 3 with name "main" writes "03-main.png" in the shots folder.
  const auto file = *s.options.shots / fmt::format("{:02}-{}.png", step, name);
  auto written = ov::core::write_file_atomically(
      file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  if (!written) return std::unexpected(fmt::format("cannot write {}: {}", file.string(), written.error().message()));
  record("screenshot",
         Json{{"window", window}, {"file", file.string()}, {"width", picture->width}, {"height", picture->height}});
  return {};
}

std::expected<void, std::string> ScenarioRunner::page_script(size_t step, const Json& a,
                                                             std::chrono::milliseconds timeout) {
  auto& s = *state_;
  const std::string window = string_or(a, "window", "main");
  std::string script = a["script"].get<std::string>();
  const Instant deadline = s.clock->now() + timeout;
  if (const auto* email = json::string_member(a, "codeFor")) {
    if (!s.options.sign_in_codes) return std::unexpected("no file of sign-in codes (--sign-in-codes=FILE)");
    std::optional<std::string> code;
    // The search starts at offset 0, so the newest code for that address anywhere in the file is
    // used.
    if (!wait_until(deadline, [&] { return (code = find_code(*s.options.sign_in_codes, 0, *email)).has_value(); })) {
      return std::unexpected(fmt::format("the dev service printed no sign-in code for {}", *email));
    }
    constexpr std::string_view kCode = "$CODE";
    // The search resumes after the inserted code, so a code cannot be replaced again even if it
    // contains "$CODE".
    for (size_t at = script.find(kCode); at != std::string::npos; at = script.find(kCode, at + code->size())) {
      script.replace(at, kCode.size(), *code);
    }
  }
  // With "until" the script is a question asked again until the page says
  // yes (anything but false, null, 0 or ""), its failures meaning "not yet".
  const bool until = a.value("until", false);
  auto yes = [](const Json& value) {
    return !(value.is_null() || (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == 0) ||
             (value.is_string() && value.get<std::string>().empty()));
  };
  ov::webview::Result<Json> answer = std::unexpected(std::string("not run"));
  // The last answer that came back whole: an attempt cut short by the
  // deadline says nothing about why the page never said yes.
  std::string last = "none";
  const bool done = wait_until(deadline, [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - s.clock->now());
    // Each attempt may take the time left but no more than 10 s, and never less than 1 ms, so an
    // attempt started at the deadline still gets a bound.
    const auto limit = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(kDefaultStepTimeout));
    answer = s.backend->run_page_script(window, script, limit);
    // An error is kept only if the attempt ended before the deadline. A successful answer is
    // always kept.
    if (until && (answer || s.clock->now() < deadline)) last = answer ? answer->dump() : answer.error();
    // Without "until" the first attempt ends the wait whatever it returned, and its error is
    // reported below.
    return !until || (answer && yes(*answer));
  });
  if (until && !done) {
    return std::unexpected(fmt::format("the page did not say yes within {} ms (last: {})", timeout.count(), last));
  }
  if (!answer) return std::unexpected(fmt::format("the page script failed: {}", answer.error()));
  record("page", Json{{"step", step}, {"window", window}, {"answer", *answer}});
  return {};
}

void ScenarioRunner::observe() {
  auto& s = *state_;
  // fd is -1 once finish has closed the transcript, and nothing can be recorded after that.
  if (s.fd < 0) return;
  // The calls list only grows, so calls_seen marks where this poll resumes.
  const auto calls = s.backend->calls();
  for (; s.calls_seen < calls.size(); ++s.calls_seen) {
    const auto& call = calls[s.calls_seen];
    const auto& detail = call.detail;
    static const std::set<std::string, std::less<>> window_ops{"create_window", "show",  "hide",
                                                               "set_focus",     "close", "destroy"};
    if (window_ops.contains(call.op)) {
      Json fields{{"op", call.op == "create_window" ? "create" : call.op}, {"label", detail.value("label", "")}};
      if (call.op == "create_window") {
        fields["visible"] = detail.value("visible", false);
        const std::string label = detail.value("label", "");
        // Without running pages, a ready report is queued for every window made; with them, only
        // windows listed in ready_commands are awaited.
        if (!s.backend->runs_pages()) {
          s.pages_to_ready.push_back(label);
        } else if (ready_commands().contains(label)) {
          s.pages_awaited.insert(label);
        }
      }
      if (call.op == "show") s.shown_windows.push_back(detail.value("label", ""));
      record("window", std::move(fields));
    } else if (call.op == "message_box") {
      s.dialogs.push_back(detail.value("title", ""));
      record("dialog", Json{{"title", detail.value("title", "")}, {"text", detail.value("text", "")}});
    } else if (call.op == "notify") {
      const auto all = s.backend->notifications();
      Json fields{{"title", detail.value("title", "")}};
      // Notification bodies are paired with notify calls in order; a call with no matching
      // notification yet is recorded without a body.
      if (s.notifications_seen < all.size()) fields["body"] = all[s.notifications_seen++].body;
      s.notification_titles.push_back(detail.value("title", ""));
      record("notification", std::move(fields));
    } else if (call.op == "open_url") {
      record("opened", Json{{"url", detail.value("url", "")}});
    } else if (call.op == "write_clipboard_text") {
      record("clipboard-written");
    } else if (call.op == "emit") {
      s.event_windows.insert(detail.value("label", ""));
    } else if (call.op == "answer") {
      // The id is matched against the page's earlier message, so "called" in waitFor names
      // commands the backend has answered.
      if (auto it = s.page_calls.find(detail.value("id", uint64_t{0})); it != s.page_calls.end()) {
        s.answered_page_calls.insert(it->second);
        s.page_calls.erase(it);
      }
    } else if (call.op == "message") {
      // A running page's own call: its ready report is what the run waits for.
      const std::string label = detail.value("label", "");
      const std::string command = detail.value("cmd", "");
      // Only messages with a whole-number id are tracked for answers. The ready check below works
      // without an id.
      if (const auto* id = json::member(detail, "id"); id && id->is_number_unsigned()) {
        s.page_calls[id->get<uint64_t>()] = command;
      }
      auto ready = ready_commands().find(label);
      // A page is marked ready only when it sends its own window's ready command.
      if (ready != ready_commands().end() && ready->second == command) {
        s.pages_awaited.erase(label);
        s.pages_ready.insert(label);
        record("page-ready", Json{{"window", label}, {"command", command}});
      }
    }
  }
  const auto processes = s.desktop->started_processes();
  for (; s.processes_seen < processes.size(); ++s.processes_seen) {
    const auto& started = processes[s.processes_seen];
    record("process", Json{{"program", started.program}, {"args", started.args}});
  }
  for (const auto& label : s.event_windows) {
    const auto events = s.backend->events(label);
    auto& seen = s.events_seen[label];
    for (; seen < events.size(); ++seen) {
      ++s.event_counts[events[seen].name];
      record("event", Json{{"window", label}, {"event", events[seen].name}, {"payload", events[seen].payload}});
    }
  }

  // The log, as the application wrote it to diagnostics.log.
  if (!s.log_path) {
    if (auto handle = s.handle.lock()) {
      // The path is found once the application's state exists. Until then no log is read.
      if (auto app = app_state(*handle)) s.log_path = app->data_dir / "diagnostics.log";
    }
  }
  if (s.log_path) {
    const size_t size = file_size_or_zero(*s.log_path);
    // A file smaller than what was read means it was rotated, so reading restarts from its
    // beginning.
    if (size < s.log_offset) s.log_offset = 0;  // rotated
    if (size > s.log_offset) {
      if (auto text = ov::core::read_file(*s.log_path); text && text->size() > s.log_offset) {
        s.log_partial += text->substr(s.log_offset);
        s.log_offset = text->size();
        size_t at = 0;
        // Complete lines are recorded and kept for waitFor. The text after the last newline waits
        // in log_partial.
        for (size_t end; (end = s.log_partial.find('\n', at)) != std::string::npos; at = end + 1) {
          std::string line = s.log_partial.substr(at, end - at);
          record("log", Json{{"line", line}});
          s.log_lines.push_back(std::move(line));
        }
        s.log_partial.erase(0, at);
      }
    }
  }

  // Pages that do not run: each page's ready report is played once its
  // window exists, as the page's script would send it after loading.
  for (const auto& label : std::exchange(s.pages_to_ready, {})) {
    auto command = ready_commands().find(label);
    if (command == ready_commands().end()) continue;
    s.ready_reports.emplace_back(label, s.backend->invoke(label, command->second));
  }

  auto& desktop = *s.desktop;
  for (const auto& [name, pid] : s.apps) {
    ov::os::sim::SimDesktop::FieldSnapshot field;
    try {
      // The snapshot throws for an application that quit or has no text field; those are skipped
      // on this poll and tried again on the next.
      field = desktop.field_snapshot(pid);
    } catch (const std::exception&) {
      continue;  // quit, or without a text field
    }
    auto it = s.field_texts.find(name);
    if (it == s.field_texts.end() || it->second != field.text) {
      s.field_texts[name] = field.text;
      Json fields{{"app", name}, {"text", field.text}};
      // Seen at the next poll; this is when the text landed.
      if (field.changed_at) fields["changedMs"] = ms_after(s.started, *field.changed_at);
      record("field", std::move(fields));
    }
  }
  auto pasteboard = desktop.read_string();
  // The pasteboard is recorded on the first poll and then only when it changes.
  if (!s.pasteboard || *s.pasteboard != pasteboard) {
    s.pasteboard = pasteboard;
    record("pasteboard", Json{{"text", pasteboard ? Json(*pasteboard) : Json()}});
  }
  const auto posted = desktop.posted_events();
  if (posted.size() > s.posted_seen) {
    size_t downs = 0, pastes = 0, delivered = 0;
    for (size_t i = s.posted_seen; i < posted.size(); ++i) {
      const auto& e = posted[i];
      // Only key-downs are counted, so each press counts once even though the release is also
      // posted.
      if (e.event.direction != ov::os::KeyDirection::Down) continue;
      ++downs;
      delivered += e.delivered ? 1 : 0;
      if (e.event.key_code == kVKeyCode && (e.event.flags & kCommandFlag)) ++pastes;
    }
    s.posted_seen = posted.size();
    if (downs > 0) record("keys-posted", Json{{"keyDowns", downs}, {"delivered", delivered}, {"commandV", pastes}});
  }
}

}  // namespace orvane::scenario
