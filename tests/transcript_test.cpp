// What becomes of a transcript in the whole application: spoken commands
// against the dev service's AI endpoint, the selection read through the
// simulated desktop's clipboard, the text typed into the focused field, and
// the wrong-language prompt on the manual clock.

#include "app/recording/processor/transcript.h"

#include <future>

#include "app/indicator/indicator.h"
#include "app/ui/main_window.h"
#include "app/recording/processor/spoken_commands.h"
#include "app/recording/controller.h"
#include "app/recording/processor/language.h"
#include "ov-backend/auth.h"
#include "ov-os/sim/sim_microphones.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using Controller = recording::RecordingController;
using indicator::Indicator;
using ov::backend::TranscriptionResult;
using ov::dev_service::Fault;

// Used as every context's start_ms; the transcription-complete event is expected to return it as
// takeId.
constexpr uint64_t kTakeId = 1'765'000'000'123;

class Transcripts : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    start();
    wait_for_startup_record();
    ready_main_page();
    // The real controller, cast to its concrete type. The test calls its members and reads its
    // language-prompt slot, which the base interface does not offer.
    controller = std::dynamic_pointer_cast<Controller>(app()->recording_controller.get());
    ASSERT_NE(controller, nullptr);
  }

  // Runs `call` on its own thread; whenever it waits on the clock, time moves
  // by `step`. Returns its result.
  template <class F>
  auto with_clock(F call, std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    // The call runs on its own thread. The loop advances the manual clock by step whenever a
    // waiter is blocked on it. Real time, bounded by kLimit, ends the loop if the call hangs.
    auto done = std::async(std::launch::async, std::move(call));
    const auto real_deadline = std::chrono::steady_clock::now() + kLimit;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < real_deadline) {
      // The 2 ms timeout keeps the loop checking the future often while nothing is waiting on the
      // clock.
      if (clock->wait_for_blocked_waiters(1, std::chrono::milliseconds(2))) clock->advance(step);
    }
    EXPECT_EQ(done.wait_for(kLimit), std::future_status::ready) << "the call did not finish";
    // get() also rethrows anything the call threw.
    return done.get();
  }

  // Notes is frontmost with an empty focused field.
  void open_notes() {
    // The returned id is what field_text and set_selection take later. Accessibility is marked
    // trusted on the simulated desktop.
    notes = desktop->launch_app({.bundle_id = "com.example.Notes", .name = "Notes"});
    desktop->set_frontmost(notes);
    desktop->set_accessibility_trusted(true);
  }
  // A dictation's context aimed at Notes; `session` when the indicator shows one.
  recording::DictationContext context(std::optional<std::string> session = std::nullopt) {
    // Each context gets a fresh cancel token and fresh stats, so cancelling one dictation leaves
    // the others untouched.
    return recording::DictationContext{.target_app = app()->platform_object->frontmost_app(),
                                       .focus = {.status = recording::FocusStatus::App},
                                       .indicator_session = std::move(session),
                                       .cancel = std::make_shared<ov::backend::CancelToken>(),
                                       .start_ms = kTakeId,
                                       .stats = std::make_shared<SharedDictationStats>()};
  }
  void set_user(std::function<void(ov::core::config::UserConfig&)> change) {
    // update_user must report success, or the test stops here.
    ASSERT_TRUE(app()->settings_store->update_user(std::move(change)));
  }
  std::expected<void, recording::DictationFailure> handle(const recording::DictationContext& ctx,
                                                          const std::string& transcript,
                                                          std::optional<TranscriptionResult> result = std::nullopt,
                                                          std::string language = "en") {
    // By default the transcription result just echoes the transcript as English. The language
    // argument is passed on separately.
    if (!result) result = TranscriptionResult{.text = transcript, .detected_language = "en"};
    return with_clock([&] {
      return recording::handle_transcript(*app(), *controller, ctx, std::nullopt, transcript, language, result);
    });
  }
  std::vector<Json> events_named(std::string_view name) const {
    // Payloads of page events with this name, in the order they were sent.
    std::vector<Json> out;
    for (const auto& e : page_events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // The indicator, with a window and `session` as its current session.
  std::string indicator_session() {
    auto handle = app()->indicator_handle.get();
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(handle->post_window_creation());
    // Takes the next session id from the indicator's counter. The job below makes it current and
    // shows the pill in its recording state.
    const auto session = indicator::take_indicator_session_id(*handle->session_counter());
    on_indicator([session](Indicator& i) {
      i.session_state.current_session_id = session;
      (void)i.show_surface(indicator::IndicatorSurface::Pill, indicator::visual::Recording{session, 1000});
    });
    return session;
  }
  // Runs `job` on the indicator thread (after every job posted before it).
  template <class F>
  auto on_indicator(F job) -> decltype(job(std::declval<Indicator&>())) {
    using R = decltype(job(std::declval<Indicator&>()));
    // The promise's type follows the job's result. The void case needs its own branch, because
    // set_value(job(i)) cannot take a void result. Jobs run in posting order, so this is also a
    // barrier for earlier jobs.
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    EXPECT_TRUE(app()->indicator_handle.get()->job_sender().post([job, done](Indicator& i) {
      if constexpr (std::is_void_v<R>) {
        job(i);
        done->set_value();
      } else {
        done->set_value(job(i));
      }
    }));
    EXPECT_EQ(future.wait_for(kLimit), std::future_status::ready);
    return future.get();
  }
  // The last "visual-state" the indicator's page received.
  Json last_indicator_state() const {
    Json last;
    // Scans all of the indicator page's events. The result is an empty Json if no visual-state was
    // sent.
    for (const auto& e : backend->events(std::string(indicator::kIndicatorLabel)))
      if (e.name == "visual-state") last = e.payload;
    return last;
  }
  indicator::VisualKind indicator_kind() {
    return on_indicator([](Indicator& i) { return i.session_state.current_kind; });
  }
  bool indicator_shown() {
    return on_indicator([](Indicator& i) { return i.shown(); });
  }
  std::optional<recording::PendingLanguagePrompt> waiting_prompt() {
    auto& slot = *controller->language_prompts;
    // Copies the prompt under the slot's mutex, so the check is not torn by the controller's
    // threads.
    std::lock_guard lock(slot.mutex);
    return slot.prompt;
  }

  std::shared_ptr<Controller> controller;
  int32_t notes = 0;
};

TEST_F(Transcripts, AProcessAi503IsRetriedAfter200And400And800MsThenGivesUp) {
  sign_in();
  // Four 503s cover the first exchange and all three retries, so every attempt fails.
  service.service().add_fault(Fault{.path = "/api/ai/process-ai", .count = 4, .status = 503});
  const recording::CommandMatch command{
      .instruction = "yes", .clipboard_content = "Lunch?", .mode = recording::CommandMode::Reply};
  struct Report {
    bool retrying;
    uint32_t attempt;
    ov::core::runtime::Instant at;
  };
  std::vector<Report> reports;
  std::mutex reports_mutex;
  // Called on each retry-state change. The recorded clock time lets the waits between reports be
  // measured.
  app()->backend->set_retry_observer([&](bool retrying, uint32_t attempt, uint32_t max) {
    std::lock_guard lock(reports_mutex);
    EXPECT_EQ(max, 3u);
    reports.push_back({retrying, attempt, clock->now()});
  });
  const auto result = with_clock([&] {
    return recording::send_ai_command(*app()->backend, command, "respond with yes",
                                      std::make_shared<ov::backend::CancelToken>());
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (recording::AiFailure{recording::AiFailure::Kind::Other,
                                                  "Backend service temporarily unavailable. Please try again."}));
  const auto requests = service.service().requests_to("/api/ai/process-ai");
  // Four requests in all: one first attempt and three retries.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].json_body(),
            (Json{{"text", "respond with yes"},
                  {"options", Json{{"mode", "reply"}, {"prompt", "yes"}, {"clipboardContent", "Lunch?"}}}}));
  // Each failure announces retry n; the exchange after it is announced once
  // the wait of 200 × 2^(n-1) ms has passed (the test's clock moves in 1 ms
  // steps, so a few more may pass before the announcement); the last
  // failure ends the retry state.
  {
    std::lock_guard lock(reports_mutex);
    // Seven reports: an announcement and a resumption for each of the 3 retries, then the final
    // report ending the retry state at attempt 3.
    ASSERT_EQ(reports.size(), 7u);
    const int64_t waits[] = {200, 400, 800};
    for (size_t n = 0; n < 3; ++n) {
      const auto& announced = reports[2 * n];
      // For retry n + 1, the expected wait is 200 × 2^n, so 200, 400 and 800 ms.
      const auto& resumed = reports[2 * n + 1];
      EXPECT_TRUE(announced.retrying);
      EXPECT_EQ(announced.attempt, n + 1);
      EXPECT_FALSE(resumed.retrying);
      EXPECT_EQ(resumed.attempt, n + 1);
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(resumed.at - announced.at).count();
      EXPECT_GE(waited, waits[n]) << "retry " << n + 1;
      // Real time: a loaded (or sanitized) run may be late, and under twice the
      // wait still tells each step from the next.
      EXPECT_LT(waited, 2 * waits[n]) << "retry " << n + 1;
    }
    EXPECT_FALSE(reports.back().retrying);
    EXPECT_EQ(reports.back().attempt, 3u);
  }

  // A 408 is not retried.
  service.service().clear_requests();
  // A single 408 ends the call at once, with its own message and no second request.
  service.service().add_fault(Fault{.path = "/api/ai/process-ai", .count = 1, .status = 408});
  const auto timed_out =
      with_clock([&] { return recording::send_ai_command(*app()->backend, command, "respond with yes", nullptr); });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text, "AI processing timed out. Try a shorter or simpler request.");
  EXPECT_EQ(service.service().requests_to("/api/ai/process-ai").size(), 1u);

  // The dev service's answer once it is reachable.
  const auto answered =
      with_clock([&] { return recording::send_ai_command(*app()->backend, command, "respond with yes", nullptr); });
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, std::optional<std::string>("Reply (yes) to: Lunch?"));
}

TEST_F(Transcripts, ADictatedTextIsTypedTrimmedWithOneBlankAndAnnouncedAsDictated) {
  open_notes();
  // With command modes off, the whole transcript is dictation.
  set_user([](auto& u) { u.ai_command_modes_enabled = false; });
  ASSERT_TRUE(handle(context(), "Hello world."));
  // One blank follows the inserted text, ready for the next dictation.
  EXPECT_EQ(desktop->field_text(notes), "Hello world. ");
  auto complete = events_named("transcription-complete");
  ASSERT_EQ(complete.size(), 1u);
  // A plain dictation has a null aiMode and reports the detected language.
  EXPECT_EQ(complete[0], (Json{{"text", "Hello world."},
                               {"originalTranscription", "Hello world."},
                               {"aiMode", nullptr},
                               {"detectedLanguage", "en"},
                               {"takeId", kTakeId}}));
  EXPECT_EQ(log_count("dictation ok: "), 1u);

  // With commands off, a command word is ordinary dictation.
  ASSERT_TRUE(handle(context(), "Rewrite. Make it formal"));
  // The second text is appended after the first one's blank.
  EXPECT_EQ(desktop->field_text(notes), "Hello world. Rewrite. Make it formal ");
  EXPECT_TRUE(service.service().requests_to("/api/ai/process-ai").empty());

  // A cancelled dictation inserts and announces nothing.
  auto cancelled = context();
  // Cancelled before handling begins. The call still succeeds, but nothing is typed and the event
  // count stays at the two from above.
  cancelled.cancel->cancel();
  ASSERT_TRUE(handle(cancelled, "Not this"));
  EXPECT_EQ(desktop->field_text(notes), "Hello world. Rewrite. Make it formal ");
  EXPECT_EQ(events_named("transcription-complete").size(), 2u);
}

// The pipeline keeps its compiled dictionary between dictations; a change
// to the entries is seen by the next one.
TEST_F(Transcripts, TheNextDictationUsesTheDictionaryAsTheUserLeftIt) {
  open_notes();
  set_user([](auto& u) {
    u.ai_command_modes_enabled = false;
    // A Word-mode entry turning the phrase "acme corp" into "Acme Corp.".
    u.dictionary.entries = {{"a", "acme corp", "Acme Corp.", false, ov::core::config::MatchMode::Word}};
  });
  ASSERT_TRUE(handle(context(), "I work at acme corp"));
  EXPECT_EQ(desktop->field_text(notes), "I work at Acme Corp. ");
  // A changed correction shows up in the very next dictation.
  set_user([](auto& u) { u.dictionary.entries.edit()[0].correction = "ACME"; });
  ASSERT_TRUE(handle(context(), "acme corp again"));
  EXPECT_EQ(desktop->field_text(notes), "I work at Acme Corp. ACME again ");
  // With the entries cleared, the phrase is typed as spoken.
  set_user([](auto& u) { u.dictionary.entries.edit().clear(); });
  ASSERT_TRUE(handle(context(), "acme corp"));
  EXPECT_EQ(desktop->field_text(notes), "I work at Acme Corp. ACME again acme corp ");
}

TEST_F(Transcripts, OnlyAFormattedTakeThatChangedShowsTheComparison) {
  open_notes();
  // The original differs from the text only by surrounding blanks, which counts as unchanged.
  const TranscriptionResult same{
      .text = "Hello world.", .original_transcription = " Hello world. ", .ai_mode = "autoformat"};
  auto session = indicator_session();
  ASSERT_TRUE(handle(context(session), "Hello world.", same));
  // With equal texts, the session ends without a comparison and hides the indicator.
  EXPECT_FALSE(indicator_shown()) << "equal texts: the session ends plainly";
  EXPECT_NE(indicator_kind(), indicator::VisualKind::MagicFormatted);

  const TranscriptionResult changed{
      .text = "Hello, world.", .original_transcription = "hello world", .ai_mode = "autoformat"};
  session = indicator_session();
  ASSERT_TRUE(handle(context(session), "Hello, world.", changed));
  // A real change leaves the indicator showing the formatted comparison.
  EXPECT_EQ(indicator_kind(), indicator::VisualKind::MagicFormatted);
  EXPECT_TRUE(indicator_shown());
  // One timer under this key is expected; the message names it.
  EXPECT_EQ(on_indicator([](Indicator& i) { return i.session_state.timers.count(2); }), 1u)
      << "the 45 s failsafe is armed";

  // Silent: hidden at once, no comparison.
  set_user([](auto& u) { u.realtime_transcription.magic_formatter_silent = true; });
  session = indicator_session();
  // In silent mode the same change hides the indicator at once and shows no comparison.
  ASSERT_TRUE(handle(context(session), "Hello, world.", changed));
  EXPECT_FALSE(indicator_shown());
  EXPECT_NE(indicator_kind(), indicator::VisualKind::MagicFormatted);
  // The text is inserted in all three cases, whatever the indicator shows.
  EXPECT_EQ(desktop->field_text(notes), "Hello world. Hello, world. Hello, world. ");
}

TEST_F(Transcripts, ASpokenReplyAnswersTheClipboardThroughTheEnglishRow) {
  sign_in();
  open_notes();
  set_user([](auto& u) { u.user_name = "Ada"; });
  desktop->set_pasteboard_text("Lunch at noon?");
  // The transcript's language tag is "de-DE", yet the English command word "Reply" is still
  // recognised.
  ASSERT_TRUE(handle(context(), "Reply, thanks for the update", std::nullopt, "de-DE"));
  const auto requests = service.service().requests_to("/api/ai/process-ai");
  ASSERT_EQ(requests.size(), 1u);
  // The prompt is the text after "Reply, ". The clipboard contents and the user's name go with it.
  EXPECT_EQ(requests[0].json_body(), (Json{{"text", "Reply, thanks for the update"},
                                           {"options", Json{{"mode", "reply"},
                                                            {"prompt", "thanks for the update"},
                                                            {"clipboardContent", "Lunch at noon?"},
                                                            {"userName", "Ada"}}}}));
  // The AI answer is typed with no trailing blank, unlike dictation.
  EXPECT_EQ(desktop->field_text(notes), "Reply (thanks for the update) to: Lunch at noon?\nAda");
  const auto complete = events_named("transcription-complete");
  ASSERT_EQ(complete.size(), 1u);
  // A command's event has aiMode set and no detectedLanguage key.
  EXPECT_EQ(complete[0], (Json{{"text", "Reply (thanks for the update) to: Lunch at noon?\nAda"},
                               {"originalTranscription", "Reply, thanks for the update"},
                               {"aiMode", "reply"},
                               {"takeId", kTakeId}}));
  // 52 is the length of the inserted answer: 48 characters before the line break, the break
  // itself, and the 3 of "Ada".
  EXPECT_EQ(log_count("command ok: reply, 52 chars, total "), 1u);
}

TEST_F(Transcripts, ASpokenRewriteReplacesTheSelectionAndWithoutOneSendsNothing) {
  sign_in();
  open_notes();
  desktop->set_field_text(notes, "hey there");
  // The selection runs from 0 to 9, which covers all of "hey there". That text is sent, and the
  // answer replaces it.
  desktop->set_selection(notes, 0, 9);
  ASSERT_TRUE(handle(context(), "Rewrite. Make it formal"));
  const auto requests = service.service().requests_to("/api/ai/process-ai");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json_body()->at("options"),
            (Json{{"mode", "rewrite"}, {"prompt", "Make it formal"}, {"selectedText", "hey there"}}));
  EXPECT_EQ(desktop->field_text(notes), "Rewritten (Make it formal): hey there");

  // Nothing selected: three attempts, the error line and the failure summary.
  desktop->set_field_text(notes, "");
  service.service().clear_requests();
  // The colon form is recognised too. With nothing selected, no request is sent and the field is
  // left unchanged.
  ASSERT_TRUE(handle(context(), "rewrite: shorter"));
  EXPECT_EQ(log_count("Rewrite needs selected text; none captured in Notes (empty, 3 attempts) [E-SEL-01]"), 1u);
  EXPECT_EQ(log_count("dictation failed [E-SEL-01]"), 1u);
  EXPECT_TRUE(service.service().requests_to("/api/ai/process-ai").empty());
  EXPECT_EQ(desktop->field_text(notes), "");

  // Signed out: the caller gets the failure, nothing is sent.
  ov::backend::set_session(*app()->backend->auth, std::nullopt);
  desktop->set_field_text(notes, "text");
  desktop->set_selection(notes, 0, 4);
  const auto signed_out = handle(context(), "Rewrite, shorter");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), (recording::DictationFailure{recording::DictationFailure::Kind::SignedOut,
                                                             "Your session expired. Please sign in again."}));
  EXPECT_TRUE(service.service().requests_to("/api/ai/process-ai").empty());
}

// Forwards every record to `next` and, the first time `message` is written,
// runs `hook` on the writing thread first: a way to act at one exact point of
// an operation under test.
class HookedSink final : public ov::core::log::Sink {
 public:
  HookedSink(std::shared_ptr<ov::core::log::Sink> next, std::string message, std::function<void()> hook)
      : next_(std::move(next)), message_(std::move(message)), hook_(std::move(hook)) {}
  bool enabled(ov::core::log::Level level, std::string_view target) const override {
    // Levels up to Info, in the enum's order, stay enabled even when next_ would drop them. The
    // watched message therefore still reaches write().
    return next_->enabled(level, target) || level <= ov::core::log::Level::Info;
  }
  void write(ov::core::log::Level level, std::string_view target, std::string_view message) override {
    // std::exchange empties hook_ before calling it. The hook runs once, and a record written from
    // inside it cannot set it off again.
    if (message == message_ && hook_) std::exchange(hook_, {})();
    // Forwarding is still left to next_'s own filter.
    if (next_->enabled(level, target)) next_->write(level, target, message);
  }

 private:
  std::shared_ptr<ov::core::log::Sink> next_;
  std::string message_;
  std::function<void()> hook_;
};

class LanguagePrompts : public Transcripts {
 protected:
  void SetUp() override {
    Transcripts::SetUp();
    // With automatic language and two favourites, a transcript heard in neither favourite triggers
    // a prompt.
    set_user([](auto& u) {
      u.language = "auto";
      u.favorite_languages = {"en", "fr"};
    });
  }
  std::expected<void, recording::DictationFailure> check(const recording::DictationContext& ctx,
                                                         const TranscriptionResult& result) {
    // The audio is passed, so a chosen language can transcribe the same take again.
    return with_clock([&] { return recording::check_language(*app(), *controller, ctx, &audio, result); });
  }
  const ov::core::audio::Bytes audio = ov::core::audio::Bytes(32'000, 1);
  // German is outside the favourites, so it is the case that asks.
  const TranscriptionResult german{.text = "Guten Morgen", .detected_language = "de"};
};

TEST_F(LanguagePrompts, ADismissalEndsOnlyThePromptItWasMeantFor) {
  open_notes();
  const auto first_session = indicator_session();
  // Called directly, because asking waits on nothing.
  ASSERT_TRUE(recording::check_language(*app(), *controller, context(first_session), &audio, german));
  const auto first = waiting_prompt();
  ASSERT_TRUE(first);

  // A newer prompt takes the slot at the very moment the dismissal of the
  // first one is under way.
  recording::PendingLanguagePrompt newer{.generation = first->generation + 1, .context = context("indicator-session-99")};
  const auto newer_resolved = newer.resolved;
  // The hook swaps the slot's prompt at the moment the dismissal logs its message, so the
  // dismissal runs against a slot that already holds the newer prompt.
  ov::core::log::set_sink_for_testing(
      std::make_shared<HookedSink>(logger, "Wrong-language prompt dismissed; inserting nothing", [&] {
        auto& slot = *controller->language_prompts;
        std::lock_guard lock(slot.mutex);
        slot.prompt = newer;
      }));
  recording::language_prompt_dismissed(*app(), *controller, first_session);
  ov::core::log::set_sink_for_testing(logger);

  // The first prompt is resolved, while the newer one stays waiting and unresolved.
  EXPECT_TRUE(first->resolved->load());
  const auto waiting = waiting_prompt();
  ASSERT_TRUE(waiting) << "the newer prompt was dismissed in place of the first";
  EXPECT_EQ(waiting->context.indicator_session, "indicator-session-99");
  EXPECT_FALSE(newer_resolved->load());
}

TEST_F(LanguagePrompts, OneOrSixFavouritesOrAFavouriteHeardInsertAtOnce) {
  open_notes();
  // With one favourite there is nothing to choose. Six favourites also insert at once, and so does
  // a heard language that is a favourite.
  set_user([](auto& u) { u.favorite_languages = {"en"}; });
  ASSERT_TRUE(check(context(indicator_session()), german));
  set_user([](auto& u) { u.favorite_languages = {"en", "fr", "es", "it", "pt", "nl"}; });
  ASSERT_TRUE(check(context(indicator_session()), german));
  set_user([](auto& u) { u.favorite_languages = {"en", "de"}; });
  ASSERT_TRUE(check(context(indicator_session()), german));
  EXPECT_EQ(desktop->field_text(notes), "Guten Morgen Guten Morgen Guten Morgen ");
  EXPECT_EQ(log_count("Asked user to confirm language"), 0u);
  EXPECT_FALSE(waiting_prompt());
  // Each insert sends one transcription-final.
  EXPECT_EQ(events_named("transcription-final").size(), 3u);

  // Without an indicator session there is no one to ask.
  set_user([](auto& u) { u.favorite_languages = {"en", "fr"}; });
  // With no indicator session there is nowhere to show the question, so the text is inserted as
  // heard and E-LNG-01 is logged.
  ASSERT_TRUE(check(context(), german));
  EXPECT_EQ(log_count("Language check couldn't ask; inserted as-is (heard de, expected en, fr) [E-LNG-01]"), 1u);
}

TEST_F(LanguagePrompts, ASecondPromptSupersedesTheFirstAndANewRecordingResolvesIt) {
  desktop->system().set_microphone_status(3);
  // A plugged microphone for the begin_recording call near the end.
  desktop->microphones().plug(ov::os::sim::simple_microphone("mic-1", "Studio Mic", 16000), true);
  open_notes();
  const auto first_session = indicator_session();
  const auto first = context(first_session);
  ASSERT_TRUE(check(first, german));
  EXPECT_EQ(log_count("Asked user to confirm language (heard de, expected en, fr)"), 1u);
  auto prompt = waiting_prompt();
  ASSERT_TRUE(prompt);
  // The candidates are the favourites with their display names.
  EXPECT_EQ(prompt->candidates, (std::vector<indicator::LanguageCandidate>{{"en", "English"}, {"fr", "French"}}));
  EXPECT_EQ(indicator_kind(), indicator::VisualKind::LanguageConfirm);
  const auto first_resolved = prompt->resolved;
  EXPECT_EQ(desktop->field_text(notes), "") << "the transcript waits for the answer";

  const auto second_session = indicator_session();
  // A second prompt resolves the first and takes the slot.
  ASSERT_TRUE(check(context(second_session), german));
  prompt = waiting_prompt();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->context.indicator_session, second_session);
  EXPECT_TRUE(first_resolved->load());
  EXPECT_FALSE(prompt->resolved->load());

  // An answer for the older session is ignored; one not offered is logged.
  with_clock([&] { recording::language_prompt_selected(*app(), *controller, first_session, "fr"); });
  with_clock([&] { recording::language_prompt_selected(*app(), *controller, second_session, "de"); });
  EXPECT_EQ(log_count("Language answer not in the expected set; ignored (de) [E-LNG-02]"), 1u);
  EXPECT_TRUE(waiting_prompt());

  // A new recording resolves the prompt (here a start that then stops at the sign-in check).
  ASSERT_TRUE(with_clock([&] { return controller->begin_recording(); }));
  EXPECT_FALSE(waiting_prompt());
  EXPECT_TRUE(prompt->resolved->load());
  EXPECT_EQ(log_count("Recording blocked: user not authenticated"), 1u);
  EXPECT_EQ(desktop->field_text(notes), "");
}

TEST_F(LanguagePrompts, AnUnansweredPromptTimesOutAfterThirtySeconds) {
  open_notes();
  const auto session = indicator_session();
  // Asking waits on nothing, so the clock stands still until the test moves it.
  ASSERT_TRUE(recording::check_language(*app(), *controller, context(session), &audio, german));
  ASSERT_TRUE(waiting_prompt());
  // 29999 ms plus 1 ms reaches the 30 s limit. The prompt is discarded, the indicator hides and
  // nothing is typed.
  clock->advance(std::chrono::milliseconds(29'999));
  EXPECT_TRUE(waiting_prompt());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(waiting_prompt());
  EXPECT_EQ(log_count("Wrong-language prompt timed out; discarding audio, inserting nothing"), 1u);
  EXPECT_FALSE(indicator_shown());
  EXPECT_EQ(desktop->field_text(notes), "");
}

TEST_F(LanguagePrompts, AnAnswerTranscribesTheTakeAgainInTheChosenLanguage) {
  sign_in();
  open_notes();
  const auto session = indicator_session();
  ASSERT_TRUE(check(context(session), german));
  // The next transcription the dev service returns, used for the second pass.
  service.service().queue_transcript({.text = "Bonjour", .detected_language = "fr"});
  with_clock([&] { recording::language_prompt_selected(*app(), *controller, session, "fr"); });
  EXPECT_EQ(desktop->field_text(notes), "Bonjour ");
  const auto uploads = service.service().requests_to("/api/ai/transcribe");
  ASSERT_FALSE(uploads.empty());
  // The new upload names the chosen language.
  EXPECT_EQ(uploads.back().query_value("language"), "fr");
  EXPECT_FALSE(waiting_prompt());
  const auto finals = events_named("transcription-final");
  ASSERT_EQ(finals.size(), 2u);
  // The second transcription-final carries the re-transcribed text.
  EXPECT_EQ(finals[1]["text"], "Bonjour");
  EXPECT_EQ(log_count("Wrong-language prompt selection received (fr)"), 1u);
}

TEST_F(LanguagePrompts, AFailedReTranscriptionOrADismissalInsertsNothing) {
  sign_in();
  open_notes();
  auto session = indicator_session();
  ASSERT_TRUE(check(context(session), german));
  // More faults than the second pass makes requests, so it fails.
  service.service().add_fault(Fault{.path = "/api/ai/transcribe", .count = 5, .status = 400});
  with_clock([&] { recording::language_prompt_selected(*app(), *controller, session, "fr"); });
  // The line starts with this prefix and ends with the code. The detail between them is left
  // unchecked.
  EXPECT_EQ(log_count("Re-transcribing in French failed ("), 1u);
  EXPECT_EQ(log_count(") [E-TRX-08]"), 1u);
  EXPECT_FALSE(waiting_prompt());
  EXPECT_EQ(indicator_kind(), indicator::VisualKind::InsertionFailure) << "\"Couldn't transcribe\"";
  EXPECT_EQ(desktop->field_text(notes), "");
  // Its time over, the failure ends the session as the prompt's failure.
  on_indicator([](Indicator& i) { i.on_indicator_ready(); });
  clock->advance(std::chrono::milliseconds(3499));
  EXPECT_EQ(indicator_kind(), indicator::VisualKind::InsertionFailure);
  clock->advance(std::chrono::milliseconds(1));
  const Json ended{{"kind", "hidden"}, {"sessionId", session}, {"reason", "language-confirm-failed"}};
  // The hidden state reaches the page asynchronously, so the test waits for it.
  EXPECT_TRUE(eventually([&] { return last_indicator_state() == ended; })) << last_indicator_state().dump();

  session = indicator_session();
  ASSERT_TRUE(check(context(session), german));
  // The page's answers: an empty language is refused, an older session's
  // dismissal does nothing, this session's ends the prompt.
  EXPECT_EQ(call(*backend, "indicator", "language_confirm_select", {{"sessionId", session}, {"language", ""}}),
            ov::webview::CommandAnswer(std::unexpected(std::string("Missing language"))));
  // A dismissal naming another session succeeds but leaves the prompt waiting, and nothing is
  // logged.
  EXPECT_TRUE(call(*backend, "indicator", "language_confirm_dismiss", {{"sessionId", "indicator-session-0"}}));
  EXPECT_TRUE(waiting_prompt());
  EXPECT_EQ(log_count("Wrong-language prompt dismissed; inserting nothing"), 0u);
  // Only this session's dismissal ends the prompt and hides the indicator.
  EXPECT_TRUE(call(*backend, "indicator", "language_confirm_dismiss", {{"sessionId", session}}));
  EXPECT_EQ(log_count("Wrong-language prompt dismissed; inserting nothing"), 1u);
  EXPECT_FALSE(waiting_prompt());
  EXPECT_FALSE(indicator_shown());
  EXPECT_EQ(desktop->field_text(notes), "");
}

}  // namespace
}  // namespace orvane::testing
