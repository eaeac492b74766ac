// The application as a whole: start-up, quit, exit requests, the watchdog,
// second launches, held events and the crash marker.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/entry/events.h"
#include "app/ui/main_window.h"
#include "app/ui/window.h"
#include "ov-core/files.h"
#include "ov-core/testing/log_capture.h"
#include "ov-core/testing/not_the_file.h"
#include "ov-webview/testing/instance_peer.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using Event = ov::webview::HeadlessBackend::Event;

// Collects the event names in delivery order, so a whole sequence of page events can be compared
// against one expected list.
std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Counts toggle presses a second launch hands to the hotkey service.
class CountingHotkeyService final : public HotkeyService {
 public:
  // Only toggle presses are observed; the count is atomic because the test polls it through
  // eventually while a handed-over launch may change it on another thread.
  void toggle_press() override { ++presses; }
  // Shutting down and the transient cancel hotkey are no-ops here, so installing this service
  // changes nothing else the application does.
  void shut_down() override {}
  void set_transient_cancel_hotkey(bool) override {}
  std::atomic<int> presses{0};
};

using AppStart = AppFixture;

// A fresh start creates the data folder as owner-only, writes a marker holding this process's pid,
// and reports no earlier crash. Two racing tray quits then yield exactly one quit, a clean end and
// no watchdog exit.
TEST_F(AppStart, WritesTheMarkerAndTheLogAndQuitsOnceFromTheTray) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto marker = ov::core::read_file(data_dir() / "running.json");
  ASSERT_TRUE(marker);
  auto parsed = ov::core::json::parse(*marker);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [key, _] : parsed->items()) keys.push_back(key);
  // Compared as an ordered list, so the iteration order of the keys must match, not just the set
  // of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "started", "pid"}));
  // The application runs inside the test process, so the marker's pid is the test's own.
  EXPECT_EQ((*parsed)["pid"], ::getpid());
  EXPECT_EQ(log_count("E-START-08"), 0u);

  // The tray's "quit" item, chosen twice in quick succession.
  auto a = app();
  // Both threads call quit at the same moment; the log counts below show that only one of them
  // goes on to quit.
  std::thread first([a] { a->quit("tray"); });
  std::thread second([a] { a->quit("tray"); });
  first.join();
  second.join();
  // The test's shared reference to the application state is dropped before finish waits for the
  // run to end.
  a.reset();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(log_count("Quitting (tray)"), 1u);
  // Counting the bare prefix catches a second quit logged under any reason, not only a second tray
  // quit.
  EXPECT_EQ(log_count("Quitting ("), 1u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running.json"));
  // No forced exit: the quit completed inside the watchdog's limit.
  EXPECT_FALSE(forced_exit);
}

// An exit request from the loop itself is ignored unless a quit is under way. A reopen creates the
// main window and shows it maximised, and that show counts as the first of the process.
TEST_F(AppStart, TheLoopsOwnExitRequestIsRefusedWhileNotQuitting) {
  start();
  backend->request_loop_exit();
  bool still_running = false;
  // The job ran and its effect is checked on the next line, so the loop was still serving jobs
  // after the refused request.
  on_main([&] { still_running = true; });
  EXPECT_TRUE(still_running);
  EXPECT_FALSE(finished);
  EXPECT_FALSE(app()->quitting);

  // Reopening brings the main window forward, created on demand.
  backend->reopen();
  ASSERT_TRUE(eventually([&] {
    auto w = backend->window("main");
    return w && w->visible;
  }));
  EXPECT_TRUE(backend->window("main")->maximized);
  EXPECT_TRUE(app()->main_window_shown_once);

  // Once quitting, the same request passes: the loop ends with the clean-up.
  app()->quitting = true;
  backend->request_loop_exit();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(log_count("Quitting ("), 0u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running.json"));
}

// Ending the loop by an exit on the application handle, with no quit before it, is logged as a
// quit with the reason "system request", and the marker is still removed.
TEST_F(AppStart, TheEndOfTheLoopWithoutAQuitIsASystemRequest) {
  start();
  handle()->exit(0);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(log_count("Quitting (system request)"), 1u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running.json"));
}

// While the tray icon exists, closing the main window only hides it. Once a quit is under way, no
// window is shown and the close really destroys the window.
TEST_F(AppStart, TheCloseButtonHidesTheMainWindowWhileTheTrayIconExists) {
  start();
  auto a = app();
  show_main_window(*a, "tray-menu");
  ASSERT_TRUE(eventually([&] {
    auto w = backend->window("main");
    return w && w->visible;
  }));
  // Set directly, in place of a real tray icon becoming ready.
  a->tray_ready = true;
  backend->request_close("main");
  // An empty job on the main thread waits until the close request queued before it has been
  // handled.
  on_main([] {});
  ASSERT_TRUE(backend->window_exists("main"));
  EXPECT_FALSE(backend->window("main")->visible);

  // While quitting the window closes; the last window's exit request passes.
  a->quitting = true;
  show_main_window(*a, "tray-menu");
  on_main([] {});
  EXPECT_FALSE(backend->window("main")->visible) << "no window is shown while quitting";
  backend->request_close("main");
  a.reset();
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(backend->window_exists("main"));
}

// The page's command table rejects an unknown name with a "not found" text. quit_app answers null
// and ends the run with the reason "menu".
TEST_F(AppStart, ThePagesQuitCommandQuitsWithTheMenuReason) {
  start();
  // The main window and its command table are built on the main thread before any call reaches
  // them.
  on_main([&] { ASSERT_TRUE(build_main_window(*app())); });
  EXPECT_EQ(call(*backend, "main", "no_such_command"),
            ov::webview::CommandAnswer(std::unexpected(std::string("Command no_such_command not found"))));
  auto answer = call(*backend, "main", "quit_app");
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Json>(*answer), Json());
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(log_count("Quitting (menu)"), 1u);
}

// What ends the run: the tray's quit item, or a stop signal (SIGINT, SIGTERM),
// which takes the same way out.
struct QuitTrigger {
  // Suffix for the generated test name.
  std::string name;
  // The text expected inside "Quitting (...)" in the log.
  std::string reason;
  // Starts the quit on the application handle from the test thread.
  void (*trigger)(ov::webview::Application&);
};

class HangingExit : public AppFixture, public ::testing::WithParamInterface<QuitTrigger> {};

// With the main thread stuck in a job, a quit arms a two-second watchdog on the test clock. At
// exactly 2000 ms the watchdog forces exit code 0, logs E-SYS-04 and removes the marker. Once the
// job is released, the normal quit still completes and logs once.
TEST_P(HangingExit, IsForcedAfterTwoSeconds) {
  start();
  // The start-up record is in place before the main thread is blocked, so the marker exists for
  // the watchdog to remove.
  wait_for_startup_record();
  // The main thread hangs: the exit request waits behind this job.
  std::promise<void> release;
  // A shared future is copied into the job, so the job waits on its own copy while the promise
  // stays with the test; kLimit bounds the hang if the test fails before releasing it.
  auto released = release.get_future().share();
  std::atomic<bool> hanging{false};
  ASSERT_TRUE(handle()->post([&hanging, released] {
    hanging = true;
    released.wait_for(kLimit);
  }));
  // The job has begun, so the main thread is known to be blocked before the quit is triggered.
  ASSERT_TRUE(eventually([&] { return hanging.load(); }));

  // The watchdog is detected as one more waiter blocked on the test clock than before the trigger.
  const size_t waiting = clock->blocked_waiters();
  GetParam().trigger(*handle());
  EXPECT_TRUE(app()->quitting);
  ASSERT_TRUE(clock->wait_for_blocked_waiters(waiting + 1)) << "no watchdog";
  // 1 ms short of the limit, nothing has happened yet; the next 1 ms reaches exactly 2000 ms and
  // fires the watchdog.
  clock->advance(1999ms);
  EXPECT_FALSE(forced_exit);
  EXPECT_EQ(log_count("E-SYS-04"), 0u);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return forced_exit.load(); }));
  EXPECT_EQ(forced_exit_code, 0);
  EXPECT_EQ(log_count("Quit took longer than 2 s; forcing exit [E-SYS-04]"), 1u);
  // The marker is gone even though the exit was forced, so the next start would report no crash.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running.json"));

  // Releasing the job lets the quit that was queued behind it run; its log line appears once, with
  // the trigger's reason.
  release.set_value();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(log_count("Quitting (" + GetParam().reason + ")"), 1u);
  EXPECT_EQ(log_count("Quitting ("), 1u);
}

// The tray case calls quit on the application state. The stop-signal case is expected to log
// "system request". Each case's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Triggers, HangingExit,
                         ::testing::Values(QuitTrigger{"Tray", "tray",
                                                       [](ov::webview::Application& h) { app_state(h)->quit("tray"); }},
                                           QuitTrigger{"StopSignal", "system request", on_stop_signal}),
                         [](const ::testing::TestParamInfo<QuitTrigger>& info) { return info.param.name; });

// A second launch hands its arguments to the running instance and exits 0 without touching its own
// backend. An exact "--toggle" argument becomes a hotkey toggle press. Any other argument list
// shows the main window, and only the first show of the process maximises it.
TEST_F(AppStart, ASecondLaunchTogglesOrShowsTheWindow) {
  start();
  auto hotkeys = std::make_shared<CountingHotkeyService>();
  // The counting service takes the place of the real hotkey service before any launch is handed
  // over.
  ASSERT_TRUE(app()->hotkey_service.set(hotkeys));
  // A peer that says nothing holds no later launch.
  ov::webview::testing::InstancePeer silent(instance_dir() / "instance.sock");
  ASSERT_TRUE(silent.connected());

  // Each launch is a complete second run with its own headless backend. That backend must record
  // no calls, so the launch ended after the hand-over.
  auto launch = [&](std::vector<std::string> args) {
    auto second = std::make_shared<ov::webview::HeadlessBackend>();
    EXPECT_EQ(run_with(options(std::move(args), second)), 0);
    EXPECT_EQ(second->calls().size(), 0u) << "a second launch starts nothing of its own";
  };
  launch({"orvane", "--toggle"});
  ASSERT_TRUE(eventually([&] { return hotkeys->presses == 1; }));
  // "--verbose" before "--toggle" still counts as a toggle, so other flags do not hide it.
  launch({"orvane", "--verbose", "--toggle"});
  ASSERT_TRUE(eventually([&] { return hotkeys->presses == 2; }));
  on_main([] {});
  EXPECT_FALSE(backend->window("main") && backend->window("main")->visible);

  // No arguments, a case change, an attached value and a leading space each fail to match
  // "--toggle"; each of these four launches shows the window instead.
  for (auto args :
       {std::vector<std::string>{"orvane"}, std::vector<std::string>{"orvane", "--Toggle"},
        std::vector<std::string>{"orvane", "--toggle=1"}, std::vector<std::string>{"orvane", " --toggle"}}) {
    launch(args);
  }
  // Four shows in all, and the two toggle launches never showed the window.
  ASSERT_TRUE(eventually([&] { return backend->count("show") == 4; }));
  on_main([] {});
  EXPECT_TRUE(backend->window("main")->visible);
  EXPECT_EQ(hotkeys->presses, 2);
  EXPECT_EQ(backend->count("show"), 4u);
  EXPECT_EQ(backend->count("maximize"), 1u) << "only the first show of the process maximises";
}

// A 300 KiB argument exceeds the hand-over limit. That launch exits 1, starts nothing and logs
// why. The running instance keeps its marker, keeps running and has still logged just one start
// record.
TEST_F(AppStart, ALaunchTheRunningInstanceDidNotTakeEndsWithoutStarting) {
  start();
  wait_for_startup_record();
  const auto marker = ov::core::read_file(data_dir() / "running.json");
  ASSERT_TRUE(marker);
  // Arguments over the hand-over's limit.
  auto second = std::make_shared<ov::webview::HeadlessBackend>();
  EXPECT_EQ(run_with(options({"orvane", std::string(300 * 1024, 'a')}, second)), 1);
  EXPECT_TRUE(second->calls().empty()) << "a launch that was not taken starts nothing";
  EXPECT_EQ(log_count("error while building Orvane: Orvane is already running and did not take this launch (the "
                      "arguments are too long to hand over)"),
            1u);
  EXPECT_EQ(log_count("Orvane " + std::string(kAppVersion) + " started {"), 1u);
  EXPECT_EQ(ov::core::read_file(data_dir() / "running.json"), marker) << "the running one's marker stays";
  EXPECT_FALSE(finished);
}

TEST_F(AppStart, ALaunchByAnotherUserCannotReachTheRunningInstance) {
  // Switching to another user needs root, so the test is skipped for any other effective user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  start();
  const std::string socket = (instance_dir() / "instance.sock").string();
  ASSERT_TRUE(std::filesystem::exists(socket));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls after fork: the child of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    // Exit code 0 means the connect was refused with EACCES, 1 means the other user connected, and
    // 2 means it failed for another reason.
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::_exit(rc == 0 ? 1 : (errno == EACCES ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user reached the socket";
  // The refused attempt did not count as a launch: the main window stays hidden.
  on_main([] {});
  EXPECT_FALSE(backend->window("main") && backend->window("main")->visible);
}

using HeldEvents = AppFixture;

// Events emitted before the page exists are held, even after its load finishes, until the page
// calls renderer_ready. They then arrive in emit order, followed by the sign-in state. After that,
// events go straight through. A new load starts holding again, and a renderer_ready without a
// reload sends only the sign-in state.
TEST_F(HeldEvents, ArriveInOrderThenTheSignInStateAndAReloadHoldsAgain) {
  // The test drives the page-load steps itself, so nothing can be delivered before it says so.
  backend->set_auto_page_load(false);
  start();
  auto a = app();
  emit_main(*a, "recording-started");
  emit_main(*a, "language-changed", "de");
  emit_main(*a, "cancel-hotkey-available", Json(true));
  on_main([&] { ASSERT_TRUE(build_main_window(*a)); });
  backend->load_page("main", ov::webview::PageLoad::Started);
  backend->load_page("main", ov::webview::PageLoad::Finished);
  on_main([] {});
  EXPECT_TRUE(page_events().empty());

  ASSERT_TRUE(call(*backend, "main", "renderer_ready"));
  auto events = page_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"recording-started", "language-changed", "cancel-hotkey-available",
                                                     "auth-state-changed"}));
  EXPECT_EQ(events[1].payload, Json("de"));
  // The sign-in state when nobody is signed in.
  EXPECT_EQ(events[3].payload, (Json{{"authenticated", false}, {"user", nullptr}}));

  emit_main(*a, "microphones-changed");
  EXPECT_EQ(page_events().back().name, "microphones-changed");

  // A reload holds events again until the new page is ready.
  backend->load_page("main", ov::webview::PageLoad::Started);
  on_main([] {});
  emit_main(*a, "tone-changed", "casual");
  // Five: four from the first flush plus microphones-changed; tone-changed is held.
  EXPECT_EQ(page_events().size(), 5u);
  ASSERT_TRUE(call(*backend, "main", "renderer_ready"));
  events = page_events();
  // Seven: the held tone-changed, followed by the sign-in state.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[5].name, "tone-changed");
  EXPECT_EQ(events[6].name, "auth-state-changed");

  // Ready again without a reload: only the sign-in state, directly.
  ASSERT_TRUE(call(*backend, "main", "renderer_ready"));
  EXPECT_EQ(names(page_events()).back(), "auth-state-changed");
  EXPECT_EQ(page_events().size(), 8u);
}

// 2000 held events are flushed while another thread emits 2000 more. All held events come first,
// in order. The racing events follow in their own order, with exactly one sign-in state among
// them, for 4001 in all.
TEST_F(HeldEvents, AnEmitRacingTheFlushArrivesAfterTheHeldOnes) {
  backend->set_auto_page_load(false);
  start();
  auto a = app();
  constexpr int kHeld = 2000;
  constexpr int kRacing = 2000;
  for (int i = 0; i < kHeld; ++i) emit_main(*a, "held", Json(i));
  on_main([&] { ASSERT_TRUE(build_main_window(*a)); });

  // The racer starts once the first held event has reached the page, so its
  // events are emitted while the held ones are still being delivered.
  std::thread racer([&] {
    // One emit already counted by the backend means the flush has begun, so the racing emits
    // overlap the rest of it.
    ASSERT_TRUE(eventually([&] { return backend->count("emit") > 0; }));
    for (int i = 0; i < kRacing; ++i) emit_main(*a, "racing", Json(i));
  });
  // invoke returns a completion without waiting, so renderer_ready's flush runs while the racer is
  // emitting.
  auto ready = backend->invoke("main", "renderer_ready");
  racer.join();
  ASSERT_TRUE(eventually([&] { return ready->ready(); }));

  auto events = page_events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kHeld + kRacing + 1));
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_EQ(events[i], (Event{"held", Json(i)})) << "position " << i;
  }
  int next_racing = 0;
  int auth = 0;
  // The sign-in state may fall anywhere after the held events, so it is skipped when counting the
  // racing events in order.
  for (size_t i = kHeld; i < events.size(); ++i) {
    if (events[i].name == "auth-state-changed") {
      ++auth;
      continue;
    }
    ASSERT_EQ(events[i], (Event{"racing", Json(next_racing)})) << "position " << i;
    ++next_racing;
  }
  EXPECT_EQ(auth, 1);
  EXPECT_EQ(next_racing, kRacing);
}

using CrashMarker = AppFixture;

// A marker object of exactly `size` bytes.
std::string padded_marker(size_t size) {
  // The pad field is filled with 'x' so the whole text is exactly size bytes; size must be at
  // least the head and tail together, or the unsigned subtraction wraps.
  const std::string head = R"({"pid":77,"version":"1.6.4","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Each case plants a marker and starts. The crash line lists only the known fields, in file order:
// unknown ones such as extra or pad are dropped. A file that is not a JSON object, or holds no
// known field, gives the bare line. At exactly 64 KiB the file is still parsed; one byte more and
// it is not.
TEST_F(CrashMarker, APreviousMarkerIsReportedWithItsKnownFieldsInFileOrder) {
  struct Case {
    std::string file;
    std::string expected_tail;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"started":"2026-01-01T00:00:00.000Z","extra":1,"pid":77,"version":"1.6.4"})",
            R"( {"started":"2026-01-01T00:00:00.000Z","pid":77,"version":"1.6.4"})"},
           {"{not json", ""},
           {"[1,2]", ""},
           {"", ""},
           {R"({"other":true})", ""},
           // A marker is tiny: past 64 KiB the file is not read as one.
           {padded_marker(64 * 1024), R"( {"pid":77,"version":"1.6.4"})"},
           {padded_marker(64 * 1024 + 1), ""},
       }) {
    SCOPED_TRACE(c.file);
    // A new backend and a removed log for each case, so log_count sees only this run's lines.
    backend = std::make_shared<ov::webview::HeadlessBackend>();
    ASSERT_TRUE(ov::core::create_private_dir(data_dir()));
    std::error_code ec;
    std::filesystem::remove(data_dir() / "diagnostics.log", ec);
    ASSERT_TRUE(ov::core::write_file_atomically(data_dir() / "running.json", c.file));
    start();
    const std::string line = "The previous run ended without a clean exit [E-START-08]" + c.expected_tail + "\n";
    EXPECT_EQ(log_count(line), 1u) << log_text();
    auto marker = ov::core::json::parse(*ov::core::read_file(data_dir() / "running.json"));
    ASSERT_TRUE(marker);
    // The planted marker has been replaced by this run's own.
    EXPECT_EQ((*marker)["pid"], ::getpid());
    handle()->exit(0);
    EXPECT_EQ(finish(), 0);
    // The finished flag and the handle are reset, under the handle's mutex, so start can run again
    // in the next case.
    finished = false;
    std::lock_guard lock(handle_mutex);
    handle_.reset();
  }
}

using DataFolder = AppFixture;

// create_private_dir on an existing folder clears the group and other bits and keeps the owner's
// bits and the sticky bit. It never adds owner bits: 0500 stays 0500, and 01777 becomes 01700.
TEST_F(DataFolder, AnExistingFolderLosesOnlyTheAccessOfOthers) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  for (const auto& [before, after] : std::vector<Case>{
           {0755, 0700}, {0777, 0700}, {0750, 0700}, {0700, 0700}, {0500, 0500}, {0555, 0500}, {01777, 01700}}) {
    std::filesystem::create_directories(data_dir());
    ASSERT_EQ(::chmod(data_dir().c_str(), before), 0);
    ASSERT_TRUE(ov::core::create_private_dir(data_dir()));
    struct stat st {};
    ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
    // Masking with 07777 keeps the special bits, so the sticky bit is part of the comparison.
    EXPECT_EQ(st.st_mode & 07777, after) << std::oct << before;
  }
  ::chmod(data_dir().c_str(), 0700);
}

// Under a umask of 022, which would leave new files 0644, every regular file in the data folder,
// support bundle included, is still 0600. The three commands make sure the settings, the history
// and the support folder are all written.
TEST_F(DataFolder, EveryFileTheApplicationCreatesThereIsPrivate) {
  const mode_t previous_umask = ::umask(022);
  start();
  wait_for_startup_record();
  struct stat marker {};
  ASSERT_EQ(::stat((data_dir() / "running.json").c_str(), &marker), 0);
  EXPECT_EQ(marker.st_mode & 0777, 0600u);
  ready_main_page();
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"update_config", Json{{"partial", Json{{"user", Json{{"hideLastTranscription", true}}}}}}},
           {"write_history", Json{{"json", "[]"}}},
           {"create_diagnostics_support_bundle", Json::object()},
       }) {
    EXPECT_TRUE(call(*backend, "main", command, args)) << command;
  }
  handle()->exit(0);
  EXPECT_EQ(finish(), 0);
  ::umask(previous_umask);

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir())) {
    if (!entry.is_regular_file()) continue;
    files.push_back(std::filesystem::relative(entry.path(), data_dir()).string());
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << files.back();
  }
  for (const std::string name : {"config.json", "history.json", "device-id", "diagnostics.log"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name << " was not written";
  }
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& f) { return f.starts_with("support/"); }));
}

// A directory at the marker's name is reported as a bare crash line with no fields, and is left in
// place at exit.
TEST_F(DataFolder, AFolderNamedLikeTheMarkerIsNotRemovedAtExit) {
  std::filesystem::create_directories(data_dir() / "running.json");
  start();
  EXPECT_EQ(log_count("The previous run ended without a clean exit [E-START-08]\n"), 1u) << "not a marker";
  handle()->exit(0);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "running.json"));
}

// A symbolic link in the data folder's place is kept. Its target is tightened to 0700 and the
// marker is written and removed through the link. A start after no marker reports no crash.
TEST_F(DataFolder, ALinkToAFolderOfTheUsersServesAsTheDataFolder) {
  // As a dotfile manager or a synced folder leaves it: the real folder elsewhere, open to others.
  const auto synced = home / "Synced" / "orvane";
  std::filesystem::create_directories(synced);
  ASSERT_EQ(::chmod(synced.c_str(), 0755), 0);
  std::filesystem::create_directories(data_dir().parent_path());
  std::filesystem::create_directory_symlink(synced, data_dir());
  ASSERT_NO_FATAL_FAILURE(start());
  wait_for_startup_record();
  EXPECT_TRUE(std::filesystem::is_symlink(data_dir()));
  struct stat st {};
  ASSERT_EQ(::stat(synced.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_regular_file(synced / "running.json"));
  EXPECT_EQ(log_count("The previous run ended without a clean exit"), 0u);
  handle()->exit(0);
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(synced / "running.json"));
}

// Each case puts a link in the data folder's place that is unusable. Start-up exits 1 and logs the
// reason. A link to a missing path does not create that path, and a linked file's content is left
// unchanged.
TEST_F(DataFolder, ALinkToSomethingElseOrAnotherUsersFolderStopsStartUpWithTheReason) {
  const auto file = home / "a-file";
  std::ofstream(file) << "not a folder";
  // Another user's folder: as the superuser, give one away; otherwise the root folder is one.
  std::filesystem::path theirs = home / "theirs";
  // As root, a folder is handed to an unused id; otherwise "/" serves, since it belongs to root
  // and not to the test user.
  if (::geteuid() == 0) {
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
  } else {
    theirs = "/";
  }
  std::filesystem::create_directories(data_dir().parent_path());
  for (const auto& [target, reason] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {file, "a symbolic link to something that is not a folder is in the folder's place"},
           {home / "missing", "a symbolic link to something that is not a folder is in the folder's place"},
           {theirs, "the folder belongs to another user"}}) {
    SCOPED_TRACE(target);
    // remove deletes the link itself, not what it points to. In the first pass nothing is there,
    // and remove simply returns false.
    std::filesystem::remove(data_dir());
    std::filesystem::create_symlink(target, data_dir());
    // Messages are captured in memory for this run alone and checked with count_containing.
    ov::core::testing::LogCapture logs;
    EXPECT_EQ(run_with(options({"orvane"}, std::make_shared<ov::webview::HeadlessBackend>())), 1);
    EXPECT_EQ(logs.count_containing("Setup failed: cannot use " + data_dir().string() + ": " + reason), 1u)
        << ::testing::PrintToString(logs.messages());
    EXPECT_FALSE(std::filesystem::exists(home / "missing"));
  }
  EXPECT_EQ(ov::core::read_file(file).value(), "not a folder");
}

using ov::core::testing::NotTheFile;

// Start-up and the commands meeting something else than their file at its name.
class NotTheFileInTheDataFolder : public AppFixture, public ::testing::WithParamInterface<NotTheFile> {
 protected:
  std::filesystem::path notes(const std::string& name) const { return home / ("notes of " + name); }
  // The user's notes are written in the home folder first; then the parameter's kind of entry is
  // put at the data-folder name, given the notes' path, and the notes must survive untouched.
  void put(const std::string& name) {
    std::ofstream(notes(name)) << "the user's notes";
    ov::core::testing::put_not_the_file(GetParam(), data_dir() / name, notes(name));
  }
  std::string reason() const { return GetParam().reason; }
};

// With a non-regular entry at each of four names, start-up still finishes. The marker and the log
// become new regular files. The device id and the settings are reported unreadable with the kind's
// reason. Every notes file is unchanged.
TEST_P(NotTheFileInTheDataFolder, StartUpNeitherWritesThroughNorWaitsOnIt) {
  ASSERT_TRUE(ov::core::create_private_dir(data_dir()));
  const std::vector<std::string> files = {"running.json", "device-id", "diagnostics.log", "config.json"};
  for (const auto& name : files) put(name);
  // A start that waits on a FIFO ends the test here: reading the log would wait on one too.
  ASSERT_NO_FATAL_FAILURE(start());
  wait_for_startup_record();
  // The marker and the log are made anew in its place; the identity and the
  // settings refuse it as unreadable.
  for (const std::string name : {"running.json", "diagnostics.log"}) {
    EXPECT_EQ(std::filesystem::symlink_status(data_dir() / name).type(), std::filesystem::file_type::regular) << name;
  }
  auto marker = ov::core::json::parse(ov::core::read_file(data_dir() / "running.json").value_or(""));
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["pid"], ::getpid());
  EXPECT_EQ(log_count("The previous run ended without a clean exit [E-START-08]\n"), 1u) << log_text();
  EXPECT_EQ(log_count("Could not read the device id: " + reason() + "\n"), 1u);
  EXPECT_EQ(log_count("Settings file unreadable (" + std::string(GetParam().kind) + "); backed up and reset to defaults [E-CFG-05]\n"), 1u);
  handle()->exit(0);
  EXPECT_EQ(finish(), 0);
  for (const auto& name : files) EXPECT_EQ(ov::core::read_file(notes(name)).value_or(""), "the user's notes") << name;
}

// A history entry put in place after start-up is refused by read_history, which answers with the
// kind's reason. The next write_history then replaces it with a regular file and leaves the notes
// unchanged.
TEST_P(NotTheFileInTheDataFolder, TheHistoryIsRefusedWithTheReasonAndReplacedByTheNextWrite) {
  start();
  wait_for_startup_record();
  ready_main_page();
  put("history.json");
  const auto read = call(*backend, "main", "read_history");
  ASSERT_FALSE(read) << "refused, not read through";
  EXPECT_EQ(read.error(), reason());
  EXPECT_TRUE(call(*backend, "main", "write_history", Json{{"json", "[]"}}));
  EXPECT_EQ(ov::core::read_file(data_dir() / "history.json").value_or(""), "[]");
  EXPECT_EQ(ov::core::read_file(notes("history.json")).value_or(""), "the user's notes");
}

// One instance per entry of kNotTheFile, named by its name field.
INSTANTIATE_TEST_SUITE_P(Kinds, NotTheFileInTheDataFolder, ::testing::ValuesIn(ov::core::testing::kNotTheFile),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::testing
