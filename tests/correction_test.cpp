// Correction learning in the whole application: text typed into the simulated
// field by the inserter, fixed by the user, learned and offered.

#include <future>

#include "app/correction/service.h"
#include "app/indicator/indicator.h"
#include "ov-core/correction/learning.h"
#include "ov-platform/testing/drive_clock.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using ov::core::correction::WordSubstitution;
using ov::os::sim::FieldEdit;

// Fixture with a simulated frontmost app whose field starts as "Note: ", so inserted text shows up
// after that.
class CorrectionLearning : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    pid = desktop->launch_app({.bundle_id = "com.example.Notes", .name = "Notes"});
    desktop->set_frontmost(pid);
    desktop->set_field_text(pid, "Note: ");
  }

  // Starts the application with its indicator window loaded and ready, so
  // suggestion cards reach the indicator page.
  void start_learning() {
    start();
    ASSERT_TRUE(eventually([&] { return app()->indicator_handle.filled(); }));
    ASSERT_TRUE(app()->indicator_handle.get()->post_window_creation());
    ASSERT_TRUE(eventually([&] {
      auto w = backend->window("indicator");
      return w && !w->panel.scripts.empty();
    }));
    // on_indicator_ready is posted to the indicator's own job queue, and the promise lets the test
    // wait until it has run, so later suggestion cards meet a ready page.
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    ASSERT_TRUE(app()->indicator_handle.get()->job_sender().post([done](indicator::Indicator& i) {
      i.on_indicator_ready();
      done->set_value();
    }));
    ASSERT_EQ(ready.wait_for(kLimit), std::future_status::ready);
  }

  // Collects, in send order, the visual-state events the indicator page received with this kind.
  std::vector<Json> visual_states(std::string_view kind) {
    std::vector<Json> out;
    for (const auto& e : backend->events("indicator"))
      if (e.name == "visual-state" && e.payload.value("kind", "") == kind) out.push_back(e.payload);
    return out;
  }
  // The suggestion cards the indicator page was shown.
  std::vector<WordSubstitution> offered() {
    std::vector<WordSubstitution> out;
    for (const auto& s : visual_states("dictionarySuggestion"))
      out.push_back({s["payload"]["original"].get<std::string>(), s["payload"]["corrected"].get<std::string>()});
    return out;
  }

  // Types the text through the inserter, which hands it to the observer.
  void insert(std::string_view text) {
    auto a = app();
    auto target = a->platform_object->frontmost_app();
    // insert_text runs with the manual clock driven by run_on_manual_clock. inserted_at then marks
    // the point from which run_until measures.
    auto outcome = ov::platform::testing::run_on_manual_clock(
        *clock, [&] { return a->inserter->insert_text(text, target, false, false); });
    ASSERT_TRUE(outcome.inserted);
    inserted_at = clock->now();
  }

  // Moves time on in small steps, giving the other threads a moment to
  // follow each one.
  void run_until(std::chrono::milliseconds since_insertion) {
    // Resumes from the clock's current time. run_until(10s) and then run_until(12s) after one
    // insert add about 200 steps and then 40 more.
    while (clock->now() < inserted_at + since_insertion) {
      clock->advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
  }

  // Copies the records under correction_mutex, the lock the app holds around the learning store.
  std::vector<ov::core::correction::CorrectionRecord> records() {
    auto a = app();
    std::lock_guard lock(a->correction_mutex);
    return a->correction_store.learning_state().records;
  }

  // pid of the simulated app; inserted_at is the clock time just after the last insert.
  int32_t pid = 0;
  ov::core::runtime::Instant inserted_at;
};

TEST_F(CorrectionLearning, AFixTypedInTheFieldIsLearnedAndOfferedAndTheTimeOutClearsIt) {
  start_learning();
  insert("Hello wrold today");
  EXPECT_EQ(desktop->field_text(pid), "Note: Hello wrold today");
  // The edit is scripted 3 s after insertion, yet nothing is learned by 10 s and a record appears
  // by 12 s. Learning therefore waits a fixed time from insertion rather than reacting to the
  // edit.
  desktop->script_field_edits(pid, {FieldEdit{3s, "wrold", "world"}});

  run_until(10s);
  EXPECT_TRUE(records().empty());
  run_until(12s);
  ASSERT_TRUE(eventually([&] { return !records().empty(); }));
  const auto learned = records();
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].original, "wrold");
  EXPECT_EQ(learned[0].corrected, "world");
  // The app id is stored lowercased.
  EXPECT_EQ(learned[0].app_id, "com.example.notes");
  ASSERT_TRUE(eventually([&] { return offered().size() == 1; }));
  EXPECT_EQ(offered()[0], (WordSubstitution{"wrold", "world"}));
  const std::string session = visual_states("dictionarySuggestion")[0]["sessionId"];
  // The queued suggestion is saved in the learning file, not only held in memory.
  auto file = ov::core::read_file(data_dir() / "correction-learning.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"queuedSuggestion\""), std::string::npos);

  // Left unanswered: the pair is no longer queued; the records stay.
  correction::dictionary_suggestion_timeout_task(app(), session);
  ASSERT_TRUE(eventually([&] {
    auto hidden = visual_states("hidden");
    return !hidden.empty() && hidden.back()["sessionId"] == session &&
           hidden.back()["reason"] == "dictionary-suggestion-timeout";
  }));
  {
    auto a = app();
    std::lock_guard lock(a->correction_mutex);
    EXPECT_EQ(a->correction_store.queued_suggestion(), std::nullopt);
  }
  EXPECT_EQ(records().size(), 1u);

  // The same fix made again after the next dictation, in a new field, is
  // offered again.
  correction::notify_correction_observer(*app(), correction::SignalMessage{"next_dictation"});
  desktop->focus_new_field(pid);
  insert("Hello wrold again");
  desktop->script_field_edits(pid, {FieldEdit{1s, "wrold", "world"}});
  run_until(10s);
  ASSERT_TRUE(eventually([&] { return offered().size() == 2; }));
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(offered()[1], (WordSubstitution{"wrold", "world"}));
}

// The suggestion card's buttons, as the indicator page sends them.
TEST_F(CorrectionLearning, TheCardsButtonsAddThePairToTheDictionaryOrSuppressIt) {
  start_learning();
  ready_main_page();
  // Records one correction straight into the store and expects it to be queued, without any field
  // watching.
  auto queue = [&](WordSubstitution pair) {
    auto a = app();
    std::lock_guard lock(a->correction_mutex);
    ASSERT_TRUE(a->correction_store.record_corrections({pair}, "com.example.notes", 1000));
  };
  auto queued = [&] {
    auto a = app();
    std::lock_guard lock(a->correction_mutex);
    return a->correction_store.queued_suggestion();
  };

  queue({"teh", "the"});
  // The session id only has to be present; these values are made up and still accepted.
  ASSERT_TRUE(call(*backend, "indicator", "dictionary_suggestion_accept", Json{{"sessionId", "indicator-session-7"}}));
  const auto entries = app()->settings_store->dictionary_config().entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].incorrect, "teh");
  EXPECT_EQ(entries[0].correction, "the");
  // An accepted pair becomes a whole-word, case-insensitive entry with a generated id, and the
  // main page is told the dictionary changed.
  EXPECT_EQ(entries[0].match_mode, ov::core::config::MatchMode::Word);
  EXPECT_FALSE(entries[0].case_sensitive);
  EXPECT_FALSE(entries[0].id.empty());
  EXPECT_EQ(queued(), std::nullopt);
  EXPECT_TRUE(records().empty()) << "the accepted pair's records are forgotten";
  EXPECT_TRUE(eventually([&] {
    return std::ranges::any_of(page_events(), [](const auto& e) { return e.name == "dictionary-updated"; });
  }));

  queue({"recieve", "receive"});
  ASSERT_TRUE(call(*backend, "indicator", "dictionary_suggestion_dismiss", Json{{"sessionId", "indicator-session-8"}}));
  EXPECT_EQ(queued(), std::nullopt);
  EXPECT_EQ(app()->settings_store->dictionary_config().entries.size(), 1u);
  {
    auto a = app();
    std::lock_guard lock(a->correction_mutex);
    // Dismiss stores the pair's key as suppressed. A later record of the same pair in different
    // case is refused, so suppression ignores case.
    EXPECT_EQ(a->correction_store.learning_state().suppressed_pairs,
              std::vector<std::string>{ov::core::correction::pair_key("recieve", "receive")});
  }
  // Suppressed: the same fix is no longer recorded.
  {
    auto a = app();
    std::lock_guard lock(a->correction_mutex);
    EXPECT_FALSE(a->correction_store.record_corrections({{"Recieve", "Receive"}}, "com.example.notes", 2000));
  }

  // Nothing queued: still answered, nothing added.
  ASSERT_TRUE(call(*backend, "indicator", "dictionary_suggestion_accept", Json{{"sessionId", "indicator-session-9"}}));
  EXPECT_EQ(app()->settings_store->dictionary_config().entries.size(), 1u);
  // Without a sessionId the bridge refuses the call.
  EXPECT_FALSE(call(*backend, "indicator", "dictionary_suggestion_accept").has_value()) << "the session is required";
}

TEST_F(CorrectionLearning, AFixJustBeforeQuittingIsRecordedAndQueuedForTheNextLaunch) {
  start_learning();
  insert("Send it to Jon please");
  desktop->script_field_edits(pid, {FieldEdit{2s, "Jon", "John"}});
  // The quit comes before learning's wait has passed. On a clean exit the pending fix is still
  // recorded and queued in the file, where a fresh store reads it.
  run_until(3s);
  EXPECT_TRUE(records().empty());
  app()->quit("test");
  EXPECT_EQ(finish(), 0);

  // What the next launch finds in the file.
  ov::core::correction::CorrectionLearningStore next(data_dir() / "correction-learning.json");
  EXPECT_EQ(next.queued_suggestion(), (WordSubstitution{"Jon", "John"}));
  ASSERT_EQ(next.learning_state().records.size(), 1u);
}

TEST_F(CorrectionLearning, NothingIsWatchedOrOfferedWhileLearningIsOff) {
  start_learning();
  {
    auto a = app();
    std::lock_guard lock(a->correction_mutex);
    // A record without an app id still queues the pair.
    a->correction_store.record_corrections({{"Jon", "John"}}, std::nullopt, 1);
  }
  EXPECT_EQ(correction::suggestion_for_dictation_end(*app()), (WordSubstitution{"Jon", "John"}));
  // Turning learning off hides the queued pair at dictation end and stops field reading: the read
  // count stays the same and no record is added after the edit.
  ASSERT_TRUE(app()->settings_store->apply_settings_patch(
      ov::core::json::parse(R"({"user": {"correctionLearningEnabled": false}})").value()));
  // The pair stays queued in the file, but no dictation offers it.
  EXPECT_EQ(correction::suggestion_for_dictation_end(*app()), std::nullopt);
  insert("Hello wrold today");
  const size_t reads = desktop->field_content_reads(pid);
  desktop->script_field_edits(pid, {FieldEdit{1s, "wrold", "world"}});
  run_until(12s);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(desktop->field_content_reads(pid), reads);
}

}  // namespace
}  // namespace orvane::testing
