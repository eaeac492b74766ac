// Start-up as the user meets it: the hidden main window, the tray and its
// menu, the start-up record, the first show, launch at login, the load watch
// and the clean-up of the previous version.

#include "app/entry/startup.h"

#include <fstream>

#include "app/install/cleanup.h"
#include "app/indicator/indicator.h"
#include "app/ui/main_window.h"
#include "app/ui/tray.h"
#include "app/ui/window.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

// The prefix of the start-up record line. The JSON record follows it on the same line.
const std::string kStarted = "Orvane " + std::string(kAppVersion) + " started ";

class Startup : public AppFixture {
 protected:
  // Starts and waits for the start-up record and for the main thread to
  // have run what start-up posted.
  void start_up() {
    start();
    wait_for_startup_record();
    // Start-up is settled once launch at login has logged its outcome or its error E-SYS-03.
    ASSERT_TRUE(eventually([&] { return log_count("Launch at login") >= 1 || log_count("E-SYS-03") >= 1; }));
    on_main([] {});
  }
  // The last start-up record.
  Json record() {
    const std::string text = log_text();
    // rfind picks the last record, since a test can run start-up more than once. An empty Json
    // means no record was found.
    const size_t at = text.rfind(kStarted);
    if (at == std::string::npos) return Json();
    const size_t begin = at + kStarted.size();
    // The JSON runs to the end of its line. If there is no newline, find returns npos, so substr
    // takes the rest of the text.
    return Json::parse(text.substr(begin, text.find('\n', begin) - begin));
  }
  bool main_visible() {
    // With no main window, this reports not visible.
    auto w = backend->window("main");
    return w && w->visible;
  }
  ov::os::sim::SimLoginItems& login_items() { return desktop->login_items(); }
};

TEST_F(Startup, ANormalStartLivesInTheTrayWithAHiddenWindow) {
  start_up();
  const Json r = record();
  // The compact form fixes the key order. The values reflect the simulated platform and the
  // default settings.
  EXPECT_EQ(ov::core::json::compact(r),
            R"({"channel":"stable","os":"macos","osVersion":"15.5","arch":"arm64","launch":"manual","signedIn":false,)"
            R"("autoUpdates":true,"hotkeyMode":"toggle","signInStorage":"keyring","tray":"available",)"
            R"("permissions":{"microphone":"not-determined","accessibility":"granted","inputMonitoring":"granted"}})");
  EXPECT_EQ(log_count(kStarted), 1u);

  ASSERT_TRUE(backend->window_exists("main"));
  EXPECT_FALSE(main_visible());
  // Creating the window hidden does not count as showing it.
  EXPECT_FALSE(app()->main_window_shown_once);
  auto tray = backend->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->options.icon_is_template);
  EXPECT_EQ(tray->options.tooltip, "Orvane");
  EXPECT_EQ(tray->options.icon, tray_icon_image(false));
  std::vector<std::string> texts;
  for (const auto& entry : tray->options.menu) texts.push_back(entry.text);
  // Nine entries, the empty-text ones included, in this order.
  EXPECT_EQ(texts, (std::vector<std::string>{"Show window", "", "Language", "Tone", "Microphone", "", "Settings", "",
                                             "Quit"}));
  EXPECT_TRUE(app()->tray_ready);
  EXPECT_FALSE(app()->tray_unavailable);
  EXPECT_TRUE(app()->tray_menu.filled());

  // Launch at login follows the default setting, after the record.
  EXPECT_EQ(login_items().calls(), std::vector<std::string>{"register"});
  const std::string log = log_text();
  // The record's position comes before the launch-at-login line in the log.
  EXPECT_LT(log.find(kStarted), log.find("Launch at login: on\n"));
}

TEST_F(Startup, WithoutTheLanguageFollowerOrTheCorrectionObserverStartUpGoesOn) {
  // Threads named here fail to spawn. Start-up goes on with a warning for each one, still logs its
  // record, and logs no E-START-07.
  failing_threads = {"ov-keyboard-layout", "ov-correction"};
  start_up();
  // The warning carries the reason the spawn failed.
  EXPECT_EQ(log_count("[WARN] [keyboard] Keyboard language tracking unavailable this session (Resource temporarily "
                      "unavailable) [E-START-03]\n"),
            1u)
      << log_text();
  EXPECT_EQ(log_count("[WARN] [dictionary] Dictionary suggestions unavailable this session [E-START-04]\n"), 1u);
  EXPECT_EQ(log_count(kStarted), 1u);
  EXPECT_EQ(log_count("[E-START-07]"), 0u);
  handle()->exit(0);
  EXPECT_EQ(finish(), 0) << "the exit does not wait for an observer that never ran";
}

// Each failing step ends the run with exit code 1, logs "Setup failed: " plus the step, and logs
// no start-up record.
TEST_F(Startup, AThreadStartUpCannotDoWithoutEndsItWithAClearError) {
  for (const auto& [thread, error] : std::vector<std::pair<std::string, std::string>>{
           {"ov-microphones", "spawn the microphone watcher"},
           {"", "spawn the clean-up of the previous version"},
       }) {
    failing_threads = {thread};
    // Each run gets fresh options and a fresh headless backend, so the two cases do not share
    // state.
    auto o = options({"orvane"}, std::make_shared<ov::webview::HeadlessBackend>());
    EXPECT_EQ(run_with(std::move(o)), 1) << error;
    EXPECT_EQ(log_count("Setup failed: " + error + "\n"), 1u) << log_text();
    EXPECT_EQ(log_count(kStarted), 0u);
  }
}

TEST_F(Startup, WithoutATrayTheWindowShowsAndTheRecordSaysSo) {
  // With no tray the window must be shown. The failing show makes that attempt, and its reason,
  // visible in the log.
  backend->set_failure("create_tray", "no status bar");
  // A failing show reveals the reason the window was asked for.
  backend->set_failure("show", "refused");
  start_up();
  // The show happens on its own schedule, so the test waits for its error.
  ASSERT_TRUE(eventually([&] { return log_count("E-WIN-02") == 1; }));
  EXPECT_EQ(log_count("Tray icon could not be created [E-WIN-18]"), 1u);
  EXPECT_EQ(log_count("Main window could not be shown (init-tray-unavailable) [E-WIN-02]"), 1u);
  EXPECT_EQ(record()["tray"], "unavailable");
  EXPECT_TRUE(app()->tray_unavailable);
  EXPECT_FALSE(app()->tray_menu.filled());
  // With the tray unavailable, a refresh sends no menu to the backend.
  refresh_tray(*app());
  on_main([] {});
  EXPECT_EQ(backend->count("set_tray_menu"), 0u) << "no tray, nothing to refresh";
}

class ForceShow : public Startup, public ::testing::WithParamInterface<std::pair<std::string, bool>> {};

// The variable forces the show only when it is exactly "1". "true", a leading space and a leading
// zero are all ignored.
TEST_P(ForceShow, OnlyExactlyOneForcesTheWindow) {
  const auto& [value, forces] = GetParam();
  environment["ORVANE_FORCE_SHOW"] = value;
  // A refused show leaves a log line that reveals whether a forced show was attempted.
  backend->set_failure("show", "refused");
  start_up();
  on_main([] {});
  EXPECT_EQ(log_count("Main window could not be shown (init-force-show) [E-WIN-02]"), forces ? 1u : 0u) << value;
  // When forced, the shown-once flag is set even though the show itself was refused.
  EXPECT_EQ(app()->main_window_shown_once.load(), forces);
}

INSTANTIATE_TEST_SUITE_P(Values, ForceShow,
                         ::testing::Values(std::pair<std::string, bool>{"1", true},
                                           std::pair<std::string, bool>{"true", false},
                                           std::pair<std::string, bool>{" 1", false},
                                           std::pair<std::string, bool>{"01", false}));

TEST_F(Startup, ForcingWinsOverAMissingTray) {
  environment["ORVANE_FORCE_SHOW"] = "1";
  backend->set_failure("create_tray", "no status bar");
  backend->set_failure("show", "refused");
  start_up();
  ASSERT_TRUE(eventually([&] { return log_count("E-WIN-02") == 1; }));
  // With both reasons present, only one show attempt is made, and it is logged as the forced one.
  EXPECT_EQ(log_count("(init-force-show) [E-WIN-02]"), 1u);
}

TEST_F(Startup, ASlowSignInRestoreIsWaitedForTwoAndAHalfSecondsOnly) {
  start_up();
  EXPECT_EQ(log_count("E-ACC-01"), 0u) << "a quick restore is not reported";
  // These are the waiters already parked on the clock, so the task's wait is the one that raises
  // the count to parked + 1.
  const size_t parked = clock->blocked_waiters();
  // A restore that has not finished: the task waits for it on the clock.
  auto pending =
      std::make_shared<ov::core::runtime::Completion<ov::core::runtime::TaskResult<ov::core::runtime::Unit>>>();
  ov::core::runtime::Task<ov::core::runtime::Unit> restore(pending, nullptr);
  // Runs the start-up task a second time, directly, with the pending restore. This is why two
  // records are expected below.
  std::thread task([a = app(), restore] { startup_task(a, restore); });
  ASSERT_TRUE(clock->wait_for_blocked_waiters(parked + 1));
  // At 2499 ms nothing is reported. One more millisecond reaches 2500 ms, and the task gives up
  // waiting and logs E-ACC-01.
  clock->advance(std::chrono::milliseconds(2499));
  EXPECT_EQ(log_count("E-ACC-01"), 0u);
  clock->advance(std::chrono::milliseconds(1));
  task.join();
  EXPECT_EQ(log_count("Sign-in restore took longer than 2500 ms; continuing startup [E-ACC-01]"), 1u);
  EXPECT_EQ(log_count(kStarted), 2u);
  // The restore had not finished, so the record reports the user as signed out.
  EXPECT_EQ(record()["signedIn"], false);
  // A restore that finishes after the timeout adds no further report.
  pending->set(ov::core::runtime::Unit{});
  EXPECT_EQ(log_count("E-ACC-01"), 1u);
}

TEST_F(Startup, APageThatNeverBecomesReadyIsReportedOnce) {
  // No page load completes, so the main window's load watch must fire.
  backend->set_auto_page_load(false);
  start_up();
  // The indicator's page does not load either and has its own report; only
  // the main window's counts here.
  constexpr std::string_view kMainReport = "Main window did not finish loading within 10 s [E-WIN-24]";
  // 9999 ms plus 1 ms makes exactly 10 s, the point where the single report appears.
  clock->advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(log_count(kMainReport), 0u);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(log_count(kMainReport), 1u);
  // 30 s more adds no second report.
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(log_count(kMainReport), 1u);
}

TEST_F(Startup, APageReadyInTimeIsNotReported) {
  start_up();
  // renderer_ready arrives before the 10 s have passed, so the watch stays silent.
  ASSERT_TRUE(call(*backend, "main", "renderer_ready"));
  clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(log_count("E-WIN-24"), 0u);
}

TEST_F(Startup, AFlatpakBuildWithTheSettingOffLeavesLoginItemsAlone) {
  // With this environment variable set and the setting off, start-up should not touch login items.
  environment["FLATPAK_ID"] = "com.orvane.app";
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "config.json") << R"({"version": 5, "user": {"launchAtStartup": false}})";
  start();
  // start_up() cannot be used here. It waits for a "Launch at login" line or E-SYS-03, and neither
  // is logged in this case.
  ASSERT_TRUE(eventually([&] { return log_count(kStarted) == 1; }));
  on_main([] {});
  // The record is logged before launch at login would run; let the task end.
  app()->runtime->wait_idle();
  EXPECT_TRUE(login_items().calls().empty());
  EXPECT_EQ(log_count("Launch at login"), 0u);
  // The record also shows automatic updates as off in this environment.
  EXPECT_EQ(record()["autoUpdates"], false);
}

TEST_F(Startup, TheSettingOffUnregistersAnEnabledLoginItem) {
  // The item starts out enabled, so the setting off has to undo it.
  login_items().set_main_app_status(ov::os::kLoginItemEnabled);
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "config.json") << R"({"version": 5, "user": {"launchAtStartup": false}})";
  start_up();
  EXPECT_EQ(login_items().calls(), std::vector<std::string>{"unregister"});
  EXPECT_EQ(log_count("Launch at login: off"), 1u);
}

TEST_F(Startup, ThePreviousVersionsLeftoversGoOnceAndLocalStorageStays) {
  const auto dir = data_dir();
  // The code cache directory, the local-state file and the launch agent are the leftovers. The
  // local-storage database must survive.
  std::filesystem::create_directories(dir / "Code Cache" / "js");
  std::ofstream(dir / "Code Cache" / "js" / "index") << "x";
  std::ofstream(dir / "Local State") << "{}";
  std::filesystem::create_directories(dir / "Local Storage" / "leveldb");
  std::ofstream(dir / "Local Storage" / "leveldb" / "CURRENT") << "MANIFEST-000001\n";
  std::filesystem::create_directories(home / "Library" / "LaunchAgents");
  std::ofstream(home / "Library" / "LaunchAgents" / "Orvane.plist") << "<plist/>";

  start_up();
  ASSERT_TRUE(eventually([&] { return log_count("Cleaned up") == 1; }));
  // The directory counts as one of the 3 entries. The list keeps this order, with full paths.
  EXPECT_EQ(
      log_count("Cleaned up 3 files from a previous version: " + (dir / "Code Cache").string() + ", " +
                (dir / "Local State").string() + ", " + (home / "Library" / "LaunchAgents" / "Orvane.plist").string()),
      1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "Local Storage" / "leveldb" / "CURRENT"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Code Cache"));

  // The next start finds nothing to do and says nothing.
  clean_previous_version_files(dir, home / "Library" / "Caches", home / "Library" / "LaunchAgents");
  EXPECT_EQ(log_count("Cleaned up"), 1u);
  EXPECT_EQ(log_count("E-START-06"), 0u);
}

TEST_F(Startup, TheWindowIsSizedFromTheWorkAreaAndCentredOnlyWhenLost) {
  // Desk is the primary display, with a work area 1055 points high starting at y = 25. Side sits
  // to its right, spanning x = 1920 to 3200 and y = 0 to 1024.
  backend->set_monitors({ov::webview::Monitor{.name = "Desk",
                                              .size = {1920, 1080},
                                              .work_position = {0, 25},
                                              .work_size = {1920, 1055},
                                              .scale_factor = 1.0},
                         ov::webview::Monitor{.name = "Side",
                                              .position = {1920, 0},
                                              .size = {1280, 1024},
                                              .work_position = {1920, 0},
                                              .work_size = {1280, 1024},
                                              .scale_factor = 1.0}});
  start_up();
  auto created = backend->calls();
  auto it = std::find_if(created.begin(), created.end(), [](const auto& c) { return c.op == "create_window"; });
  ASSERT_NE(it, created.end());
  // The work-area height less 24 is 1031 points. That is above the cap, so the window is 846 high.
  EXPECT_EQ(it->detail["height"], 846.0) << "1055 points less 24, capped";
  EXPECT_EQ(it->detail["width"], 960.0);

  auto a = app();
  auto show = [&] {
    // A new set_focus call is the sign that the show has run through.
    const size_t before = backend->count("set_focus");
    show_main_window(*a, "tray-menu");
    ASSERT_TRUE(eventually([&] { return backend->count("set_focus") == before + 1; }));
  };
  // Partly on the side screen: left where it is.
  backend->move_window("main", {3000, 500});
  backend->minimize_window("main");
  show();
  EXPECT_EQ(backend->window("main")->position, (ov::webview::PhysicalPosition{3000, 500}));
  EXPECT_FALSE(backend->window("main")->minimized);
  EXPECT_EQ(backend->count("maximize"), 1u);
  // On a display that is gone: brought back to the middle of the primary one.
  backend->move_window("main", {3200, 0});
  show();
  EXPECT_EQ(backend->count("center"), 1u);
  EXPECT_NE(backend->window("main")->position, (ov::webview::PhysicalPosition{3200, 0}));
  EXPECT_EQ(backend->count("maximize"), 1u) << "only the first show maximises";
}

TEST_F(Startup, TheMainPageStaysWithinTheApplicationsOwnContent) {
  start_up();
  struct Case {
    std::string url;
    bool loads;
    std::optional<std::string> opened;
  };
  // Each case gives whether the page loads and which URL, if any, opens in the browser. Only the
  // app's own scheme at its own host and port loads.
  const std::vector<Case> cases = {
      {"orvane://localhost/index.html#/settings", true, std::nullopt},
      // The web-scheme twin is not served here: at that address answers
      // whatever local process listens on the port.
      {"http://orvane.localhost/index.html", false, std::nullopt},
      {"http://orvane.localhost:8080/index.html", false, std::nullopt},
      {"orvane://localhost:80/index.html", false, std::nullopt},
      {"https://www.orvane.app/pricing?a=b c", false, "https://www.orvane.app/pricing?a=b%20c"},
      {"https://orvane.app.evil.example/", false, std::nullopt},
      {"http://orvane.app/", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto before = backend->opened_urls().size();
    ASSERT_TRUE(backend->navigate("main", c.url));
    EXPECT_EQ(backend->window("main")->url == c.url, c.loads) << c.url;
    const auto opened = backend->opened_urls();
    if (c.opened) {
      ASSERT_EQ(opened.size(), before + 1) << c.url;
      EXPECT_EQ(opened.back(), *c.opened);
    } else {
      EXPECT_EQ(opened.size(), before) << c.url;
    }
  }
  // The five blocked cases are the web-scheme twin, both explicit ports, the lookalike host and
  // plain http.
  EXPECT_EQ(log_count("Blocked a link to a site that is not allowed [E-CMD-05]"), 5u);
  backend->set_failure("open_url", "no browser");
  // When the browser cannot be opened, navigate still succeeds but logs E-CMD-06. The window keeps
  // the last page that loaded, the settings page from the first case.
  ASSERT_TRUE(backend->navigate("main", "https://orvane.app/help"));
  EXPECT_EQ(log_count("Could not open a link in the browser [E-CMD-06]"), 1u);
  EXPECT_EQ(backend->window("main")->url, "orvane://localhost/index.html#/settings");
}

TEST_F(Startup, EveryWindowLoadsOnlyTheApplicationsPagesAsItsBackendServesThem) {
  // The backend is replaced before start_up(), so the application runs on one that serves pages on
  // both its own scheme and a web host.
  backend = std::make_shared<ov::webview::HeadlessBackend>(
      ov::webview::HeadlessBackend::Options{.page_origins = ov::webview::PageOrigins::OwnSchemeAndWebHost});
  start_up();
  ASSERT_TRUE(eventually([&] { return app()->indicator_handle.filled(); }));
  ASSERT_TRUE(app()->indicator_handle.get()->post_window_creation());
  ASSERT_TRUE(eventually([&] { return backend->window_exists("indicator"); }));
  // Where the backend serves the web-scheme twin itself, its own port is the
  // application's; another port is not. The indicator, which has no links to
  // follow, is held to the same pages.
  struct Case {
    std::string label;
    std::string url;
    bool loads;
  };
  // The main window accepts the web host only on its default port. The indicator accepts only its
  // own page, and refuses the port 8080 twin, another site and a loopback address.
  for (const auto& c : std::vector<Case>{
           {"main", "http://orvane.localhost/index.html", true},
           {"main", "http://orvane.localhost:8080/index.html", false},
           {"indicator", "http://orvane.localhost:8080/index.html", false},
           {"indicator", "https://example.com/", false},
           {"indicator", "http://127.0.0.1/", false},
           {"indicator", "orvane://localhost/recording-indicator-canvas.html#again", true},
       }) {
    ASSERT_TRUE(backend->window(c.label)) << c.label;
    ASSERT_TRUE(backend->navigate(c.label, c.url));
    EXPECT_EQ(backend->window(c.label)->url == c.url, c.loads) << c.label << " " << c.url;
  }
  // Refused indicator navigations are not sent to the browser either.
  EXPECT_TRUE(backend->opened_urls().empty());
  // The three refused indicator cases each logged one line.
  EXPECT_EQ(log_count("Refused a navigation of window indicator to a page that is not the application's"), 3u);
}

}  // namespace
}  // namespace orvane::testing
