/*
 * Delivers events to the main window through a queue that holds them while its page loads and
 * releases them in order once flushed, and builds the payloads for recording stops, favourites and
 * dictionary updates. The queue moves from Armed (page load started) to Draining (a flush
 * delivering) to Flushed (events go straight through); a generation counter lets a running flush
 * notice that a newer page load re-armed the queue.
 */
#include "app/ui/window.h"

#include "ov-core/enum_table.h"
#include "ov-core/log.h"

namespace orvane {
namespace {
constexpr std::string_view kWindowTarget = "orvane_lib::window";
constexpr std::string_view kMainLabel = "main";

struct OutcomeRow {
  DictationOutcome outcome;
  std::string_view text;
};
constexpr OutcomeRow kOutcomeRows[] = {
    {DictationOutcome::Landed, "landed"},           {DictationOutcome::Silent, "silent"},
    {DictationOutcome::Unreachable, "unreachable"}, {DictationOutcome::Cancelled, "cancelled"},
    {DictationOutcome::Failed, "failed"},
};
}  // namespace

std::string_view dictation_outcome_text(DictationOutcome outcome) {
  // Looks the outcome up in kOutcomeRows by its outcome field.
  return ov::core::enum_row(kOutcomeRows, &OutcomeRow::outcome, outcome).text;
}

void emit_to_window(ov::webview::Application& handle, std::string_view label, std::string_view event,
                    const Json& payload) {
  if (auto sent = handle.emit_to(std::string(label), std::string(event), payload); !sent) {
    ov::core::log::warn(kWindowTarget, "Could not update the {} window [E-WIN-21]", label);
  }
}

void emit_dictionary_updated(App& app) {
  emit_main(app, "dictionary-updated", ov::core::config::dictionary_to_json(app.settings_store->dictionary_config()));
}

// The state check and the push happen under the queue lock, but sending happens after it is
// released. While a flush is draining, new events are held and taken by its next batch, so they
// stay behind the earlier ones.
void emit_main(App& app, std::string_view event, Json payload) {
  {
    std::lock_guard lock(app.main_event_queue.mutex);
    if (app.main_event_queue.state != MainEventQueue::State::Flushed) {
      app.main_event_queue.held.push_back(PendingEvent{std::string(event), std::move(payload)});
      return;
    }
  }
  emit_to_window(*app.app_handle, kMainLabel, event, payload);
}

void flush_main_event_queue(App& app) {
  auto& queue = app.main_event_queue;
  uint64_t generation;
  {
    std::lock_guard lock(queue.mutex);
    // Another flush is delivering: it takes what was just queued as well.
    if (queue.state == MainEventQueue::State::Draining) return;
    // Each flush claims its own generation; after a re-arm and a newer flush, the older loop stops
    // at its next check.
    queue.state = MainEventQueue::State::Draining;
    generation = ++queue.flush_generation;
  }
  for (;;) {
    std::vector<PendingEvent> batch;
    {
      std::lock_guard lock(queue.mutex);
      // A new page load re-armed the queue: the rest waits for that page.
      if (queue.state != MainEventQueue::State::Draining || queue.flush_generation != generation) return;
      if (queue.held.empty()) {
        queue.state = MainEventQueue::State::Flushed;
        return;
      }
      // The swap takes the whole batch and leaves held empty, so events emitted while this batch
      // is sent land in the next one.
      batch.swap(queue.held);
    }
    for (const auto& event : batch) emit_to_window(*app.app_handle, kMainLabel, event.name, event.payload);
  }
}

void rearm_main_event_queue(App& app) {
  std::lock_guard lock(app.main_event_queue.mutex);
  app.main_event_queue.state = MainEventQueue::State::Armed;
}

void on_main_page_load(ov::webview::Application& handle, const std::string& label, ov::webview::PageLoad event) {
  if (label != kMainLabel) return;
  auto app = app_state(handle);
  if (!app) return;
  if (event == ov::webview::PageLoad::Started) {
    rearm_main_event_queue(*app);
  } else if (auto controller = app->recording_controller.get()) {
    // Every load event other than Started clears the controller's first-run capture flag, with
    // release ordering.
    controller->first_run_capture().store(false, std::memory_order_release);
  }
}

void emit_recording_stopped(const std::weak_ptr<App>& weak, DictationOutcome outcome,
                            std::optional<uint64_t> started_at_ms) {
  auto app = weak.lock();
  if (!app) return;
  Json payload = Json::object();
  if (started_at_ms) {
    using namespace std::chrono;
    const auto since_epoch = app->clock().wall_now().time_since_epoch();
    uint64_t elapsed = 0;
    if (since_epoch.count() >= 0) {
      const auto now_ms = static_cast<uint64_t>(duration_cast<milliseconds>(since_epoch).count());
      // Elapsed is clamped to 0 when the clock reads before the start; for example, a start of
      // 1000 and a now of 4500 give a totalTime of 3500 ms.
      elapsed = now_ms > *started_at_ms ? now_ms - *started_at_ms : 0;
    }
    payload["totalTime"] = static_cast<double>(elapsed);
  }
  payload["outcome"] = dictation_outcome_text(outcome);
  emit_main(*app, "recording-stopped", std::move(payload));
}

void emit_favorites_changed(App& app, const std::vector<std::string>& codes) {
  emit_main(app, "favorites-changed", Json(codes));
}

void apply_app_appearance(App& app) {
  std::optional<ov::webview::Theme> theme;
  switch (app.settings_store->appearance()) {
    case ov::core::config::Appearance::Light:
      theme = ov::webview::Theme::Light;
      break;
    case ov::core::config::Appearance::Dark:
      theme = ov::webview::Theme::Dark;
      break;
    case ov::core::config::Appearance::System:
      // System leaves theme empty, so set_app_theme receives no explicit theme.
      break;
  }
  (void)app.app_handle->backend().set_app_theme(theme);
}

}  // namespace orvane
