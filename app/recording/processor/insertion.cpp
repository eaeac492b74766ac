/*
 * Delivers a dictation's text to its target and reports the result: insert_task checks
 * cancellation, first-run practice and empty text before inserting, then records timings and a
 * summary in the dictation's stats. The other helpers remember the last text, focus a saved
 * target, notify on failure and repaste into the frontmost application. The last text is shared
 * with repaste_last under last_text_mutex.
 */
#include "app/recording/processor/insertion.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/ui/dialogs.h"
#include "app/speech/dictation.h"
#include "app/indicator/sender.h"
#include "app/recording/controller.h"
#include "app/recording/processor/processor.h"
#include "app/ui/window.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kProcessorTarget = "orvane_lib::recording::processor";
constexpr auto kActivationSettle = std::chrono::milliseconds(80);

}  // namespace

void complete_indicator_session(App& app, const DictationContext& context, std::string_view reason) {
  // No-op when the dictation has no indicator session or the indicator is not running.
  if (!context.indicator_session) return;
  auto handle = app.indicator_handle.get();
  if (!handle) return;
  // The hide job empties the session's timers before it hides the panel.
  indicator::hide_indicator_for_session(handle->job_sender(), context.indicator_session, reason);
}

void note_insertion(const DictationContext& context, const InsertOutcome& outcome, uint64_t now_ms) {
  if (!context.stats) return;
  std::lock_guard lock(context.stats->mutex);
  auto& stats = context.stats->value;
  stats.insert_end = now_ms;
  stats.insert_mode = outcome.mode_label;
  for (auto note : outcome.notes) stats.notes.emplace_back(note);
}

void remember_last_text(ProcessorState& processor, std::string_view text) {
  // Whitespace-only text is not remembered, so a repaste keeps the previous text.
  if (ov::core::unicode::trim_unicode_white_space(text).empty()) return;
  std::lock_guard lock(processor.last_text_mutex);
  processor.last_text = std::string(text);
}

InsertTaskResult insert_task(const std::string& text, ProcessorState& processor, App& app,
                             const DictationContext& context) {
  // Each early exit closes the indicator session and returns a default result; only reaching the
  // inserter yields Inserted or Failed.
  if (context.cancelled()) {
    complete_indicator_session(app, context, kProcessingComplete);
    return {};
  }
  // During the first-run practice the page shows the text; no application gets it.
  if (auto controller = app.recording_controller.get();
      controller && controller->first_run_capture().load(std::memory_order_acquire)) {
    complete_indicator_session(app, context, kProcessingComplete);
    return {};
  }
  if (text.empty()) {
    ov::core::log::info(kProcessorTarget, "Nothing inserted: text empty after processing");
    complete_indicator_session(app, context, kProcessingComplete);
    return {};
  }
  remember_last_text(processor, text);
  if (context.stats) {
    std::lock_guard lock(context.stats->mutex);
    // Stamped before the insert so the stats span the inserter's call.
    context.stats->value.insert_start = wall_ms(app.clock());
  }
  const InsertOutcome outcome = app.inserter->insert_text(text, context.target_app, false, false);
  if (!outcome.inserted) {
    // The inserter's own code is used when it gives one, "E-INS-01" otherwise.
    dictation_summary(context.stats, outcome.code.value_or("E-INS-01"), wall_ms(app.clock()));
    return InsertTaskResult{InsertTaskResult::Kind::Failed, outcome.failure};
  }
  note_insertion(context, outcome, wall_ms(app.clock()));
  // Counts code points, not bytes, for the summary.
  dictation_ok_summary(context.stats, ov::core::code_point_count(text));
  emit_main(app, "paste-preferences-updated");
  return InsertTaskResult{InsertTaskResult::Kind::Inserted, std::nullopt};
}

bool insertion_failed_notice(App& app, const std::optional<InsertionFailure>& failure, const DictationContext&) {
  // The inserter here never meets a target running with raised rights, so
  // the indicator's "Paste blocked" surface is never called for.
  const std::string body = failure ? failure->message
                                   : "Could not insert text into the focused application. Check insertion mode and "
                                     "try again.";
  // The body is the failure's message, or a generic text when there is none.
  show_notification(*app.app_handle, "Orvane: Text insertion failed", body);
  return false;
}

std::expected<void, std::string> activate_focus_target(App& app, const FocusTarget& focus,
                                                       const std::optional<ov::platform::TargetApp>& target) {
  // A target in this application is focused by posting to the app handle; once the post is
  // accepted this returns at once, without the settle pause and without waiting for set_focus.
  if (focus.status == FocusStatus::Own && focus.target) {
    const std::string label = *focus.target;
    if (app.app_handle->post([handle = app.app_handle, label] { (void)handle->backend().set_focus(label); })) {
      return {};
    }
  }
  // Otherwise an external target is activated by bundle id, else "pid:<pid>", else its id; with no
  // bundle id and pid 412 the id is "pid:412".
  if (target) {
    const std::string id = target->bundle_id ? *target->bundle_id
                           : target->pid     ? fmt::format("pid:{}", *target->pid)
                                             : target->id;
    if (auto activated = app.platform_object->activate_app(id); !activated) {
      return std::unexpected(activated.error().text);
    }
  }
  // Gives the activation time to take effect before the caller inserts; also reached with no
  // target at all.
  app.clock().sleep_for(kActivationSettle);
  return {};
}

void repaste_last(App& app) {
  std::optional<std::string> text;
  // A controller of another type leaves the text empty, which reads as nothing to repaste.
  if (auto controller = std::dynamic_pointer_cast<RecordingController>(app.recording_controller.get())) {
    std::lock_guard lock(controller->processor.last_text_mutex);
    text = controller->processor.last_text;
  }
  if (!text) {
    show_notification(*app.app_handle, "Nothing to repaste", "No recent transcription is available yet.");
    return;
  }
  // The paste goes to the application frontmost now, not to the last dictation's target.
  auto front = app.platform_object->frontmost_app();
  // Remembers the frontmost application as the next dictation's fallback target.
  (void)capture_focus_target(*app.platform_object, app.focus_memory);
  const InsertOutcome outcome = app.inserter->insert_text(*text, front, false, false);
  if (outcome.inserted) return;
  show_notification(*app.app_handle, "Repaste failed",
                    outcome.failure ? outcome.failure->message : "Could not paste into the focused application.");
}

}  // namespace orvane::recording
