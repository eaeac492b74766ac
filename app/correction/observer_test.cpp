#include "app/correction/observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ov-core/correction/learning.h"
#include "ov-core/uuid.h"
#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"

namespace orvane::correction {
namespace {

using namespace std::chrono_literals;
using ov::core::correction::CorrectionLearningStore;
using ov::core::runtime::ManualClock;
using ov::os::sim::FieldEdit;
using ov::os::sim::SimDesktop;

// The application's side as the observer sees it, on the simulated desktop
// and a real learning store in a temporary folder.
class TestHost final : public CorrectionHost {
 public:
  TestHost(std::shared_ptr<ov::platform::Platform> platform, std::filesystem::path file)
      : platform_(std::move(platform)), store(std::move(file)) {}

  bool learning_allowed() override { return allowed && platform_->accessibility_trusted({}); }
  ov::platform::FocusSnapshot focus_snapshot() override { return platform_->focus_snapshot(); }
  bool withdraw_reverted_suggestion(const std::vector<std::string>& originals) override {
    std::lock_guard lock(mutex);
    return store.withdraw_reverted_suggestion(originals);
  }
  std::optional<WordSubstitution> record_corrections(const std::vector<WordSubstitution>& pairs,
                                                     const std::optional<std::string>& app_id,
                                                     uint64_t now_ms) override {
    std::lock_guard lock(mutex);
    if (!store.record_corrections(pairs, app_id, now_ms)) return std::nullopt;
    return store.queued_suggestion();
  }
  void offer_suggestion(const WordSubstitution& pair) override {
    std::lock_guard lock(mutex);
    offers.push_back(pair);
  }
  void hide_withdrawn_suggestion() override {
    std::lock_guard lock(mutex);
    ++withdrawn_hides;
  }

  std::vector<ov::core::correction::CorrectionRecord> records() {
    std::lock_guard lock(mutex);
    return store.learning_state().records;
  }
  std::optional<WordSubstitution> queued() {
    std::lock_guard lock(mutex);
    return store.queued_suggestion();
  }

  std::atomic<bool> allowed{true};
  std::mutex mutex;
  std::vector<WordSubstitution> offers;
  int withdrawn_hides = 0;

 private:
  std::shared_ptr<ov::platform::Platform> platform_;

 public:
  CorrectionLearningStore store;
};

const std::string kInserted = "Hello wrold see you tomorow at noon";

class CorrectionObserverTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    pid = desktop->launch_app({.bundle_id = "com.example.notes", .name = "Notes"});
    desktop->set_frontmost(pid);
    other = desktop->launch_app({.bundle_id = "com.example.chat", .name = "Chat"});
    start = clock->now();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The text as the inserter leaves it: typed at the caret, which ends after it.
  void insert(const std::string& text = kInserted, const std::string& before = "Note: ") {
    desktop->set_field_text(pid, before + text);
    observer->handle(WatchRequestMessage{text, "com.example.notes"});
  }

  // Moves the clock to `at` (from the start), running every attempt and poll
  // that falls due on the way at its own time.
  void run_until(ov::core::runtime::Duration at) {
    const auto target = start + at;
    while (true) {
      auto due = observer->next_due();
      if (!due || *due > target) break;
      if (*due > clock->now()) clock->advance(*due - clock->now());
      observer->run_due();
    }
    if (target > clock->now()) clock->advance(target - clock->now());
  }

  std::vector<WordSubstitution> recorded_pairs() {
    std::vector<WordSubstitution> pairs;
    for (const auto& r : host->records()) pairs.push_back({r.original, r.corrected});
    return pairs;
  }

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ov-observer-" + ov::core::new_uuid_v4());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimDesktop> desktop = SimDesktop::create({.clock = clock});
  std::shared_ptr<ov::platform::Platform> platform = ov::platform::macos::make_platform(desktop->services(), clock);
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(platform, dir / "correction-learning.json");
  std::unique_ptr<CorrectionObserver> observer = std::make_unique<CorrectionObserver>(host, clock);
  int32_t pid = 0;
  int32_t other = 0;
  ov::core::runtime::Instant start;
};

TEST_F(CorrectionObserverTest, IgnoresBlankTextAndRequestsWhileLearningMayNotRun) {
  struct Case {
    const char* name;
    std::string text;
    bool allowed;
    bool trusted;
  };
  const Case cases[] = {
      {"blank", " \t\n\u3000", true, true},
      {"learning off", kInserted, false, true},
      {"not trusted", kInserted, true, false},
  };
  insert();
  run_until(300ms);
  ASSERT_TRUE(observer->watch());
  for (const auto& c : cases) {
    host->allowed = c.allowed;
    desktop->set_accessibility_trusted(c.trusted);
    observer->handle(WatchRequestMessage{c.text, std::nullopt});
    EXPECT_FALSE(observer->request()) << c.name;
    // The current watch is left alone.
    EXPECT_TRUE(observer->watch()) << c.name;
    host->allowed = true;
    desktop->set_accessibility_trusted(true);
  }
}

TEST_F(CorrectionObserverTest, SelectionInTheFieldDelaysAttemptsOnTheFixedScheduleThenGivesUp) {
  insert();
  desktop->set_selection(pid, 0, 4);
  std::vector<std::chrono::milliseconds> attempts;
  for (auto t = 0ms; t <= 7000ms; t += 50ms) {
    const auto due = observer->request() ? std::optional(observer->request()->due) : std::nullopt;
    if (due && (attempts.empty() || *due - start != attempts.back())) {
      attempts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*due - start));
    }
    run_until(t);
  }
  EXPECT_EQ(attempts, (std::vector<std::chrono::milliseconds>{250ms, 850ms, 2050ms, 3550ms, 5550ms}));
  EXPECT_FALSE(observer->request());
  EXPECT_FALSE(observer->watch());
}

TEST_F(CorrectionObserverTest, SelectionClearedBeforeALaterAttemptStartsTheWatchThen) {
  insert();
  desktop->set_selection(pid, 0, 4);
  run_until(900ms);
  ASSERT_FALSE(observer->watch());
  desktop->set_selection(pid, 6 + 35, 0);
  run_until(2050ms);
  ASSERT_TRUE(observer->watch());
  EXPECT_EQ(observer->watch()->created - start, 2050ms);
  EXPECT_EQ(observer->watch()->baseline, kInserted);
  EXPECT_EQ(observer->watch()->prefix, "Note: ");
}

TEST_F(CorrectionObserverTest, CorrectionIsRecordedEightSecondsAfterItLastChangedWhileTheWatchGoesOn) {
  insert();
  desktop->script_field_edits(pid, {FieldEdit{3s, "wrold", "world"}, FieldEdit{15s, "tomorow", "tomorrow"}});
  // Polls fall at 250 ms + k × 300 ms: the fix is seen at 3250 ms and has
  // been stable for 8 s at the poll of 11350 ms.
  run_until(11300ms);
  EXPECT_TRUE(host->records().empty());
  run_until(11350ms);
  ASSERT_EQ(recorded_pairs(), (std::vector<WordSubstitution>{{"wrold", "world"}}));
  EXPECT_EQ(host->records()[0].app_id, "com.example.notes");
  EXPECT_EQ(host->offers, (std::vector<WordSubstitution>{{"wrold", "world"}}));
  ASSERT_TRUE(observer->watch());

  // Nothing more while the text stays; the next change 8 s after it.
  run_until(23000ms);
  EXPECT_EQ(host->records().size(), 1u);
  run_until(23350ms);
  EXPECT_EQ(recorded_pairs(),
            (std::vector<WordSubstitution>{{"wrold", "world"}, {"wrold", "world"}, {"tomorow", "tomorrow"}}));
  // The later pair is the one offered and queued.
  EXPECT_EQ(host->offers.back(), (WordSubstitution{"tomorow", "tomorrow"}));
  EXPECT_EQ(host->queued(), (WordSubstitution{"tomorow", "tomorrow"}));
}

TEST_F(CorrectionObserverTest, OneUnfocusedPollIsToleratedTwoFinishAndRecord) {
  insert();
  desktop->script_field_edits(pid, {FieldEdit{3s, "wrold", "world"}});
  // Polls fall at 250 ms + k × 300 ms; only the poll at 4150 ms sees Chat.
  clock->schedule_at(start + 4000ms, [&] { desktop->set_frontmost(other); });
  clock->schedule_at(start + 4200ms, [&] { desktop->set_frontmost(pid); });
  run_until(4500ms);
  ASSERT_TRUE(observer->watch());
  EXPECT_EQ(observer->watch()->unfocused_polls, 0);

  clock->schedule_at(start + 5000ms, [&] { desktop->set_frontmost(other); });
  run_until(5100ms);
  ASSERT_TRUE(observer->watch());
  run_until(5400ms);
  EXPECT_FALSE(observer->watch());
  EXPECT_EQ(recorded_pairs(), (std::vector<WordSubstitution>{{"wrold", "world"}}));
}

TEST_F(CorrectionObserverTest, RewriteFinishesWithTheTextFromBeforeIt) {
  insert();
  desktop->script_field_edits(
      pid, {FieldEdit{3s, "wrold", "world"},
            FieldEdit{5s, "Hello world see you tomorow at noon", "Meeting moved to Friday afternoon instead"}});
  run_until(5500ms);
  EXPECT_FALSE(observer->watch());
  EXPECT_EQ(recorded_pairs(), (std::vector<WordSubstitution>{{"wrold", "world"}}));
}

TEST_F(CorrectionObserverTest, UndoingTheCorrectionWithdrawsItsSuggestion) {
  insert();
  desktop->script_field_edits(pid, {FieldEdit{3s, "wrold", "world"}, FieldEdit{12s, "world", "wrold"}});
  run_until(11350ms);
  ASSERT_EQ(host->queued(), (WordSubstitution{"wrold", "world"}));
  run_until(20300ms);
  EXPECT_EQ(host->withdrawn_hides, 0);
  run_until(20350ms);
  EXPECT_EQ(host->queued(), std::nullopt);
  EXPECT_EQ(host->withdrawn_hides, 1);
  EXPECT_EQ(host->offers.size(), 1u);
}

TEST_F(CorrectionObserverTest, EndsOfAWatchAndWhetherTheyRecord) {
  struct Case {
    const char* name;
    std::function<void(CorrectionObserverTest&)> end;
    bool records;
  };
  const Case cases[] = {
      {"next dictation", [](auto& t) { t.observer->handle(SignalMessage{"next_dictation"}); }, true},
      {"next insertion",
       [](auto& t) {
         t.observer->handle(WatchRequestMessage{"Another line", std::nullopt});
       },
       true},
      {"field emptied", [](auto& t) { t.desktop->set_field_text(t.pid, ""); }, true},
      {"region deleted", [](auto& t) { t.desktop->set_field_text(t.pid, "Note: "); }, false},
      {"learning switched off", [](auto& t) { t.host->allowed = false; }, false},
      {"read failures",
       [](auto& t) {
         t.desktop->override_field_attribute(t.pid, "AXNumberOfCharacters",
                                             std::unexpected(ov::os::AxError::CannotComplete));
         t.desktop->set_readable_limit(t.pid, 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh observer, store and application for each case.
    std::filesystem::remove(dir / "correction-learning.json");
    host = std::make_shared<TestHost>(platform, dir / "correction-learning.json");
    observer = std::make_unique<CorrectionObserver>(host, clock);
    pid = desktop->launch_app({.bundle_id = "com.example.notes", .name = "Notes"});
    desktop->set_frontmost(pid);
    start = clock->now();

    insert();
    desktop->script_field_edits(pid, {FieldEdit{2s, "wrold", "world"}});
    run_until(3000ms);
    ASSERT_TRUE(observer->watch());
    c.end(*this);
    run_until(4000ms);
    EXPECT_FALSE(observer->watch());
    EXPECT_EQ(recorded_pairs().size(), c.records ? 1u : 0u);
  }
}

TEST_F(CorrectionObserverTest, WatchEndsAfterAMinuteAndRecordsALateCorrection) {
  insert();
  desktop->script_field_edits(pid, {FieldEdit{58s, "wrold", "world"}});
  run_until(60100ms);
  EXPECT_TRUE(observer->watch());
  run_until(60300ms);
  EXPECT_FALSE(observer->watch());
  EXPECT_EQ(recorded_pairs(), (std::vector<WordSubstitution>{{"wrold", "world"}}));
}

TEST_F(CorrectionObserverTest, PasswordFieldIsNeverRead) {
  insert();
  desktop->set_field_secure(pid, true);
  run_until(7000ms);
  EXPECT_FALSE(observer->request());
  EXPECT_FALSE(observer->watch());
  EXPECT_EQ(desktop->field_content_reads(pid), 0u);
}

TEST_F(CorrectionObserverTest, AFieldThatBecomesAPasswordFieldEndsTheWatchWithoutRecording) {
  insert();
  desktop->script_field_edits(pid, {FieldEdit{2s, "wrold", "world"}});
  run_until(2500ms);
  ASSERT_TRUE(observer->watch());
  ASSERT_EQ(observer->watch()->current, "Hello world see you tomorow at noon") << "the edit was seen";

  // A show/hide toggle turns the field into a password field.
  desktop->set_field_secure(pid, true);
  const size_t reads = desktop->field_content_reads(pid);
  run_until(2800ms);
  EXPECT_FALSE(observer->watch());
  run_until(70s);
  EXPECT_EQ(desktop->field_content_reads(pid), reads) << "nothing more is read";
  EXPECT_TRUE(recorded_pairs().empty()) << "what was seen before is not recorded either";
  EXPECT_TRUE(host->offers.empty());
}

TEST_F(CorrectionObserverTest, ThreadFollowsTheChannelAndEndsWhenItCloses) {
  auto channel = std::make_shared<CorrectionChannel>();
  std::thread thread([&] { run_correction_observer(channel, host, clock); });
  desktop->set_field_text(pid, "Note: " + kInserted);
  desktop->script_field_edits(pid, {FieldEdit{3s, "wrold", "world"}});
  ASSERT_TRUE(channel->send(WatchRequestMessage{kInserted, "com.example.notes"}));
  ASSERT_TRUE(clock->wait_for_blocked_waiters(1));
  // Hand time over in small steps, each once the thread is parked again.
  for (auto t = 0ms; t < 6000ms; t += 100ms) {
    clock->advance(100ms);
    ASSERT_TRUE(clock->wait_for_blocked_waiters(1));
  }
  ASSERT_TRUE(channel->send(SignalMessage{"shutdown"}));
  channel->close();
  thread.join();
  EXPECT_EQ(recorded_pairs(), (std::vector<WordSubstitution>{{"wrold", "world"}}));
}

}  // namespace
}  // namespace orvane::correction
