#pragma once
// A whole application in one test: App on the headless backend, the
// simulated desktop, the dev service on a free port, a manual clock and a
// fresh home folder. The event loop runs on a thread of the test, as the
// process's main thread would; every wait on it is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/entry/lib.h"
#include "app/entry/logging.h"
#include "app/ui/main_window.h"
#include "app/account/secret_store.h"
#include "app/entry/startup.h"
#include "ov-backend/auth.h"
#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/runtime/clock.h"
#include "ov-core/runtime/thread.h"
#include "ov-core/testing/eventually.h"
#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"
#include "ov-webview/headless.h"
#include "tools/dev-service/testing/dev_service_fixture.h"

namespace orvane::testing {

using namespace std::chrono_literals;

inline constexpr auto kLimit = 10s;

using ov::core::testing::eventually;

// One page command through the bridge of window `label`, and its answer.
inline ov::webview::CommandAnswer call(ov::webview::HeadlessBackend& backend, const std::string& label,
                                       const std::string& name, Json args = Json::object()) {
  auto done = backend.invoke(label, name, std::move(args));
  EXPECT_TRUE(eventually([&] { return done->ready(); })) << name << " was not answered";
  auto answer = done->try_get();
  return answer ? *answer : ov::webview::CommandAnswer(std::unexpected(std::string("no answer")));
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home = pattern;
    clock->set_wall_time(std::chrono::system_clock::now());
    // The logger owns its descriptor: background work of the application
    // that outlives the test may still write through it, and must never
    // reach a descriptor number the next test reuses.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger = std::shared_ptr<logging::AppLogger>(new logging::AppLogger(null_fd), [null_fd](logging::AppLogger* l) {
      delete l;
      ::close(null_fd);
    });
    ov::core::log::set_sink_for_testing(logger);
    ov::core::log::set_max_level(ov::core::log::Level::Debug);
  }

  void TearDown() override {
    if (loop.joinable()) {
      if (!finished) {
        if (auto handle = this->handle()) handle->exit(0);
      }
      if (eventually([&] { return finished.load(); })) {
        loop.join();
      } else {
        ADD_FAILURE() << "the event loop did not end";
        loop.detach();
      }
    }
    // The application's background work (an update check, the keyboard
    // language) ends before the next test's logger comes, so its lines stay
    // in this test; one parked on this test's clock is left, bounded.
    if (auto a = app()) {
      auto idle = std::make_shared<std::atomic<bool>>(false);
      std::thread([runtime = a->runtime, idle] {
        runtime->wait_idle();
        *idle = true;
      }).detach();
      (void)eventually([&] { return idle->load(); });
    }
    ov::core::log::set_sink_for_testing(nullptr);
    logger.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  std::filesystem::path data_dir() const { return app_data_dir(home); }
  std::filesystem::path instance_dir() const { return home / "run"; }

  RunOptions options(std::vector<std::string> args, std::shared_ptr<ov::webview::HeadlessBackend> for_backend) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = home.string();
    o.backend = for_backend;
    o.clock = clock;
    o.home = home;
    o.instance_dir = instance_dir();
    o.system.platform = ov::platform::macos::make_platform(desktop->services(), clock);
    o.system.login_items = desktop->services().login_items;
    o.system.event_taps = desktop->services().event_taps;
    if (with_hotkeys) {
      o.system.keyboard = desktop->services().keyboard;
      o.system.accessibility = desktop->services().accessibility;
      o.system.hot_keys = desktop->services().hot_keys;
    }
    // The application sees only the variables a test sets.
    o.system.getenv = [shared = environment_](const char* name) -> const char* {
      std::lock_guard lock(shared->mutex);
      auto it = shared->values.find(name);
      if (it == shared->values.end()) return nullptr;
      return shared->handed_out.insert(it->second).first->c_str();
    };
    o.system.secrets = std::make_shared<orvane::KeychainSecretStore>(desktop->services().keychain);
    o.system.audio_host = desktop->services().audio_host;
    o.system.backend_config =
        ov::backend::BackendConfig{service.base_url(), service.base_url(), service.service().anon_key(), true};
    // Start-up checks for updates: on a release service of its own, with nothing published.
    o.system.update_config = update::UpdateConfig{releases.service().base_url(), releases.service().ca_file(),
                                                  releases.service().public_key()};
    o.system.self_updater = self_updater_override;
    o.logger = logger;
    o.system.start_thread = [this](std::string name,
                                   std::function<void()> body) -> std::expected<std::thread, std::string> {
      if (std::find(failing_threads.begin(), failing_threads.end(), name) != failing_threads.end()) {
        return std::unexpected(std::string("Resource temporarily unavailable"));
      }
      return ov::core::runtime::try_spawn_thread(std::move(name), std::move(body));
    };
    o.system.exit_process = [this](int code) {
      forced_exit_code = code;
      forced_exit = true;
    };
    o.recording_controller = recording_controller_override;
    return o;
  }

  // Starts the application and waits until setup has registered App.
  void start(std::vector<std::string> args = {"orvane"}) {
    auto o = options(std::move(args), backend);
    o.on_built = [this](const std::shared_ptr<ov::webview::Application>& built) {
      std::lock_guard lock(handle_mutex);
      handle_ = built;
    };
    loop = std::thread([this, o = std::move(o)]() mutable {
      exit_code = run_with(std::move(o));
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return app() != nullptr || finished.load(); })) << "setup did not finish";
    ASSERT_NE(app(), nullptr);
  }

  // Waits until the start-up task has logged its record: from then on it
  // waits on nothing that a test's clock would have to move.
  void wait_for_startup_record() {
    ASSERT_TRUE(eventually([&] { return log_count("Orvane " + std::string(kAppVersion) + " started {") >= 1; }))
        << "no start-up record";
  }

  // A session for user@example.com, as a completed sign-in leaves it.
  void sign_in() {
    auto session =
        ov::backend::parse_token_response(service.service().sign_in("user@example.com").answer, clock->wall_now());
    ASSERT_TRUE(session);
    ov::backend::set_session(*app()->backend->auth, *session);
  }

  // Builds the main window and reports its page ready, so events reach it at once.
  void ready_main_page() {
    on_main([&] { ASSERT_TRUE(build_main_window(*app())); });
    auto ready = backend->invoke("main", "renderer_ready");
    ASSERT_TRUE(eventually([&] { return ready->ready(); }));
  }

  // Waits for the loop to end; its exit status.
  int finish() {
    EXPECT_TRUE(eventually([&] { return finished.load(); })) << "the event loop did not end";
    if (finished && loop.joinable()) loop.join();
    return exit_code;
  }

  std::shared_ptr<ov::webview::Application> handle() {
    std::lock_guard lock(handle_mutex);
    return handle_;
  }
  std::shared_ptr<App> app() {
    auto h = handle();
    return h ? app_state(*h) : nullptr;
  }

  // Runs `job` on the loop thread and waits for it.
  void on_main(std::function<void()> job) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    ASSERT_TRUE(handle()->post([job = std::move(job), done] {
      job();
      done->set_value();
    }));
    ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  }

  std::string log_text() const {
    auto text = ov::core::read_file(data_dir() / "diagnostics.log");
    return text ? *text : std::string();
  }
  size_t log_count(std::string_view fragment) const {
    const std::string text = log_text();
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
  }

  std::filesystem::path home;
  // Whether the application gets the simulated keyboard for its hotkey
  // service; set before start(). Without it there is no hotkey service, and
  // no service thread waits on the clock.
  bool with_hotkeys = false;
  // Names of the threads that setup cannot start, as when the system has no
  // room for another thread; set before start().
  std::vector<std::string> failing_threads;
  // Takes the place of the application's own recording service when set before start().
  std::shared_ptr<RecordingController> recording_controller_override;
  // Takes the place of the application's own self-updater when set before start().
  std::shared_ptr<update::SelfUpdater> self_updater_override;
  // The process environment as the application sees it. Shared with the
  // application, whose background work (an update check) may still read it
  // after the test has ended.
  struct Environment {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    // Every value handed out, kept as long as the environment: as with the
    // process's own, a pointer read before a test changes a variable stays
    // valid (a start-up task may still be reading one as the test moves on).
    std::set<std::string> handed_out;
  };
  std::shared_ptr<Environment> environment_ = std::make_shared<Environment>();
  std::mutex& environment_mutex = environment_->mutex;
  std::map<std::string, std::string>& environment = environment_->values;
  // Events the main page received, less the start-up keyboard-language
  // announcement, which arrives on its own schedule.
  std::vector<ov::webview::HeadlessBackend::Event> page_events() const {
    auto all = backend->events("main");
    std::erase_if(all, [](const auto& e) { return e.name == "keyboard-language-changed"; });
    return all;
  }
  // How many of those events are named `name`.
  size_t events_named(std::string_view name) const {
    size_t n = 0;
    for (const auto& e : page_events()) n += e.name == name ? 1 : 0;
    return n;
  }
  // Whether a message box with this title was shown.
  bool box_titled(std::string_view title) const {
    for (const auto& box : backend->message_boxes()) {
      if (box.title == title) return true;
    }
    return false;
  }

  std::shared_ptr<ov::core::runtime::ManualClock> clock = std::make_shared<ov::core::runtime::ManualClock>();
  std::shared_ptr<ov::os::sim::SimDesktop> desktop = ov::os::sim::SimDesktop::create({.clock = clock});
  ov::dev_service::testing::DevServiceHarness service;
  ov::dev_service::testing::ReleaseServiceHarness releases;
  std::shared_ptr<ov::webview::HeadlessBackend> backend = std::make_shared<ov::webview::HeadlessBackend>();
  std::shared_ptr<logging::AppLogger> logger;

  std::thread loop;
  std::atomic<bool> finished{false};
  int exit_code = -1;
  std::atomic<bool> forced_exit{false};
  std::atomic<int> forced_exit_code{-1};
  std::mutex handle_mutex;
  std::shared_ptr<ov::webview::Application> handle_;
};

}  // namespace orvane::testing
