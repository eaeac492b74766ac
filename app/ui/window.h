#pragma once
// Event delivery to the pages, and what applies to every window.
// emit_to_window is the one place where events leave the core; emit_main is
// the one way to reach the main window, holding events in App's queue while
// the main page is not ready.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace orvane {

// How a dictation ended, as "recording-stopped" reports it.
enum class DictationOutcome : uint8_t { Landed = 0, Silent = 1, Unreachable = 2, Failed = 3, Cancelled = 4 };
std::string_view dictation_outcome_text(DictationOutcome outcome);

// Hands the event to the window `label`. A missing window loses it silently;
// any other failure is logged (E-WIN-21) and otherwise ignored.
void emit_to_window(ov::webview::Application& handle, std::string_view label, std::string_view event,
                    const Json& payload);

// "dictionary-updated" to the main page with the dictionary as stored now.
void emit_dictionary_updated(App& app);

// Sends to "main", or holds the event while the queue is armed or still
// draining, so that no event overtakes the held ones. The framework is never
// called under the queue lock. A text payload becomes a JSON string.
void emit_main(App& app, std::string_view event, Json payload = Json());
// For values with a JSON form: a value that cannot be written is dropped
// with E-WIN-22.
template <class T>
requires(!std::is_convertible_v<T, std::string_view> &&
         !std::is_same_v<std::decay_t<T>, Json>) void emit_main(App& app, std::string_view event, const T& value) {
  Json payload;
  try {
    payload = Json(value);
    (void)payload.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    warn_unwritable_event();
    return;
  }
  emit_main(app, event, std::move(payload));
}

// Delivers the held events in order and then switches to direct delivery.
// Events emitted meanwhile queue behind the held ones until the queue is
// empty; a page load that starts meanwhile keeps what is left for the new page.
void flush_main_event_queue(App& app);
// Arms a flushed queue again (empty); an armed one keeps its events.
void rearm_main_event_queue(App& app);

// The main window's page-load handler.
void on_main_page_load(ov::webview::Application& handle, const std::string& label, ov::webview::PageLoad event);

// "recording-stopped" with {totalTime?, outcome}; nothing once App is gone.
void emit_recording_stopped(const std::weak_ptr<App>& app, DictationOutcome outcome,
                            std::optional<uint64_t> started_at_ms);
void emit_favorites_changed(App& app, const std::vector<std::string>& codes);

// Applies the stored appearance to the whole application: light, dark, or
// (for "system") the system's own. Callable from any thread.
void apply_app_appearance(App& app);

}  // namespace orvane
