/*
 * Tests the inserter's pure helpers, namely the restore delay formula and the failure texts, and
 * then its behaviour through two fixtures. InserterSimTest drives the real macOS platform over a
 * simulated desktop and checks restore timing, back-to-back insertions, a clipboard changed by the
 * user, keep-on-clipboard, cancellation and the recent-targets list. InserterRoutesTest uses a
 * scripted platform whose results each test sets, to check fallback routes, codes, notes, a
 * restore waiting on a busy inserter and a missing snapshot. Both use a ManualClock, so a restore
 * runs only when a test advances the clock and waits for the runtime to go idle.
 */
#include "app/recording/inserter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "ov-core/config/manager.h"
#include "ov-core/testing/log_capture.h"
#include "ov-core/uuid.h"
#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"
#include "ov-platform/testing/drive_clock.h"
#include "app/testing/scripted_platform.h"

namespace orvane::recording {
namespace {

using namespace std::chrono_literals;
using ov::core::config::PasteMode;
using ov::core::runtime::ManualClock;
using ov::core::runtime::Runtime;
using ov::os::sim::SimDesktop;
using ov::platform::InsertMode;
using ov::platform::PasteboardSnapshot;
using ov::platform::PlatformError;
using ov::platform::ServiceError;
using ov::platform::TargetApp;
using ov::platform::testing::run_on_manual_clock;
using orvane::testing::ScriptedPlatform;

// Traced: 5 characters give ceil(3) = 3, so 303. 1000 give 600, so 900. 6665 give ceil(3999) =
// 3999, so 4299. 6666 and more hit the cap, so 4300.
TEST(ClipboardRestoreDelay, GrowsWithTheTextUpToItsCap) {
  const std::pair<size_t, uint64_t> cases[] = {{0, 300},    {1, 301},     {5, 303},     {10, 306},
                                               {1000, 900}, {6665, 4299}, {6666, 4300}, {100000, 4300}};
  for (const auto& [chars, ms] : cases) EXPECT_EQ(clipboard_restore_delay_ms(chars), ms) << chars;
}

TEST(InsertFailureTexts, SampleKindsCodesAndUserMessages) {
  // Six characters are given and only five are shown, so 'd' is dropped.
  EXPECT_EQ(code_point_sample({U'\u00E9', U'\U0001F600', U'a', U'b', U'c', U'd'}), "U+00E9 U+1F600 U+0061 U+0062 U+0063");
  EXPECT_EQ(code_point_sample({}), "");
  EXPECT_EQ(insert_failure_code(PlatformError::Kind::FocusLost), "E-INS-03");
  EXPECT_EQ(insert_failure_kind_name(PlatformError::Kind::Elevated), "blocked");
  // These are Failed errors, so the message comes from the lowercased text: "cannot open display"
  // matches "display", and "has unsupported characters" matches the untypeable check.
  EXPECT_EQ(insert_failure_user_message(PlatformError::failed("Cannot open DISPLAY")),
            "Type mode is unavailable in this Linux session right now. Verify the active X11 session and try again.");
  EXPECT_EQ(insert_failure_user_message(PlatformError::failed("has Unsupported Characters")),
            "Could not insert one or more characters in the focused app.");
  EXPECT_EQ(insert_failure_user_message(PlatformError::failed("boom")),
            "Type mode failed to simulate keyboard input in the focused app.");
  EXPECT_EQ(insert_failure_user_message(PlatformError::accessibility_required("grant it")), "grant it");
}

class TempDir {
 public:
  // A UUID in the name gives each test its own settings directory; the destructor removes it.
  TempDir() : path_(std::filesystem::temp_directory_path() / ("ov-inserter-" + ov::core::new_uuid_v4())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class RecordingHook : public InsertionHook {
 public:
  explicit RecordingHook(std::vector<std::string>* seen) : seen_(seen) {}
  // Copies the text, since the view passed to the hook refers to the inserter's caller.
  void on_inserted(std::string_view text, const std::optional<TargetApp>&) override { seen_->emplace_back(text); }

 private:
  std::vector<std::string>* seen_;
};

// The simulated desktop behind the real platform, on a manual clock.
class InserterSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform is built on the desktop's services, and the target carries the pid of the
    // launched app. The pasteboard gets a distinct user text so that a restore can be seen.
    desktop = SimDesktop::create({.clock = clock});
    platform = ov::platform::macos::make_platform(desktop->services(), clock);
    config = ov::core::config::load_settings(dir.path(), "1.0.0", clock);
    inserter = Inserter::create(platform, config, runtime);
    pid = desktop->launch_app({.bundle_id = "com.example.notes", .name = "Notes"});
    desktop->set_frontmost(pid);
    desktop->set_pasteboard_text("user clipboard");
    target = TargetApp{"com.example.notes", "Notes", "com.example.notes", pid};
  }
  void TearDown() override {
    // Cancels, then moves the clock past the 4300 ms maximum delay and waits, so no restore task
    // is left running when the fixture is destroyed.
    inserter->cancel_pending_restore();
    clock->advance(10s);
    runtime->wait_idle();
  }

  InsertOutcome insert(std::string_view text, bool keep = false) {
    // Runs the insertion while driving the manual clock, so any sleep on that clock inside the
    // insertion can finish.
    return run_on_manual_clock(*clock, [&] { return inserter->insert_text(text, target, false, keep); });
  }
  // Moves time in small steps and lets each restore task that falls due run.
  void advance(std::chrono::milliseconds total) {
    // Steps of 1 ms let each timer, including the 120 ms re-arms, fire at its own time instead of
    // all at once.
    for (auto step = 0ms; step < total; step += 1ms) {
      clock->advance(1ms);
      runtime->wait_idle();
    }
  }
  std::string clipboard() { return platform->read_pasteboard_text(); }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  std::shared_ptr<SimDesktop> desktop;
  std::shared_ptr<ov::platform::Platform> platform;
  std::shared_ptr<ov::core::config::ConfigManager> config;
  std::shared_ptr<Inserter> inserter;
  int32_t pid = 0;
  std::optional<TargetApp> target;
};

TEST_F(InserterSimTest, PastesThenGivesTheClipboardBackAfterTheDelay) {
  std::vector<std::string> hooked;
  inserter->set_insertion_hook(std::make_unique<RecordingHook>(&hooked));

  const auto outcome = insert("Hello world. ");
  EXPECT_TRUE(outcome.inserted);
  EXPECT_EQ(outcome.mode_label, "paste");
  EXPECT_FALSE(outcome.code);
  EXPECT_FALSE(outcome.failure);
  EXPECT_EQ(desktop->field_text(pid), "Hello world. ");
  EXPECT_EQ(hooked, std::vector<std::string>{"Hello world. "});

  // 13 characters: due 308 ms after the paste; a wall-clock jump back changes nothing.
  clock->set_wall_time(clock->wall_now() - 1h);
  EXPECT_EQ(clipboard(), "Hello world. ");
  // At 250 ms the 308 ms restore is still pending; at 350 ms it has run.
  advance(250ms);
  EXPECT_EQ(clipboard(), "Hello world. ");
  EXPECT_TRUE(inserter->restore_pending());
  advance(100ms);
  EXPECT_EQ(clipboard(), "user clipboard");
  EXPECT_FALSE(inserter->restore_pending());

  // The recent-targets list changed in memory during the insertion itself.
  const auto recent = config->lock().user().text_insertion.recent_targets;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].id, "com.example.notes");
  EXPECT_EQ(recent[0].name, "Notes");
}

TEST_F(InserterSimTest, TypeModeTypesAndLeavesTheClipboardAlone) {
  // A per-app entry for this target chooses typing over the default paste.
  ASSERT_TRUE(config->set_paste_mode_for_app("com.example.notes", PasteMode::Type));
  const auto outcome = insert("typed text");
  EXPECT_TRUE(outcome.inserted);
  EXPECT_EQ(outcome.mode_label, "type");
  EXPECT_EQ(desktop->field_text(pid), "typed text");
  EXPECT_EQ(clipboard(), "user clipboard");
  EXPECT_FALSE(inserter->restore_pending());
}

TEST_F(InserterSimTest, TwoQuickDictationsLeaveTheUsersClipboardInPlace) {
  // 50 ms is under the 100 ms window, so the second insertion drops the first's pending restore.
  // The snapshot owed from the first is kept, and the second's restore puts it back.
  ASSERT_TRUE(insert("first ").inserted);
  advance(50ms);
  ASSERT_TRUE(insert("second ").inserted);
  EXPECT_EQ(desktop->field_text(pid), "first second ");
  advance(1s);
  EXPECT_EQ(clipboard(), "user clipboard");

  // Also when the second starts after the first restore was armed but before it ran.
  ASSERT_TRUE(insert("third ").inserted);
  advance(200ms);
  ASSERT_TRUE(insert("fourth ").inserted);
  advance(1s);
  EXPECT_EQ(clipboard(), "user clipboard");
}

TEST_F(InserterSimTest, AClipboardTheUserChangedAfterThePasteIsLeftAsItIs) {
  ov::core::testing::LogCapture logs;
  ASSERT_TRUE(insert("dictated ").inserted);
  advance(100ms);
  // The user copies something of their own before the restore falls due.
  desktop->set_pasteboard_text("copied later");
  advance(1s);
  EXPECT_EQ(clipboard(), "copied later");
  EXPECT_FALSE(inserter->restore_pending());
  EXPECT_EQ(logs.count_containing("Clipboard changed after inserting; not restoring the previous contents"), 1u);

  // The saved copy went with it: the next paste saves and restores the newer clipboard.
  ASSERT_TRUE(insert("again ").inserted);
  advance(1s);
  EXPECT_EQ(clipboard(), "copied later");
  EXPECT_EQ(logs.count_containing("not restoring"), 1u);
}

TEST_F(InserterSimTest, KeepOnClipboardSchedulesNothing) {
  ov::core::testing::LogCapture logs;
  // With keep set nothing is snapshotted or owed, so no restore is scheduled and no E-INS-12 line
  // is logged.
  const auto outcome = insert("kept", true);
  EXPECT_TRUE(outcome.inserted);
  EXPECT_FALSE(inserter->restore_pending());
  advance(1s);
  EXPECT_EQ(clipboard(), "kept");
  EXPECT_EQ(logs.count_containing("E-INS-12"), 0u);
}

TEST_F(InserterSimTest, QuitCancelsTheRestoreWithoutTouchingTheClipboard) {
  ASSERT_TRUE(insert("dictated").inserted);
  // Cancelling drops both the pending restore and the snapshot, so the dictated text stays on the
  // clipboard.
  inserter->cancel_pending_restore();
  advance(1s);
  EXPECT_EQ(clipboard(), "dictated");
}

TEST_F(InserterSimTest, RecentTargetsMoveToTheFrontAndStayBounded) {
  {
    auto locked = config->lock();
    auto& list = locked.user().text_insertion.recent_targets;
    // One hundred entries app0 to app99, with index 2 renamed to the target's id, so moving it to
    // the front keeps the size at 100 and app2 disappears.
    for (uint64_t i = 0; i < 100; ++i) list.push_back({"app" + std::to_string(i), "App", 1000 - i});
    list[2].id = "com.example.notes";
  }
  target->name = "   ";
  ASSERT_TRUE(insert("x").inserted);
  const auto list = config->lock().user().text_insertion.recent_targets;
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0].id, "com.example.notes");
  EXPECT_EQ(list[0].name, "Unknown application");
  EXPECT_EQ(list[1].id, "app0");
  EXPECT_EQ(list[2].id, "app1");
  EXPECT_EQ(list[3].id, "app3");
  // The file is written off the insertion's path, and then holds the same list.
  runtime->wait_idle();
  const auto saved = ov::core::config::load_settings(dir.path(), "1.0.0", clock);
  EXPECT_EQ(saved->lock().user().text_insertion.recent_targets, list);
}

class InserterRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = ov::core::config::load_settings(dir.path(), "1.0.0", clock);
    inserter = Inserter::create(platform, config, runtime);
  }
  void TearDown() override {
    inserter->cancel_pending_restore();
    clock->advance(10s);
    runtime->wait_idle();
  }
  // Sets the default mode; these tests mostly insert with no target, so the default decides the
  // route.
  void type_first() { ASSERT_TRUE(config->set_default_paste_mode(PasteMode::Type)); }
  InsertOutcome insert(std::optional<TargetApp> target = std::nullopt, bool replace = false) {
    return inserter->insert_text("some text", target, replace, false);
  }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<ov::core::config::ConfigManager> config;
  std::shared_ptr<Inserter> inserter;
};

TEST_F(InserterRoutesTest, UntypeableCharactersSwitchToPasting) {
  type_first();
  ov::core::testing::LogCapture logs;
  // Twelve characters, of which the log sample shows the first five.
  std::vector<char32_t> chars = {U'\u00E9', U'\u00DF', U'\u00F1', U'\u00E7', U'\u00F8', U'\u00E5', U'\u00E6',
                                 U'\u00FC', U'\u00F6', U'\u00E4', U'\u00EB', U'\u00EF'};
  platform->type_result = std::unexpected(PlatformError::unsupported_characters(chars));
  const auto outcome = insert();
  EXPECT_TRUE(outcome.inserted);
  EXPECT_EQ(outcome.mode_label, "paste via fallback");
  EXPECT_EQ(outcome.notes, std::vector<std::string_view>{"E-INS-05"});
  EXPECT_TRUE(logs.contains("Type mode can't type 12 characters with the current keyboard layout (sample U+00E9 "
                            "U+00DF U+00F1 U+00E7 U+00F8), so pasting instead [E-INS-05]"));
}

TEST_F(InserterRoutesTest, FocusLostWhileTypingPastesNothing) {
  type_first();
  ov::core::testing::LogCapture logs;
  platform->type_result = std::unexpected(PlatformError::focus_lost());
  const auto outcome = insert();
  EXPECT_FALSE(outcome.inserted);
  EXPECT_EQ(outcome.mode_label, "");
  EXPECT_EQ(outcome.code, "E-INS-03");
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->message, "Could not insert text into the focused application.");
  EXPECT_FALSE(outcome.failure->target);
  // Only "type" is recorded: a lost focus stops the paste fallback.
  EXPECT_EQ(platform->recorded(), std::vector<std::string>{"type"});
  EXPECT_TRUE(logs.contains("Insert failed in an unknown app: focus-lost [E-INS-03]"));
}

TEST_F(InserterRoutesTest, TypingAndPasteFallbackBothFailing) {
  type_first();
  // Both errors are of the Failed kind. Typing notes E-INS-07, the paste text contains "display"
  // and gives the Linux message, and nothing is added to recent targets because nothing was
  // inserted.
  platform->type_result = std::unexpected(PlatformError::failed("no event source"));
  platform->paste_result = std::unexpected(PlatformError::failed("Cannot open display"));
  const auto outcome = insert(TargetApp{"com.example.app", "App", std::nullopt, 7});
  EXPECT_FALSE(outcome.inserted);
  EXPECT_EQ(outcome.code, "E-INS-08");
  EXPECT_EQ(outcome.notes, std::vector<std::string_view>{"E-INS-07"});
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->message,
            "Type mode is unavailable in this Linux session right now. Verify the active X11 session and try again.");
  EXPECT_TRUE(config->lock().user().text_insertion.recent_targets.empty());
}

TEST_F(InserterRoutesTest, FailedPasteFallsBackToTypingExceptOnFocusLoss) {
  platform->paste_result = std::unexpected(PlatformError::failed("paste refused"));
  // The cut is followed by a pause on the clock.
  auto outcome = run_on_manual_clock(*clock, [&] { return insert(std::nullopt, true); });
  EXPECT_TRUE(outcome.inserted);
  EXPECT_EQ(outcome.mode_label, "type via fallback");
  EXPECT_EQ(outcome.notes, std::vector<std::string_view>{"E-INS-09"});
  EXPECT_EQ(platform->recorded(), (std::vector<std::string>{"cut", "paste", "type"}));

  platform->clear();
  // A lost focus on paste allows no typing fallback, so there is no E-INS-09 note. The generic
  // failure carries the target's id.
  platform->paste_result = std::unexpected(PlatformError::focus_lost());
  const TargetApp app{"com.example.app", "App", std::nullopt, 7};
  outcome = insert(app);
  EXPECT_FALSE(outcome.inserted);
  EXPECT_EQ(outcome.code, "E-INS-03");
  EXPECT_TRUE(outcome.notes.empty());
  ASSERT_TRUE(outcome.failure && outcome.failure->target);
  EXPECT_EQ(outcome.failure->target->first, "com.example.app");
  EXPECT_EQ(platform->recorded(), std::vector<std::string>{"paste"});
}

TEST_F(InserterRoutesTest, DueRestoreWaitsWhileAnInsertionRuns) {
  // Nine characters: 300 + ceil(5.4) = 306 ms.
  ASSERT_TRUE(insert().inserted);  // 9 characters: due after 306 ms
  clock->advance(150ms);
  runtime->wait_idle();

  // A typing insertion that does not finish until the test lets it.
  type_first();
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool typing = false;
  bool released = false;
  platform->on_type = [&] {
    std::unique_lock lock(gate_mutex);
    typing = true;
    gate_cv.notify_all();
    gate_cv.wait_for(lock, 10s, [&] { return released; });
  };
  std::thread second([&] { EXPECT_TRUE(insert().inserted); });
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return typing; }));
  }
  // 150 + 156 = 306 ms reaches the deadline, but busy gives a wait of 0 + 120 ms. Each later 120
  // ms step re-arms again while typing is held.
  for (int step = 0; step < 4; ++step) {  // past the deadline, then two 120 ms steps
    clock->advance(step == 0 ? 156ms : 120ms);
    runtime->wait_idle();
    EXPECT_TRUE(inserter->restore_pending());
  }
  {
    std::lock_guard lock(gate_mutex);
    released = true;
    gate_cv.notify_all();
  }
  second.join();
  // Once the second insertion is done, busy is false, so the next re-arm after 120 ms performs the
  // restore.
  clock->advance(120ms);
  runtime->wait_idle();
  EXPECT_FALSE(inserter->restore_pending());
  EXPECT_EQ(platform->recorded().back(), "restore");
}

TEST_F(InserterRoutesTest, NoSnapshotLogsAndRestoresNothing) {
  ov::core::testing::LogCapture logs;
  // With no snapshot nothing is owed, so E-INS-12 is logged and no restore is scheduled.
  platform->snapshot.reset();
  ASSERT_TRUE(insert().inserted);
  EXPECT_TRUE(logs.contains("No clipboard backup, so the clipboard will not be restored after inserting [E-INS-12]"));
  EXPECT_FALSE(inserter->restore_pending());
}

}  // namespace
}  // namespace orvane::recording
