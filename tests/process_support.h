#pragma once
// Whole-process tests: the built `orvane` executable runs for real in a fresh
// home folder, driven by a scenario file, against the dev service executable
// on a free port; the tests read the run's transcript, log and files. Every
// wait on a child process is bounded; a child still running at the end is
// killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/files.h"
#include "ov-core/json.h"

namespace orvane::process_testing {

using Json = ov::core::json::Json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A child process with its standard output and error in `output`.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void signal(int number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
  }
  // The exit status (128 + signal when killed), or none when the child is
  // still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (!status_) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (done < 0 || SteadyClock::now() >= deadline) break;
      ::poll(nullptr, 0, 10);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::string read_text(const std::filesystem::path& path) { return ov::core::read_file(path).value_or(""); }

// Polls `done` every 10 ms until it holds or `limit` passes.
template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= deadline) return done();
    ::poll(nullptr, 0, 10);
  }
  return true;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    home = dir / "home";
    runtime = dir / "runtime";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
  }
  void TearDown() override {
    if (service) {
      service->signal(SIGTERM);
      (void)service->wait(5s);
      service.reset();
    }
    // In a sanitizer build a child's report fails the test, also where the
    // test never looked at that child's exit status (the dev service's above).
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".out") continue;
      const auto text = read_text(entry.path());
      if (sanitizer_report_in(text)) ADD_FAILURE() << entry.path().filename().string() << ":\n" << text;
    }
    std::filesystem::remove_all(dir, ec);
  }
  // Every sanitizer ends its report with a "SUMMARY: <Name>Sanitizer: ..." line.
  static bool sanitizer_report_in(std::string_view text) {
    for (size_t at = text.find("SUMMARY: "); at != std::string_view::npos; at = text.find("SUMMARY: ", at + 1)) {
      const auto line = text.substr(at, text.find('\n', at) - at);
      if (line.find("Sanitizer") != std::string_view::npos) return true;
    }
    return false;
  }

  std::filesystem::path data_dir() const { return home / "Library" / "Application Support" / "orvane"; }
  // Where the running instance listens for later launches.
  std::filesystem::path instance_socket() const { return runtime / "com.orvane.app" / "instance.sock"; }
  std::filesystem::path transcript_path() const { return dir / "transcript.jsonl"; }
  std::string log_text() const { return read_text(data_dir() / "diagnostics.log"); }
  std::string output() const { return read_text(dir / "orvane.out"); }

  // Starts the dev service on a free port with `transcripts` queued and
  // `extra` arguments.
  void start_service(const std::vector<std::string>& transcripts = {}, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{OV_DEV_SERVICE_EXE, "0"};
    for (const auto& text : transcripts) {
      argv.push_back("--transcript");
      argv.push_back(text);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    service = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, dir / "dev-service.out");
    // Both lines arrive together: the port, then the release service.
    ASSERT_TRUE(within(10s, [&] { return count(read_text(dir / "dev-service.out"), "\n") >= 2; }))
        << "the dev service printed no port";
    const auto text = read_text(dir / "dev-service.out");
    port = text.substr(0, text.find('\n'));
    // The second line names its release service.
    constexpr std::string_view kReleases = "Releases on ";
    if (const size_t at = text.find(kReleases); at != std::string::npos) {
      const size_t from = at + kReleases.size();
      releases = text.substr(from, text.find('\n', from) - from);
    }
  }

  std::filesystem::path write_scenario(const Json& scenario, const std::string& name = "scenario.json") {
    const auto path = dir / name;
    EXPECT_TRUE(ov::core::write_file_atomically(path, ov::core::json::pretty(scenario)).has_value());
    return path;
  }

  std::vector<std::string> orvane_args(const std::optional<std::filesystem::path>& scenario,
                                       std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv{OV_ORVANE_EXE};
    if (scenario) {
      argv.push_back("--scenario=" + scenario->string());
      argv.push_back("--transcript=" + transcript_path().string());
      argv.push_back("--fixtures=" + dir.string());
      argv.push_back("--sign-in-codes=" + (dir / "dev-service.out").string());
    }
    if (!port.empty()) argv.push_back("--dev-service-port=" + port);
    // The backend is picked here, not by whatever display the test runs under.
    if (!windows) argv.push_back("--headless");
    for (auto& e : extra) argv.push_back(std::move(e));
    return argv;
  }
  // Update checks read the started dev service's release feed; without one, a
  // port where nothing answers, never whatever listens on the built-in one.
  std::map<std::string, std::string> orvane_env() const {
    return {{"HOME", home.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"ORVANE_UPDATE_FEED_URL",
             (releases.empty() ? std::string("https://127.0.0.1:1/releases") : releases) + "/orvane-latest.json"}};
  }
  std::unique_ptr<Child> launch(std::vector<std::string> argv) const {
    return std::make_unique<Child>(argv, orvane_env(), dir / "orvane.out");
  }
  // Runs the executable to its end; its exit status (-1 when it had to be killed).
  int run(std::vector<std::string> argv, std::chrono::milliseconds limit = 60s) const {
    auto child = launch(std::move(argv));
    auto status = child->wait(limit);
    EXPECT_TRUE(status.has_value()) << "orvane did not end within " << limit.count() << " ms";
    return status.value_or(-1);
  }
  int run_scenario(const Json& scenario, std::chrono::milliseconds limit = 60s) {
    return run(orvane_args(write_scenario(scenario)), limit);
  }

  // The transcript's lines; lines that do not parse fail the test.
  std::vector<Json> transcript() const {
    std::vector<Json> lines;
    const auto text = read_text(transcript_path());
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      auto line = ov::core::json::parse(std::string_view(text).substr(at, end - at));
      EXPECT_TRUE(line.has_value()) << "not JSON: " << text.substr(at, end - at);
      if (line) lines.push_back(std::move(*line));
    }
    return lines;
  }
  static std::vector<Json> of_kind(const std::vector<Json>& lines, std::string_view kind) {
    std::vector<Json> out;
    for (const auto& line : lines) {
      if (line.value("kind", "") == kind) out.push_back(line);
    }
    return out;
  }
  static size_t events_named(const std::vector<Json>& lines, std::string_view name) {
    size_t n = 0;
    for (const auto& line : of_kind(lines, "event")) n += line.value("event", "") == name ? 1 : 0;
    return n;
  }
  // The start-up records of the log, in order: what follows "Orvane
  // <version> started " on each such line; lines that do not parse fail the
  // test.
  static std::vector<Json> startup_records(std::string_view log) {
    std::vector<Json> records;
    constexpr std::string_view kStarted = " started {";
    for (size_t at = log.find(kStarted); at != std::string_view::npos; at = log.find(kStarted, at + 1)) {
      const size_t from = at + kStarted.size() - 1;
      const auto line = log.substr(from, log.find('\n', from) - from);
      auto record = ov::core::json::parse(line);
      EXPECT_TRUE(record.has_value()) << "not JSON: " << line;
      if (record) records.push_back(std::move(*record));
    }
    return records;
  }
  // The sign-in codes the dev service printed for `address`.
  size_t sign_in_codes_for(std::string_view address) const {
    return count(read_text(dir / "dev-service.out"), "OTP for " + std::string(address) + ": ");
  }
  // Where the simulated system's keychain of the run's home keeps its items.
  std::filesystem::path keychain_file() const { return home / "Library" / "Keychains" / "login-keychain.json"; }
  static size_t count(std::string_view text, std::string_view fragment) {
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
  }

  // A spoken WAV fixture (espeak-ng, then sox to `rate`) in the run folder;
  // false when the tools are missing.
  bool make_speech(const std::string& text, const std::string& name, int rate = 48000) const {
    const auto raw = dir / (name + ".raw.wav");
    Child speak({"/usr/bin/espeak-ng", "-v", "en-us", "-w", raw.string(), text}, {}, dir / "fixtures.out");
    if (speak.wait(30s) != 0) return false;
    Child convert({"/usr/bin/sox", raw.string(), "-r", std::to_string(rate), (dir / name).string()}, {},
                  dir / "fixtures.out");
    return convert.wait(30s) == 0;
  }

  // Runs `executable` to the end of its start-up with a display named where
  // no X server listens, so that it loads the windows' module, whose backend
  // then gives up; its output. In a home of its own, which the test's runs
  // never see.
  std::string run_without_display_server(const std::filesystem::path& executable) const {
    int number = 4000;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    const auto own = dir / "no-display";
    std::error_code ec;
    std::filesystem::remove_all(own, ec);
    std::filesystem::create_directories(own / "home");
    std::filesystem::create_directories(own / "runtime");
    ::chmod((own / "runtime").c_str(), 0700);
    auto env = orvane_env();
    env["HOME"] = (own / "home").string();
    env["XDG_RUNTIME_DIR"] = (own / "runtime").string();
    env["DISPLAY"] = ":" + std::to_string(number);
    // Its update check meets no release service: the run never waits on one.
    env["ORVANE_UPDATE_FEED_URL"] = "https://127.0.0.1:1/releases/orvane-latest.json";
    const auto out = dir / "no-display.out";
    std::filesystem::remove(out, ec);
    Child child({executable.string(), "--quit-after-start"}, env, out);
    EXPECT_EQ(child.wait(60s), 0) << read_text(out);
    return read_text(out);
  }
  // What such a run said of its windows.
  static std::string windows_failure(const std::string& output) {
    constexpr std::string_view kFrom = "Could not open windows (";
    constexpr std::string_view kTo = "); running without them";
    const size_t from = output.find(kFrom);
    const size_t to = from == std::string::npos ? from : output.find(kTo, from);
    if (to == std::string::npos) return "";
    return output.substr(from + kFrom.size(), to - from - kFrom.size());
  }

  std::filesystem::path dir, home, runtime;
  // Runs open real windows (on the display the environment names).
  bool windows = false;
  std::unique_ptr<Child> service;
  std::string port;
  // The release service's base URL, once the dev service runs.
  std::string releases;
};

}  // namespace orvane::process_testing
