/*
 * Implements the indicator thread's object and the service that runs it. Events to the page wait
 * in a bounded queue until the page reports ready, and are dropped while there is no window.
 * Surfaces are placed, then revealed either at once or after a paint with a failsafe. Delayed jobs
 * (timers, reveal failsafes) carry a generation from one counter, so a later arming or a clear
 * turns earlier jobs into no-ops. The current session id in `session_state` gates hides and
 * failures, so jobs for a stale session do nothing. `IndicatorService::start` builds the channel,
 * link, counter and sender, then constructs the Indicator on the spawned thread, which runs posted
 * jobs until the channel closes.
 */
#include "app/indicator/indicator.h"

#include <cmath>
#include <system_error>

#include "app/ui/window.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace orvane::indicator {

namespace rt = ov::core::runtime;
namespace log = ov::core::log;

// A null counter or link is replaced by a fresh one, so an Indicator built without them shares
// neither with anyone.
Indicator::Indicator(std::weak_ptr<ov::webview::Application> app, std::shared_ptr<rt::Clock> clock,
                     IndicatorSender self, IndicatorCallbacks callbacks, std::shared_ptr<std::atomic<uint64_t>> counter,
                     std::shared_ptr<WindowLink> link)
    : session_counter(counter ? std::move(counter) : std::make_shared<std::atomic<uint64_t>>(0)),
      app_(std::move(app)),
      clock_(std::move(clock)),
      self_(std::move(self)),
      link_(link ? std::move(link) : std::make_shared<WindowLink>()),
      callbacks_(std::move(callbacks)) {}

Indicator::~Indicator() { stop_pointer_tracker(); }

bool Indicator::post(IndicatorJob job) const { return self_.post(std::move(job)); }

bool Indicator::post_after(rt::Duration delay, IndicatorJob job) const {
  return self_.post_after(delay, std::move(job));
}

// --- events ---------------------------------------------------------------------

void Indicator::emit(std::string_view event, Json payload) {
  // Without a window the event is lost rather than held; only a window whose page is not yet ready
  // queues events.
  if (!window_present_) return;
  if (page_ready_) {
    if (auto handle = app()) emit_to_window(*handle, kIndicatorLabel, event, payload);
    return;
  }
  // Levels are worthless once stale; everything else waits for the page.
  if (event == "audio-levels") return;
  // At 256 held events the oldest is erased before the push, so the queue never exceeds 256. The
  // warning fires once, until `on_indicator_ready` clears the flag.
  if (pending_events_.size() >= kMaxPendingEvents) {
    if (!pending_overflow_warned_) {
      pending_overflow_warned_ = true;
      log::warn(kIndicatorTarget, "Indicator page is not ready; dropping its oldest held updates");
    }
    pending_events_.erase(pending_events_.begin());
  }
  pending_events_.push_back(PendingEvent{std::string(event), std::move(payload)});
}

void Indicator::emit_visual_state(const VisualState& state) {
  // The kind is recorded even when `emit` drops the event because there is no window.
  session_state.current_kind = visual_kind(state);
  emit("visual-state", visual_state_json(state));
}

void Indicator::emit_waveform_gradient(const ov::core::config::WaveformGradient& gradient) {
  emit("waveform-gradient", waveform_gradient_json(gradient));
}

void Indicator::on_indicator_ready() {
  // `page_ready_` is set before the replay, so each replayed `emit` goes straight to the window
  // instead of being queued again.
  page_ready_ = true;
  pending_overflow_warned_ = false;
  auto held = std::move(pending_events_);
  pending_events_.clear();
  for (auto& event : held) emit(event.name, std::move(event.payload));
  // The gradient is sent after the held events, so the page ends with the settings' current
  // gradient.
  if (callbacks_.gradient) emit_waveform_gradient(callbacks_.gradient());
  update_indicator_hover(false);
}

// --- surfaces -------------------------------------------------------------------

bool Indicator::show_surface(IndicatorSurface surface, std::optional<VisualState> state) {
  // The window is created lazily; if it is still absent after that, creation failed and the given
  // state is dropped.
  if (!window_present_) create_indicator_window();
  if (!window_present_) return false;
  // Displays and the Dock may have changed since the last appearance.
  if (!shown_) cached_geometry_.reset();
  const auto size = surface_size(surface);
  place_indicator(size.width, size.height);
  // Already visible: the panel is revealed at once, with no wait for a paint.
  if (shown_) {
    reveal_indicator();
    set_click_through(true);
    start_pointer_tracker();
    if (state) emit_visual_state(*state);
    return true;
  }
  set_indicator_focusable(false);
  raise_indicator_panel();
  set_click_through(true);
  // The page draws the new surface before the panel becomes visible.
  if (state) emit_visual_state(*state);
  waiting_for_paint_ = true;
  // The failsafe job carries this generation; `hide_indicator` clears
  // `pending_reveal_generation_`, so a failsafe left over from an earlier showing no longer
  // matches it.
  const uint64_t generation = next_generation();
  pending_reveal_generation_ = generation;
  post_after(kRevealFailsafe, [generation](Indicator& self) { self.on_reveal_failsafe(generation); });
  bring_indicator_front();
  shown_ = true;
  start_pointer_tracker();
  update_indicator_hover(false);
  return true;
}

void Indicator::hide_indicator(const HideOptions& options) {
  waiting_for_paint_ = false;
  pending_reveal_generation_.reset();
  // With no window nothing is announced or placed; only the session may be forgotten.
  if (!window_present_) {
    if (options.forget_session) session_state.current_session_id.reset();
    return;
  }
  // The session is captured first, and at the end it is cleared only if it is still that same id.
  const auto session = session_state.current_session_id;
  if (options.announce) emit_visual_state(visual::Hidden{options.reason, session});
  session_state.current_kind = VisualKind::Hidden;
  // The window is returned to pill size while hidden, so its stored placement is the pill's.
  const auto pill = surface_size(IndicatorSurface::Pill);
  place_indicator(pill.width, pill.height);
  reset_indicator_interaction();
  hide_indicator_window();
  shown_ = false;
  if (options.forget_session && session_state.current_session_id == session) session_state.current_session_id.reset();
}

void Indicator::hide_for_session(const std::optional<std::string>& session, std::string_view reason) {
  // A missing session or one that is not current is ignored. For example, a timer armed for "a"
  // that fires after "b" became current does nothing.
  if (!session || session != session_state.current_session_id) return;
  clear_indicator_timers();
  hide_indicator(HideOptions{.reason = std::string(reason), .forget_session = true, .announce = true});
}

void Indicator::hide_suggestion_surface(std::string_view reason) {
  // This acts only while a suggestion shows. It passes the current session, so
  // `hide_for_session`'s check succeeds whenever a session exists.
  if (session_state.current_kind != VisualKind::DictionarySuggestion) return;
  const auto session = session_state.current_session_id;
  hide_for_session(session, reason);
}

void Indicator::offer_dictionary_suggestion(const DictionarySuggestionPayload& suggestion) {
  // A suggestion never interrupts a recording.
  if (callbacks_.dictation_busy && callbacks_.dictation_busy()) return;
  // A suggestion shows only when no session is current or the current one is itself a suggestion.
  // Without a session, a new id is drawn from the shared counter.
  if (session_state.current_session_id && session_state.current_kind != VisualKind::DictionarySuggestion) return;
  if (!session_state.current_session_id) session_state.current_session_id = new_session_id();
  show_dictionary_suggestion(*session_state.current_session_id, suggestion);
}

void Indicator::show_dictionary_suggestion(const std::string& session, const DictionarySuggestionPayload& suggestion) {
  if (session != session_state.current_session_id) return;
  clear_indicator_timers();
  if (!show_surface(IndicatorSurface::DictionarySuggestion)) return;
  emit_visual_state(visual::DictionarySuggestion{session, suggestion});
  // The reason is empty because this timer's expiry calls `suggestion_timeout` instead of hiding.
  arm_indicator_timer(IndicatorTimer::DictionarySuggestion, kDictionarySuggestionDuration, session, {});
}

void Indicator::show_insertion_failure(const std::optional<std::string>& session,
                                       const InsertionFailurePayload& payload, std::string_view ended_reason) {
  if (!session || session != session_state.current_session_id) return;
  clear_indicator_timers();
  if (!show_surface(IndicatorSurface::InsertionFailure)) return;
  emit_visual_state(visual::InsertionFailure{*session, payload});
  // For example, a `duration_ms` of 4000 ends the session with `ended_reason` about 4 s later,
  // unless the timers are cleared or re-armed first.
  arm_indicator_timer(IndicatorTimer::InsertionFailure, std::chrono::milliseconds(payload.duration_ms), *session,
                      std::string(ended_reason));
}

void Indicator::begin_recording_session(const std::string& session, double started_at_ms) {
  // The current session is overwritten without any check, and `show_surface`'s result is ignored.
  session_state.current_session_id = session;
  // The capture's pause and resume show this session again with its own start.
  session_state.recording_started_at = started_at_ms;
  (void)show_surface(IndicatorSurface::Pill, visual::Recording{session, started_at_ms});
}

void Indicator::show_insertion_failure_for(const std::string& session, const InsertionFailurePayload& payload) {
  // Making `session` current first guarantees that `show_insertion_failure`'s session check
  // passes.
  session_state.current_session_id = session;
  show_insertion_failure(session, payload);
}

// --- timers ---------------------------------------------------------------------

void Indicator::arm_indicator_timer(IndicatorTimer kind, rt::Duration delay, const std::string& session,
                                    std::string reason) {
  // Each arming overwrites its kind's slot. For example, arming InsertionFailure with 5 and then 7
  // makes the job holding 5 fail `take_timer`. `clear_indicator_timers` empties the map, so every
  // pending job fails.
  const uint64_t generation = next_generation();
  session_state.timers[static_cast<uint8_t>(kind)] = generation;
  // The session and reason are copied into the job because it runs after this call has returned.
  post_after(delay, [kind, generation, session, reason = std::move(reason)](Indicator& self) {
    if (!self.take_timer(kind, generation)) return;
    if (kind == IndicatorTimer::DictionarySuggestion) {
      if (self.callbacks_.suggestion_timeout) self.callbacks_.suggestion_timeout(session);
      return;
    }
    self.hide_for_session(session, reason);
  });
}

bool Indicator::take_timer(IndicatorTimer kind, uint64_t generation) {
  auto it = session_state.timers.find(static_cast<uint8_t>(kind));
  if (it == session_state.timers.end() || it->second != generation) return false;
  // The matching entry is erased, so a generation acts at most once.
  session_state.timers.erase(it);
  return true;
}

// --- the thread and its handle ----------------------------------------------------

std::shared_ptr<IndicatorService> IndicatorService::start(std::weak_ptr<ov::webview::Application> app,
                                                          std::shared_ptr<rt::Clock> clock,
                                                          IndicatorCallbacks callbacks,
                                                          std::shared_ptr<std::atomic<uint64_t>> counter) {
  // The constructor is private, so the object is made with `new` here rather than
  // `std::make_shared`.
  std::shared_ptr<IndicatorService> service(new IndicatorService());
  service->channel_ = std::make_shared<IndicatorChannel>();
  service->link_ = std::make_shared<WindowLink>();
  service->session_counter_ = counter ? std::move(counter) : std::make_shared<std::atomic<uint64_t>>(0);
  // The sender is built before the thread, so the service's copy and the thread's copy post to the
  // same channel.
  service->sender_ = IndicatorSender(service->channel_, clock);
  try {
    service->thread_ =
        rt::spawn_thread("ov-indicator", [channel = service->channel_, app = std::move(app), clock = std::move(clock),
                                          sender = service->sender_, callbacks = std::move(callbacks),
                                          counter = service->session_counter_, link = service->link_] {
          // A thread that ends early must not leave senders filling a dead queue.
          struct CloseOnExit {
            // The channel is closed however the loop ends, including when a job throws.
            IndicatorChannel& channel;
            ~CloseOnExit() { channel.close(); }
          } close_on_exit{*channel};
          // The Indicator is constructed on the indicator thread, so it lives and is destroyed
          // there.
          Indicator indicator(app, clock, sender, callbacks, counter, link);
          while (auto job = channel->recv()) (*job)(indicator);
        });
  } catch (const std::system_error&) {
    // If the thread cannot be created, the caller gets null and the already-built channel and link
    // are discarded.
    return nullptr;
  }
  return service;
}

IndicatorService::~IndicatorService() {
  // Closing first lets the job loop drain what is queued and return.
  if (channel_) channel_->close();
  if (!thread_.joinable()) return;
  // On the indicator thread itself, `join` would wait for its own end and throw
  // `std::system_error`, so the thread is detached instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool IndicatorService::post_window_creation() {
  return sender_.post([](Indicator& indicator) { indicator.create_indicator_window(); });
}

bool IndicatorService::post_interaction_reset() {
  return sender_.post([](Indicator& indicator) { indicator.reset_indicator_interaction(); });
}

bool IndicatorService::emit_retry_state(bool retrying, uint32_t attempt, uint32_t max_retries) {
  return sender_.post([retrying, attempt, max_retries](Indicator& indicator) {
    Json payload = Json::object();
    payload["isRetrying"] = retrying;
    payload["attempt"] = attempt;
    payload["maxRetries"] = max_retries;
    indicator.emit("retry-state", std::move(payload));
  });
}

bool IndicatorService::emit_audio_levels(double level) {
  return sender_.post([level](Indicator& indicator) {
    // A NaN or infinite level is sent as JSON null.
    indicator.emit("audio-levels", std::isfinite(level) ? Json(level) : Json(nullptr));
  });
}

bool IndicatorService::post_capture_paused(bool paused) {
  return sender_.post([paused](Indicator& indicator) {
    // Only a session showing recording or thinking is switched. Both states reuse
    // `recording_started_at`, so the page keeps the same start time across the pause.
    const bool capturing = indicator.session_state.current_kind == VisualKind::Recording ||
                           indicator.session_state.current_kind == VisualKind::Thinking;
    if (!capturing || !indicator.session_state.current_session_id) return;
    const auto& session = *indicator.session_state.current_session_id;
    const double started_at = indicator.session_state.recording_started_at;
    if (paused) {
      indicator.emit_visual_state(visual::Thinking{session, started_at});
    } else {
      indicator.emit_visual_state(visual::Recording{session, started_at});
    }
  });
}

}  // namespace orvane::indicator
