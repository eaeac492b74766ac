#pragma once
// Correction learning inside the application: the observer thread and its
// channel, the inserter's hook that feeds it, and the suggestion time-out.

#include <memory>
#include <optional>
#include <string>

#include "app/correction/observer.h"

namespace orvane {
class App;
}

namespace orvane::correction {

// Learning may run: the App exists, the setting is on and the process is
// trusted for Accessibility (asked only when the setting is on).
bool correction_learning_allowed(const std::weak_ptr<App>& app);

// Posts to the observer; dropped before the observer started or after it
// stopped. Never blocks.
void notify_correction_observer(App& app, CorrectionObserverMessage message);

// The observer's view of the App; holds it weakly.
std::shared_ptr<CorrectionHost> make_app_correction_host(std::weak_ptr<App> app);

// Creates the channel, keeps its sending end in the App, installs the
// inserter's hook and starts the "ov-correction" thread. False when the
// thread could not be started.
bool start_correction_observer(const std::shared_ptr<App>& app);

// The quit path: the last watch is finished (recorded), then the thread ends.
void stop_correction_observer(App& app);

// What the end of a dictation offers in its own session: the queued pair,
// only while the setting is on (a pair left in the file stays queued).
std::optional<WordSubstitution> suggestion_for_dictation_end(App& app);

// Run when the suggestion card was left unanswered: the queued pair is
// dropped (records stay, so the same correction is offered again when seen
// again) and the session hidden.
void dictionary_suggestion_timeout_task(const std::weak_ptr<App>& app, const std::string& session);

}  // namespace orvane::correction
