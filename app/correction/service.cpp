/*
 * Connects correction learning to the App. An adapter gives the observer thread weak, lock-guarded
 * access to the correction store, the platform focus and the suggestion indicator, and an inserter
 * hook turns each insertion into a watch request on the observer's channel. Start publishes a
 * CorrectionObserverLink, installs the hook and runs the observer on a detached thread, which
 * signals the link's ended channel when it returns. Stop sends a shutdown signal, closes the
 * channel and waits briefly for that signal. Every shown read or change of the correction store
 * holds correction_mutex.
 */
#include "app/correction/service.h"

#include <system_error>

#include "app/app.h"
#include "ov-core/runtime/thread.h"

namespace orvane::correction {

namespace {

// Longer only when a field read hangs; each read is bounded by its own
// timeout.
constexpr auto kObserverStopWait = std::chrono::seconds(1);

class AppCorrectionHost final : public CorrectionHost {
 public:
  explicit AppCorrectionHost(std::weak_ptr<App> app) : app_(std::move(app)) {}

  // The setting and the Accessibility trust are checked on every call, so turning the setting off
  // takes effect on the next check.
  bool learning_allowed() override { return correction_learning_allowed(app_); }

  ov::platform::FocusSnapshot focus_snapshot() override {
    auto app = app_.lock();
    // When the App is gone the snapshot is built from nullptr.
    return app ? app->platform_object->focus_snapshot() : nullptr;
  }

  bool withdraw_reverted_suggestion(const std::vector<std::string>& originals) override {
    auto app = app_.lock();
    if (!app) return false;
    // The same mutex guards the dictation-end read and the timeout clear, so a withdrawal cannot
    // interleave with them.
    std::lock_guard lock(app->correction_mutex);
    return app->correction_store.withdraw_reverted_suggestion(originals);
  }

  std::optional<WordSubstitution> record_corrections(const std::vector<WordSubstitution>& pairs,
                                                     const std::optional<std::string>& app_id,
                                                     uint64_t now_ms) override {
    auto app = app_.lock();
    if (!app) return std::nullopt;
    std::lock_guard lock(app->correction_mutex);
    // The queued pair is read under the same lock as the recording, so the timeout task cannot
    // clear it between the two calls; a false from record_corrections yields no suggestion at all.
    if (!app->correction_store.record_corrections(pairs, app_id, now_ms)) return std::nullopt;
    return app->correction_store.queued_suggestion();
  }

  void offer_suggestion(const WordSubstitution& pair) override {
    if (auto indicator = indicator_of(app_)) indicator->offer_dictionary_suggestion(pair);
  }

  void hide_withdrawn_suggestion() override {
    if (auto indicator = indicator_of(app_)) indicator->hide_suggestion_surface(kSuggestionWithdrawnReason);
  }

 private:
  // Null when the App is gone or its indicator slot holds nothing, which makes both callers do
  // nothing.
  static std::shared_ptr<SuggestionIndicator> indicator_of(const std::weak_ptr<App>& weak) {
    auto app = weak.lock();
    return app ? app->suggestion_indicator.get() : nullptr;
  }

  // Held weakly, so a thread that keeps this host does not keep the App alive.
  std::weak_ptr<App> app_;
};

// Every successful insertion is watched for corrections.
class ObserverHook final : public recording::InsertionHook {
 public:
  explicit ObserverHook(std::weak_ptr<App> app) : app_(std::move(app)) {}
  // Runs for each insertion; when the App is gone the insertion is not watched.
  void on_inserted(std::string_view text, const std::optional<ov::platform::TargetApp>& target) override {
    auto app = app_.lock();
    if (!app) return;
    std::optional<std::string> app_id;
    if (target) app_id = target->id;
    notify_correction_observer(*app, WatchRequestMessage{std::string(text), std::move(app_id)});
  }

 private:
  std::weak_ptr<App> app_;
};

}  // namespace

bool correction_learning_allowed(const std::weak_ptr<App>& weak) {
  auto app = weak.lock();
  // The setting is tested first, so the Accessibility query runs only when learning is on, and it
  // never prompts.
  if (!app || !app->settings_store->correction_learning_enabled()) return false;
  return app->platform_object->accessibility_trusted(ov::platform::AccessibilityPrompt::No);
}

void notify_correction_observer(App& app, CorrectionObserverMessage message) {
  // The send result is discarded; with no link published the message is simply dropped.
  if (auto observer = app.correction_observer.get()) (void)observer->channel->send(std::move(message));
}

std::shared_ptr<CorrectionHost> make_app_correction_host(std::weak_ptr<App> app) {
  return std::make_shared<AppCorrectionHost>(std::move(app));
}

bool start_correction_observer(const std::shared_ptr<App>& app) {
  auto link = std::make_shared<CorrectionObserverLink>();
  // A false from set ends here and reports success, with no hook or thread installed for this new
  // link.
  if (!app->correction_observer.set(link)) return true;
  app->inserter->set_insertion_hook(std::make_unique<ObserverHook>(app));
  // The thread gets the link's two channels, a host and the clock by value; it never holds the App
  // itself.
  auto thread =
      app->start_thread("ov-correction", [channel = link->channel, ended = link->ended,
                                          host = make_app_correction_host(app), clock = app->runtime->clock_ptr()] {
        // ended is sent only after the observer loop returns, which is what the stop path waits
        // for.
        run_correction_observer(channel, host, clock);
        (void)ended->send(true);
      });
  if (!thread) {
    // Insertions still notify the channel; closed, it drops them.
    link->channel->close();
    return false;
  }
  // Detached: stop_correction_observer synchronises through the ended channel, not a join.
  thread->detach();
  return true;
}

void stop_correction_observer(App& app) {
  auto link = app.correction_observer.get();
  if (!link) return;
  // A shutdown that cannot be sent is taken to mean no observer is listening, and the wait below
  // is then skipped.
  const bool running = link->channel->send(SignalMessage{"shutdown"});
  link->channel->close();
  // The last watch is recorded before the process goes.
  if (running) (void)link->ended->recv_for(app.clock(), kObserverStopWait);
}

std::optional<WordSubstitution> suggestion_for_dictation_end(App& app) {
  // With the setting off nothing is offered, but the queued pair is left in the store.
  if (!app.settings_store->correction_learning_enabled()) return std::nullopt;
  std::lock_guard lock(app.correction_mutex);
  return app.correction_store.queued_suggestion();
}

void dictionary_suggestion_timeout_task(const std::weak_ptr<App>& weak, const std::string& session) {
  auto app = weak.lock();
  if (!app) return;
  {
    std::lock_guard lock(app->correction_mutex);
    app->correction_store.clear_queued_suggestion();
  }
  if (auto indicator = app->suggestion_indicator.get()) {
    indicator->hide_indicator_for_session(session, kSuggestionTimeoutReason);
  }
}

}  // namespace orvane::correction
