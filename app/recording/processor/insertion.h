#pragma once
// The last step of a dictation: the text goes to the inserter, the insertion
// marks go into the dictation's statistics, one summary line goes to the log,
// and a failed insertion is reported. Also the repaste key, which inserts the
// last delivered text again into whatever application is frontmost.
//
// Everything here blocks on the inserter or the platform: run it on the
// runtime's blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/recording/inserter.h"
#include "app/recording/records.h"

namespace orvane {
class App;
}

namespace orvane::recording {

struct ProcessorState;

inline constexpr std::string_view kProcessingComplete = "processing-complete";

// Ends the context's indicator session with `reason`: its pending timers are
// dropped and the panel hides while it still shows that session.
void complete_indicator_session(App& app, const DictationContext& context,
                                std::string_view reason = kProcessingComplete);

// The result of an insertion task.
struct InsertTaskResult {
  enum class Kind {
    Inserted,
    // Nothing more to do: the task ended the indicator session itself.
    Handled,
    // The caller reports the failure (`insertion_failed_notice`).
    Failed,
  };
  Kind kind = Kind::Handled;
  // Failed only; none when the inserter gave no details.
  std::optional<InsertionFailure> failure;
};

// Delivers a dictation's final text: remembers it for repaste, inserts it into
// the context's target application, completes the statistics and writes the
// "dictation ok" line, or the failure line with the inserter's code.
InsertTaskResult insert_task(const std::string& text, ProcessorState& processor, App& app,
                             const DictationContext& context);

// Keeps the text for repaste unless it is blank; a blank text leaves the
// previous one in place.
void remember_last_text(ProcessorState& processor, std::string_view text);
// Writes a landed insertion's end, mode and notes into the dictation's statistics.
void note_insertion(const DictationContext& context, const InsertOutcome& outcome, uint64_t now_ms);

// Shows an insertion failure; true when the indicator took the failure over
// (its own timer ends the session), false when the caller ends the session.
bool insertion_failed_notice(App& app, const std::optional<InsertionFailure>& failure, const DictationContext& context);

// Brings the focus target back to the front after the recording: one of the
// application's own windows by its label, else the target application. The
// failure is the platform's text. Blocking.
std::expected<void, std::string> activate_focus_target(App& app, const FocusTarget& focus,
                                                       const std::optional<ov::platform::TargetApp>& target);

// The repaste key: the last delivered text again, into the frontmost
// application. Blocking.
void repaste_last(App& app);

}  // namespace orvane::recording
