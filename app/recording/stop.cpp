/*
 * Works out the time limits, level flags and notes for a finished take, and runs the controller's
 * stop path. request_stop marks the state stopped, raises the processing count and runs
 * stop_and_process on the calling thread. That call snapshots the focus and session, finishes the
 * capture on the blocking pool while the interface is updated, and builds the dictation stats. It
 * may save the take to history, then transcribes it and keeps, drops or reports it by the result.
 * finish_processing lowers the count and, after the last dictation, drops the cancel key and token
 * and schedules a retry.
 */
#include <cmath>

#include "app/app.h"
#include "app/ui/dialogs.h"
#include "app/recording/controller.h"
#include "app/recording/processor/insertion.h"
#include "app/recording/processor/language.h"
#include "app/recording/processor/processor.h"
#include "app/ui/window.h"
#include "ov-backend/auth.h"
#include "ov-core/audio/store.h"
#include "ov-core/log.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kTarget = "orvane_lib::recording";
// Rate used to turn a take's byte count into milliseconds.
constexpr uint64_t kBytesPerSecond = 32'000;

// Rounds up; b must not be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The service's own processing allowance for `a` ms of audio.
uint64_t processing_allowance_ms(uint64_t a) { return std::min<uint64_t>(ceil_div(a * 5, 100) + 10'000, 30'000); }

}  // namespace

// 320000 bytes gives 10000 ms; a single byte rounds up to 1 ms.
uint64_t take_audio_ms(size_t bytes) { return ceil_div(static_cast<uint64_t>(bytes) * 1000, kBytesPerSecond); }

uint64_t live_finish_wait_ms(uint64_t audio_ms) {
  // The same 25000 that the formula gives for 0 ms.
  if (audio_ms == 0) return 25'000;
  // Twice the allowance plus 5 s: 10000 ms gives 2 × 10500 + 5000 = 26000.
  return 2 * processing_allowance_ms(audio_ms) + 5'000;
}

uint64_t whole_take_limit_ms(uint64_t audio_ms) {
  // Half the audio, at most 90 s, plus twice the allowance plus 15 s: 300000 ms gives 90000 +
  // 50000 + 15000 = 155000.
  return std::min<uint64_t>(ceil_div(audio_ms, 2), 90'000) + 2 * processing_allowance_ms(audio_ms) + 15'000;
}

// A length of 300000 ms counts as capped; 299999 does not.
bool take_is_capped(uint64_t stop_ms, uint64_t start_ms) { return since(stop_ms, start_ms) > kRecordingCapMs - 1; }

AudioFlags audio_flags(const std::optional<ov::core::audio::TakeStats>& stats) {
  AudioFlags flags;
  // Without stats, or with a non-finite peak or rms, the flags stay as default-constructed.
  if (!stats || !std::isfinite(stats->peak) || !std::isfinite(stats->rms)) return flags;
  flags.low = stats->peak < 0.25 && stats->rms < 0.01;
  // A non-finite clipped fraction never sets the flag; 0.5 percent is the lower bound and counts.
  flags.clipped = std::isfinite(stats->clipped_fraction) && stats->clipped_fraction >= 0.005;
  return flags;
}

std::string take_stats_text(const ov::core::audio::TakeStats& stats) {
  return fmt::format("avg {:.3f} peak {:.3f} clipped {:.1f}%", stats.mean_level, stats.peak,
                     stats.clipped_fraction * 100.0);
}

std::optional<std::string> level_description(const std::optional<ov::core::audio::TakeStats>& stats, AudioFlags flags) {
  if (!stats || (!flags.low && !flags.clipped)) return std::nullopt;
  std::string names = flags.low ? "low" : "";
  // Gives "low", "clipped" or "low/clipped".
  if (flags.clipped) names += flags.low ? "/clipped" : "clipped";
  return fmt::format("level {} ({})", names, take_stats_text(*stats));
}

std::string focus_description(FocusStatus status, const std::optional<ov::platform::TargetApp>& target) {
  std::string text(focus_status_text(status));
  if (target) text += fmt::format(" ({})", target->name);
  return text;
}

std::vector<std::string> stop_notes(bool fell_back, bool stalled, const std::optional<FocusTarget>& focus,
                                    uint64_t stop_ms, uint64_t start_ms) {
  std::vector<std::string> notes;
  // Notes come in a fixed order: microphone fallback, stall, focus, cap.
  if (fell_back) notes.emplace_back("E-AUD-03");
  if (stalled) notes.emplace_back("E-AUD-01");
  if (focus) {
    if (auto note = focus_status_note(focus->status)) notes.emplace_back(*note);
  } else {
    // A missing focus target gets its own note, while a present one adds a note only when its
    // status has one.
    notes.emplace_back("E-FOC-02");
  }
  if (take_is_capped(stop_ms, start_ms)) notes.emplace_back("capped");
  return notes;
}

void note_live_fallback(SharedDictationStats* stats) {
  // Null stats are ignored.
  if (!stats) return;
  std::lock_guard lock(stats->mutex);
  stats->value.notes.emplace_back("E-TRX-01");
}

void save_take_to_history(const std::filesystem::path& dir, uint64_t start_ms, const SharedAudio& audio,
                          SavedAudioSlot::Guard guard, AudioFlags flags) {
  // The store logs its own failures (E-AUD-07) and leaves the slot empty then.
  auto saved = ov::core::audio::save_recording(dir, static_cast<double>(start_ms), *audio);
  if (saved) guard.store(SavedAudio{saved->id, flags.low, flags.clipped});
  // Released whether or not the save worked, so a reader waiting on the slot is let go either way.
  guard.release();
}

void refocus_after_stop(App& app, const FocusTarget& focus, const std::optional<ov::platform::TargetApp>& target) {
  // A failed refocus is only logged; the stop goes on.
  if (!activate_focus_target(app, focus, target)) {
    ov::core::log::warn(kTarget, "Couldn't refocus the target app after recording stopped [E-FOC-04]");
  }
}

bool RecordingController::request_stop() {
  auto app = app_.lock();
  // The stop time is read at the request, before any processing; without an app it is 0.
  const uint64_t stop_ms = app ? wall_ms(app->clock()) : 0;
  if (!state->recording.load()) {
    ov::core::log::info(kTarget, "No recording in progress, ignoring stop request");
    return false;
  }
  const uint64_t start_ms = state->started_at_ms.load();
  // Cancels this take's cap and watchdog timers so that neither fires while it is processed.
  state->mark_stopped();
  // Raised before processing, and finish_processing lowers it again when the stop path returns.
  processing_count.fetch_add(1);
  stop_and_process(stop_ms, start_ms);
  finish_processing();
  return true;
}

void RecordingController::finish_processing() {
  uint32_t before = processing_count.load();
  // Lowers the count but never below 0; on a failed exchange `before` is reloaded and retried.
  while (before > 0 && !processing_count.compare_exchange_weak(before, before - 1)) {
  }
  // Only when this was the last dictation, or the count was already 0.
  if (before <= 1) {
    set_cancel_hotkey_active(false);
    {
      std::lock_guard lock(mutex_);
      processing_cancel_.reset();
    }
    schedule_retry();
  }
}

void RecordingController::notify_session_stopped(const std::optional<std::string>& session) {
  if (session && links_.indicator) links_.indicator->session_stopped(*session);
}

void RecordingController::stop_and_process(uint64_t stop_ms, uint64_t start_ms) {
  auto app = app_.lock();
  if (!app) return;
  const uint64_t processing_start = wall_ms(app->clock());
  std::optional<FocusTarget> focus;
  std::optional<ov::platform::TargetApp> target;
  std::optional<std::string> session;
  {
    // Snapshot under the lock, so later changes to the controller do not reach this take.
    std::lock_guard lock(mutex_);
    focus = focus_target_;
    target = target_app_;
    session = indicator_session_id_;
  }
  if (!focus) ov::core::log::warn(kTarget, "No target app captured at stop; inserting into the focused app [E-FOC-02]");
  // Processing uses a default target, but the notes still see the missing `focus` and record
  // E-FOC-02.
  const FocusTarget focus_value = focus.value_or(FocusTarget{});

  // Read before finishing, so the stop event is sent only for a capture that was live.
  const bool was_capturing = links_.capture && links_.capture->is_capturing();
  // The take comes back by pointer: a task's result is copied to whoever
  // joins it, and a long take's copy would put megabytes on the stop's path.
  auto finishing = app->runtime->spawn_blocking([capture = links_.capture]() -> std::shared_ptr<ov::core::audio::Take> {
    if (!capture) return nullptr;
    auto take = capture->finish_capture();
    return take ? std::make_shared<ov::core::audio::Take>(std::move(*take)) : nullptr;
  });
  if (was_capturing) emit_main(*app, "stop-audio-recording");
  // Refocusing runs on the pool and is never joined; it holds only a weak reference to the app.
  app->runtime->spawn_blocking([wapp = app_, focus_value, target] {
    if (auto a = wapp.lock()) refocus_after_stop(*a, focus_value, target);
  });
  set_tray_recording(false);
  notify_session_stopped(session);
  spawn_restore_speakers();
  run_after_stop_hooks();
  // The steps above run while the capture finishes; an empty join result counts as no take.
  auto finished = finishing.join();
  std::shared_ptr<ov::core::audio::Take> take = finished ? std::move(*finished) : nullptr;

  // Taken after the capture has finished, unlike stop_ms.
  const uint64_t stop_mark = wall_ms(app->clock());
  const auto take_stats = links_.capture ? links_.capture->take_stats() : std::nullopt;
  const AudioFlags flags = audio_flags(take_stats);
  const bool stalled = links_.capture && links_.capture->stall_reported();
  const InputInfo input = links_.capture ? links_.capture->input_info() : InputInfo{};

  auto stats = std::make_shared<SharedDictationStats>();
  stats->value = DictationStats{
      .t0 = stop_ms,
      .stop = stop_mark,
      .mic_name = input.name,
      .mic_detail = input.description,
      .sample_rate = input.sample_rate,
      .mic_fell_back = input.used_default,
      .mic_stalled = stalled,
      .focus = focus_description(focus_value.status, target),
      .notes = stop_notes(input.used_default, stalled, focus, stop_ms, start_ms),
      .extra = level_description(take_stats, flags),
      .audio_ms = take ? take_audio_ms(take->audio.size()) : 0,
  };
  const auto token = processing_cancel_token();
  DictationContext context{.target_app = target,
                           .focus = focus_value,
                           .indicator_session = session,
                           .cancel = token,
                           .start_ms = start_ms,
                           .stats = stats};
  // The take moves into one shared record, whose audio the history file, the
  // kept recording and the retry share: a long take is never copied here.
  // The forwarded audio went out with the live upload; nothing reads it again.
  std::shared_ptr<const ov::core::audio::Take> held;
  if (take) {
    ov::core::audio::Bytes().swap(take->forwarded);
    held = take;
  }
  // Shares ownership of the whole take while pointing at its audio.
  SharedAudio audio = held ? SharedAudio(held, &held->audio) : nullptr;
  if (!take) {
    // No take: nothing is saved or kept, and the note records it.
    stats->value.notes.emplace_back("E-AUD-08");
  } else if (app->settings_store->save_recordings_locally() &&
             !app->settings_store->local_transcription_history_disabled() && !token->cancelled()) {
    // Locked before the save task starts, so readers of context.saved_audio wait for the save.
    auto guard = std::make_shared<SavedAudioSlot::Guard>(SavedAudioSlot::lock(context.saved_audio));
    // The lambda carries the guard through a shared pointer and moves it out when it runs.
    app->runtime->spawn_blocking([dir = app->data_dir / "recordings", start_ms, audio, guard, flags] {
      save_take_to_history(dir, start_ms, audio, std::move(*guard), flags);
    });
  }

  // held may be null when there is no take.
  const DictationResult result = transcribe_take(*app, context, held.get());

  const uint64_t length_ms = since(stop_ms, start_ms);
  if (result.landed) {
    // A landed dictation leaves no kept recording and no last take.
    discard_kept_recording();
    std::lock_guard lock(mutex_);
    last_take_.reset();
  } else if (token->cancelled() || result.cancelled) {
    // A cancelled dictation keeps nothing and drops nothing.
  } else if (take) {
    {
      std::lock_guard lock(mutex_);
      // Every take that neither landed nor was cancelled becomes the last take, whatever happens
      // below.
      last_take_ = LastTake{audio, start_ms};
    }
    if (result.failure && result.failure->kind == DictationFailure::Kind::SignedOut) {
      // Kept with its target information and no expiry, until the user signs in again.
      keep_for_retry(audio, start_ms, length_ms, KeepReason::SignedOut, take_keep_info(context), std::nullopt);
      end_processing_indicator("hide-processing-ui");
      show_auth_required("Session Expired", "Your recording is saved. Please sign in again to retry transcription.");
    } else if (result.offline_deferred) {
      // Kept until the offline retry window from now runs out.
      keep_for_retry(audio, start_ms, length_ms, KeepReason::Offline, take_keep_info(context),
                     wall_ms(app->clock()) + kOfflineRetryWindowMs);
      end_processing_indicator("hide-processing-ui");
      show_notification(*app->app_handle, "Transcription paused",
                        "We'll finish transcribing this recording when you're back online.");
    } else if (auto reason = keep_reason_for(retry_class_for_failure(result.failure))) {
      keep_for_retry(audio, start_ms, length_ms, *reason, std::nullopt, std::nullopt);
      retry_notice();
    } else {
      discard_kept_recording();
    }
  } else if (result.failure) {
    const auto notice = failure_notice(result.failure);
    show_notification(*app->app_handle, notice.title, notice.body);
    end_processing_indicator("no-transcription");
  }
  // The dialog appears only when audio existed, the dictation failed and nothing was kept, for
  // example after a non-retryable failure.
  if (!result.landed && take && result.failure && !kept_recording()) failure_dialog(*result.failure);

  // A token cancelled during transcription also decides the reported outcome.
  emit_recording_stopped(app_, dictation_outcome(result, token->cancelled()), processing_start);
}

}  // namespace orvane::recording
