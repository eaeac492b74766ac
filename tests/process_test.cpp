// The `orvane` executable as a user starts it: first run, a second launch,
// an earlier crash, leftovers of the previous version, log rotation, and the
// scenario runner's own failures.

#include <functional>

#include "ov-webview/testing/instance_peer.h"
#include "tests/process_support.h"

namespace orvane::process_testing {
namespace {

const Json kQuit = Json{{"steps", Json::array({Json{{"do", "quit"}}})}};

// Whether the process `pid` runs the application and blocks `signal` on its
// main thread. Until its exec the child has this program's mask, which the
// thread sanitizer's fork blocks whole for a moment.
bool blocks_signal(pid_t pid, int signal) {
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  std::error_code ec;
  if (!std::filesystem::equivalent(proc / "exe", OV_ORVANE_EXE, ec)) return false;
  const std::string status = read_text(proc / "status");
  const size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  const uint64_t mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (signal - 1)) & 1;
}

std::string startup_record() { return std::string("Orvane ") + OV_APP_VERSION_FOR_TESTS + " started {"; }

TEST_F(ProcessTest, AFirstRunMakesThePrivateDataFolderAndEndsCleanly) {
  ASSERT_EQ(run_scenario(kQuit), 0) << output();

  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto log = log_text();
  EXPECT_EQ(count(log, startup_record()), 1u) << log;
  EXPECT_EQ(count(log, "Quitting (system request)"), 1u);
  EXPECT_EQ(count(log, "[E-START-08]"), 0u) << "a first run has no earlier run";
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running.json")) << "the run marker goes with a clean exit";
  ASSERT_TRUE(::stat(transcript_path().c_str(), &st) == 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto lines = transcript();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["kind"], "scenario");
  EXPECT_EQ(lines.back(), (Json{{"t", lines.back()["t"]}, {"kind", "exit"}, {"status", 0}}));
  EXPECT_TRUE(of_kind(lines, "step-failed").empty());
  // The main window is made hidden; nothing is shown on a plain start.
  bool main_created_hidden = false;
  for (const auto& w : of_kind(lines, "window")) {
    if (w["label"] == "main" && w["op"] == "create") main_created_hidden = w["visible"] == false;
    EXPECT_NE(w["op"], "show") << w.dump();
  }
  EXPECT_TRUE(main_created_hidden);
  // The transcript carries the log as written, the start-up record among it.
  size_t records = 0;
  for (const auto& l : of_kind(lines, "log")) records += count(l.value("line", ""), startup_record());
  EXPECT_EQ(records, 1u);

  // A second run of the same home finds its own folder and no crash.
  ASSERT_EQ(run(orvane_args(std::nullopt, {"--quit-after-start"})), 0);
  EXPECT_EQ(count(log_text(), startup_record()), 2u);
  EXPECT_EQ(count(log_text(), "[E-START-08]"), 0u);
}

TEST_F(ProcessTest, ASecondLaunchHandsItsArgumentsToTheRunningOne) {
  start_service();
  auto step = [](std::string kind, Json members) {
    members["do"] = std::move(kind);
    return members;
  };
  auto first = launch(orvane_args(
      write_scenario(Json{{"steps", Json::array({
                                        step("microphone", {{"uid", "mic"}}),
                                        step("speakers", {{"uid", "speakers"}}),
                                        step("microphonePermission", {{"status", "authorized"}}),
                                        step("signIn", {{"email", "second@example.com"}}),
                                        step("waitFor", {{"event", "recording-started"}, {"timeoutMs", 30000}}),
                                        step("waitFor", {{"shown", "main"}, {"timeoutMs", 30000}}),
                                        step("quit", Json::object()),
                                    })}})));
  ASSERT_TRUE(within(30s, [&] { return count(read_text(transcript_path()), "\"kind\":\"signed-in\"") > 0; }))
      << output();

  // A peer that says nothing holds no later launch.
  ov::webview::testing::InstancePeer silent(instance_socket());
  ASSERT_TRUE(silent.connected());
  // "--toggle" starts a recording; any other launch shows the main window.
  Child toggle({OV_ORVANE_EXE, "--toggle"}, orvane_env(), dir / "second.out");
  EXPECT_EQ(toggle.wait(15s), 0) << read_text(dir / "second.out");
  ASSERT_TRUE(within(15s, [&] { return count(read_text(transcript_path()), "\"recording-started\"") > 0; }));
  Child plain({OV_ORVANE_EXE}, orvane_env(), dir / "second.out");
  EXPECT_EQ(plain.wait(15s), 0) << read_text(dir / "second.out");

  EXPECT_EQ(first->wait(30s), 0) << output();
  const auto lines = transcript();
  EXPECT_TRUE(of_kind(lines, "step-failed").empty()) << read_text(transcript_path());
  EXPECT_EQ(events_named(lines, "recording-started"), 1u);
  size_t shows = 0;
  for (const auto& w : of_kind(lines, "window")) shows += w["op"] == "show" && w["label"] == "main" ? 1 : 0;
  EXPECT_EQ(shows, 1u);
  EXPECT_EQ(count(log_text(), startup_record()), 1u) << "the second launches never started an application";
}

TEST_F(ProcessTest, AStopSignalEndsTheRunCleanlyThoughAPeerSaysNothing) {
  auto first = launch(orvane_args(std::nullopt));
  ASSERT_TRUE(within(30s, [&] { return count(log_text(), startup_record()) == 1; })) << output();
  ov::webview::testing::InstancePeer silent(instance_socket());
  ASSERT_TRUE(silent.connected());
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0) << output();
  EXPECT_EQ(count(log_text(), "Quitting (system request)"), 1u) << log_text();
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running.json"));
  EXPECT_FALSE(std::filesystem::exists(instance_socket()));
}

TEST_F(ProcessTest, ALaunchTheRunningOneDoesNotTakeEndsWithAClearMessageAndIsNeverCarriedOutLate) {
  auto first = launch(orvane_args(
      write_scenario(Json{{"timeoutSeconds", 120}, {"steps", Json::array({Json{{"do", "wait"}, {"ms", 100000}}})}})));
  ASSERT_TRUE(within(30s, [&] { return count(log_text(), startup_record()) == 1; })) << output();
  // The running one is frozen: its listener answers nobody.
  first->signal(SIGSTOP);

  Child late({OV_ORVANE_EXE, "--toggle"}, orvane_env(), dir / "late.out");
  EXPECT_EQ(late.wait(20s), 1) << read_text(dir / "late.out");
  EXPECT_EQ(count(read_text(dir / "late.out"),
                  "error while building Orvane: Orvane is already running and did not "
                  "take this launch (the running instance did not answer within 2 s)"),
            1u)
      << read_text(dir / "late.out");
  // A launch the user gives up on ends at once (once it holds the stop
  // signals for itself, so that one ends its hand-over rather than the process).
  Child stopped({OV_ORVANE_EXE}, orvane_env(), dir / "stopped.out");
  ASSERT_TRUE(within(10s, [&] { return blocks_signal(stopped.pid(), SIGTERM); }));
  stopped.signal(SIGTERM);
  EXPECT_EQ(stopped.wait(10s), 1) << read_text(dir / "stopped.out");
  EXPECT_EQ(count(read_text(dir / "stopped.out"), "did not take this launch (interrupted)"), 1u)
      << read_text(dir / "stopped.out");

  // Awake again, the running one drops both instead of carrying them out.
  first->signal(SIGCONT);
  ASSERT_TRUE(within(15s, [&] { return count(log_text(), "gave up before confirming its hand-over") == 2; }))
      << log_text();
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(15s), 0) << output();
  const auto lines = transcript();
  for (const auto& w : of_kind(lines, "window")) EXPECT_NE(w["op"], "show") << w.dump();
  EXPECT_EQ(events_named(lines, "recording-started"), 0u);
  EXPECT_EQ(count(log_text(), startup_record()), 1u) << "neither launch started an application";
}

// The update check starts with the run and is still in its TLS exchange with
// the release service when the quit comes; the libraries' clean-up at exit
// must not pull their state from under it. Whether the transfer touches that
// state at the wrong moment is a matter of timing (most runs crashed), hence
// several runs.
TEST_F(ProcessTest, AQuitWhileAnUpdateCheckIsInFlightEndsCleanly) {
  start_service();
  constexpr int kRuns = 6;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(run(orvane_args(std::nullopt, {"--quit-after-start"})), 0) << "run " << i << ":\n" << output();
  }
  const auto log = log_text();
  EXPECT_EQ(count(log, "Checking for updates (channel: stable, scheduled)"), size_t(kRuns)) << log;
  EXPECT_EQ(count(log, "Quitting (system request)"), size_t(kRuns)) << log;
}

TEST_F(ProcessTest, AMarkerLeftByACrashIsReportedAndReplaced) {
  std::filesystem::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0755);
  ASSERT_TRUE(ov::core::write_file_atomically(
                  data_dir() / "running.json",
                  R"({"version":"0.9.1","started":"2026-01-02T03:04:05.678Z","pid":4321,"token":"left out"})")
                  .has_value());

  ASSERT_EQ(run_scenario(
                Json{{"steps", Json::array({Json{{"do", "waitFor"}, {"log", "[E-START-08]"}}, Json{{"do", "quit"}}})}}),
            0)
      << output();
  const auto log = log_text();
  EXPECT_EQ(count(log,
                  "The previous run ended without a clean exit [E-START-08] "
                  R"({"version":"0.9.1","started":"2026-01-02T03:04:05.678Z","pid":4321})"),
            1u)
      << log;
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a wider folder of an earlier version is narrowed";
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running.json"));
}

TEST_F(ProcessTest, LeftoversOfThePreviousVersionAreRemovedAndNothingElse) {
  const auto library = home / "Library";
  const std::vector<std::filesystem::path> leftovers{data_dir() / "GPUCache" / "index", data_dir() / "Local State",
                                                     library / "Caches" / "orvane-updater" / "update.zip",
                                                     library / "LaunchAgents" / "Orvane.plist"};
  for (const auto& path : leftovers) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(ov::core::write_file_atomically(path, "old").has_value());
  }
  ASSERT_TRUE(ov::core::write_file_atomically(data_dir() / "notes.txt", "mine").has_value());
  ASSERT_TRUE(ov::core::write_file_atomically(library / "Caches" / "other-app", "theirs").has_value());

  ASSERT_EQ(run_scenario(Json{{"steps", Json::array({Json{{"do", "waitFor"}, {"log", "from a previous version"}},
                                                     Json{{"do", "quit"}}})}}),
            0)
      << output();
  EXPECT_EQ(count(log_text(), "Cleaned up 4 files from a previous version"), 1u) << log_text();
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "GPUCache"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "Local State"));
  EXPECT_FALSE(std::filesystem::exists(library / "Caches" / "orvane-updater"));
  EXPECT_FALSE(std::filesystem::exists(library / "LaunchAgents" / "Orvane.plist"));
  EXPECT_EQ(read_text(data_dir() / "notes.txt"), "mine");
  EXPECT_EQ(read_text(library / "Caches" / "other-app"), "theirs");

  // The next start finds nothing and says nothing.
  ASSERT_EQ(run(orvane_args(std::nullopt, {"--quit-after-start"})), 0);
  EXPECT_EQ(count(log_text(), "from a previous version"), 1u);
}

TEST_F(ProcessTest, AFullLogIsRotatedAtStart) {
  std::filesystem::create_directories(data_dir());
  const std::string old_line(99, 'x');
  std::string old_log;
  while (old_log.size() < 1'048'576) old_log += old_line + "\n";
  ASSERT_TRUE(ov::core::write_file_atomically(data_dir() / "diagnostics.log", old_log).has_value());

  ASSERT_EQ(run_scenario(kQuit), 0) << output();
  EXPECT_EQ(read_text(data_dir() / "diagnostics.log.1"), old_log);
  const auto log = log_text();
  EXPECT_EQ(count(log, startup_record()), 1u);
  EXPECT_EQ(count(log, old_line), 0u);
}

TEST_F(ProcessTest, ScenariosThatCannotRunEndTheProcessBeforeItStarts) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[]", "not a JSON object"},
      {R"({"steps": {}})", "steps must be an array"},
      {R"({"steps": [{"do": "dance"}]})", "step 1: unknown step \"dance\""},
      {R"({"steps": [{"do": "wait"}]})", "step 1 (wait): \"ms\" is missing"},
      {R"({"steps": [{"do": "tap", "keys": "Control+Nothing"}]})", "step 1 (tap)"},
      {R"({"steps": [], "timeoutSeconds": 0})", "timeoutSeconds"},
      {R"({"steps": [{"do": "wait", "ms": 18446744073709551615}]})", "beyond the run's limit of 60000 ms"},
      {"{", "is not JSON"},
  };
  for (const auto& [text, message] : cases) {
    ASSERT_TRUE(ov::core::write_file_atomically(dir / "bad.json", text).has_value());
    std::filesystem::remove(dir / "orvane.out");
    EXPECT_EQ(run(orvane_args(dir / "bad.json")), 2) << text;
    EXPECT_NE(output().find(message), std::string::npos) << text << "\n" << output();
    EXPECT_FALSE(std::filesystem::exists(data_dir())) << "nothing starts: " << text;
  }
  EXPECT_EQ(run({OV_ORVANE_EXE, "--transcript=" + transcript_path().string(), "--quit-after-start"}), 2);
  EXPECT_EQ(run({OV_ORVANE_EXE, "--dev-service-port=99999", "--quit-after-start"}), 2);
}

TEST_F(ProcessTest, AFailedStepOrTheTimeOutEndsTheRunWithStatusOne) {
  const std::vector<std::pair<Json, std::string>> cases{
      {Json{{"steps", Json::array({Json{{"do", "focus"}, {"app", "nowhere"}}})}},
       "no application \"nowhere\" was launched"},
      {Json{{"steps", Json::array({Json{{"do", "waitFor"}, {"event", "never-sent"}, {"timeoutMs", 200}}})}},
       "not seen within 200 ms"},
      {Json{{"steps", Json::array({Json{{"do", "playWav"}, {"microphone", "none"}, {"file", "missing.wav"}}})}}, ""},
      {Json{{"steps", Json::array({Json{{"do", "signIn"}, {"email", "a@example.com"}}})}}, ""},
  };
  for (const auto& [scenario, error] : cases) {
    const size_t quits = count(log_text(), "Quitting");
    EXPECT_EQ(run_scenario(scenario), 1) << scenario.dump();
    const auto lines = transcript();
    const auto failed = of_kind(lines, "step-failed");
    ASSERT_EQ(failed.size(), 1u) << scenario.dump();
    EXPECT_EQ(failed[0]["step"], 1);
    if (!error.empty()) {
      EXPECT_EQ(failed[0]["error"], error);
    }
    EXPECT_EQ(lines.back()["kind"], "exit");
    EXPECT_EQ(lines.back()["status"], 1);
    EXPECT_EQ(count(log_text(), "Quitting"), quits + 1) << "the application still ends cleanly";
  }

  // The whole run's bound holds even while a step still waits.
  const auto started = SteadyClock::now();
  const Json wait_the_limit{{"do", "wait"}, {"ms", 1000}};
  EXPECT_EQ(run_scenario(Json{{"timeoutSeconds", 1}, {"steps", Json::array({wait_the_limit, wait_the_limit})}}), 1);
  EXPECT_LT(SteadyClock::now() - started, 15s);
  EXPECT_EQ(of_kind(transcript(), "timeout").size(), 1u);
}

TEST_F(ProcessTest, HeadlessRunsPlayThePagesReadinessAndSkipPictures) {
  const auto shots = dir / "shots";
  ASSERT_EQ(run(orvane_args(write_scenario(Json{{"steps", Json::array({
                                                               Json{{"do", "waitFor"}, {"ready", "indicator"}},
                                                               Json{{"do", "screenshot"}, {"window", "main"}},
                                                               Json{{"do", "quit"}},
                                                           })}}),
                            {"--shots=" + shots.string()})),
            0)
      << output();
  const auto pictures = of_kind(transcript(), "screenshot");
  ASSERT_EQ(pictures.size(), 1u) << read_text(transcript_path());
  EXPECT_EQ(pictures[0]["skipped"], "this backend draws no pages");
  EXPECT_FALSE(std::filesystem::exists(shots));
}

TEST_F(ProcessTest, SignsInWithTheCodeTheDevServicePrinted) {
  start_service();
  ASSERT_EQ(run_scenario(Json{{"steps", Json::array({Json{{"do", "signIn"}, {"email", "someone@example.com"}},
                                                     Json{{"do", "quit"}}})}}),
            0)
      << output();
  const auto lines = transcript();
  ASSERT_EQ(of_kind(lines, "signed-in").size(), 1u) << read_text(transcript_path());
  // Codes and tokens never reach the log.
  const auto dev_output = read_text(dir / "dev-service.out");
  const auto code_at = dev_output.find("OTP for someone@example.com: ");
  ASSERT_NE(code_at, std::string::npos);
  const auto code = dev_output.substr(code_at + 30, dev_output.find('\n', code_at) - code_at - 30);
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(count(log_text(), code), 0u);
}

// The simulated keychain outlives the process as a Mac's does: the next run
// with the same home starts signed in, without a new code.
TEST_F(ProcessTest, ASignInOutlastsTheRun) {
  start_service();
  ASSERT_EQ(run_scenario(Json{{"steps", Json::array({Json{{"do", "signIn"}, {"email", "someone@example.com"}},
                                                     Json{{"do", "quit"}}})}}),
            0)
      << output();
  ASSERT_EQ(run(orvane_args(std::nullopt, {"--quit-after-start"})), 0) << output();

  const auto records = startup_records(log_text());
  ASSERT_EQ(records.size(), 2u) << log_text();
  EXPECT_EQ(records[0]["signedIn"], false);
  EXPECT_EQ(records[1]["signedIn"], true) << log_text();
  EXPECT_EQ(records[1]["signInStorage"], "keyring");
  EXPECT_EQ(sign_in_codes_for("someone@example.com"), 1u);
  // Kept in the keychain's private file, not in the fallback beside the data.
  struct stat st {};
  ASSERT_EQ(::stat(keychain_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "supabase-session-v1.json"));
}

// The desktop libraries come with the windows' module, which only a run that
// opens windows loads; a module that is missing or broken leaves the run
// without windows and says why.
TEST_F(ProcessTest, OnlyARunWithWindowsLoadsTheirModuleAndOneThatCannotRunsWithoutThem) {
  // Headless: neither the module nor a desktop library is mapped.
  auto idle = launch(orvane_args(write_scenario(Json{{"steps", Json::array({Json{{"do", "wait"}, {"ms", 60000}}})}})));
  ASSERT_TRUE(within(30s, [&] { return count(log_text(), startup_record()) > 0; })) << output();
  const auto maps = read_text(std::filesystem::path("/proc") / std::to_string(idle->pid()) / "maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"orvane-windows", "libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"}) {
    EXPECT_EQ(count(maps, library), 0u) << library << " is mapped by a run without windows";
  }
  idle->signal(SIGTERM);
  ASSERT_EQ(idle->wait(30s), 0) << output();

  // A display where no server listens: the module is loaded and its backend
  // tries to open it. Beside a second name of the executable, a missing or a
  // broken module is refused with the loader's text.
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const auto other = bin / "orvane";
  std::error_code ec;
  std::filesystem::create_hard_link(OV_ORVANE_EXE, other, ec);
  if (ec) std::filesystem::copy_file(OV_ORVANE_EXE, other);
  const auto module = bin / std::filesystem::path(OV_WINDOWS_MODULE_FILE).filename();
  const struct {
    std::string name;
    std::string executable;
    std::function<void()> prepare;
    std::string reason;
  } cases[] = {
      {"this build's module", OV_ORVANE_EXE, [] {}, "no display to open windows on"},
      {"no module", other.string(), [] {}, "cannot open " + module.string() + ": No such file or directory"},
      {"a broken module", other.string(),
       [&] { ASSERT_TRUE(ov::core::write_file_atomically(module, std::string(200, 'x'))); },
       module.string() + ": invalid ELF header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto said = run_without_display_server(c.executable);
    EXPECT_EQ(windows_failure(said), c.reason) << said;
    EXPECT_EQ(count(said, startup_record()), 1u) << said;
  }
}

}  // namespace
}  // namespace orvane::process_testing
