/*
 * Keeps a take whose transcription failed and retries it later, with RecordingController holding
 * at most one kept recording under mutex_. An offline take gets automatic retry passes until its
 * deadline; a pass probes the service, then reruns transcription through retry_kept_recording, and
 * afterwards the user is asked. A generation counter makes an armed timer stale once the take is
 * discarded. A retry either discards the kept take on success or relabels it, keeps it anew,
 * schedules another pass, asks the user or shows a failure dialog.
 */
#include <fmt/format.h>

#include "app/app.h"
#include "app/recording/controller.h"
#include "app/recording/kept.h"
#include "app/recording/processor/insertion.h"
#include "app/recording/processor/processor.h"
#include "app/ui/tray.h"
#include "ov-backend/auth.h"
#include "ov-core/log.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kRetryTarget = "orvane_lib::recording::retry";
// Passed to fresh_session as the session margin, in seconds, before each retry upload.
constexpr uint64_t kRetrySessionMarginSecs = 120;

}  // namespace

KeepInfo take_keep_info(const DictationContext& context) {
  KeepInfo info{.focus = context.focus, .target_app = context.target_app};
  // Waits for a save still writing, so a saved take's id is never missed.
  if (context.saved_audio) info.saved = context.saved_audio->read();
  return info;
}

// --- the kept slot -----------------------------------------------------------------------

std::optional<KeptRecordingInfo> RecordingController::kept_recording_info() {
  std::lock_guard lock(mutex_);
  // Reads kept_ directly, without the limit check kept_recording applies; a take with no audio
  // reports 0 bytes.
  if (!kept_) return std::nullopt;
  return KeptRecordingInfo{.created_at_ms = static_cast<int64_t>(kept_->kept_at_ms),
                           .audio_bytes = kept_->audio ? kept_->audio->size() : 0};
}

std::function<void()> RecordingController::take_kept_recording_for_retry() {
  auto kept = kept_recording();
  if (!kept) return {};
  // Audio and start are captured when the callback is built, and the controller is held weakly, so
  // the call does nothing once the controller is gone.
  return [weak = weak_from_this(), audio = kept->audio, start_ms = kept->start_ms] {
    if (auto self = weak.lock()) self->retry_kept_recording(RetryRequest{.audio = audio, .start_ms = start_ms});
  };
}

void RecordingController::keep_for_retry(SharedAudio audio, uint64_t start_ms, uint64_t length_ms, KeepReason reason,
                                         std::optional<KeepInfo> keep_info, std::optional<uint64_t> retry_deadline_ms) {
  // Nothing is kept for null audio or a size keepable_size rejects.
  if (!audio || !keepable_size(audio->size())) return;
  auto app = app_.lock();
  ov::core::log::info(kRetryTarget, "Recording kept for retry ({})", keep_reason_text(reason));
  KeptRecording kept{.retry_deadline_ms = retry_deadline_ms,
                     .keep_info = std::move(keep_info),
                     .audio = std::move(audio),
                     .start_ms = start_ms,
                     .kept_at_ms = app ? wall_ms(app->clock()) : 0,
                     .length_ms = length_ms,
                     .reason = reason};
  {
    std::lock_guard lock(mutex_);
    // A new take replaces any older kept one and zeroes the automatic upload count, so the backoff
    // of schedule_retry starts from its first pause again.
    kept_ = std::move(kept);
    auto_retry_uploads_ = 0;
  }
  if (app) refresh_tray(*app);
}

std::optional<KeptRecording> RecordingController::kept_recording() {
  auto app = app_.lock();
  const uint64_t now = app ? wall_ms(app->clock()) : 0;
  {
    std::lock_guard lock(mutex_);
    if (!kept_) return std::nullopt;
    // An expired take is discarded after the lock is released, because discard_kept_recording
    // locks mutex_ itself.
    if (kept_within_limits(*kept_, now)) return kept_;
  }
  discard_kept_recording();
  return std::nullopt;
}

void RecordingController::discard_kept_recording() {
  {
    std::lock_guard lock(mutex_);
    if (!kept_) return;
    // Cancelling the timer and bumping the generation makes any pass already queued see a stale
    // generation and return.
    if (retry_timer_) retry_timer_->cancel();
    retry_timer_.reset();
    ++retry_generation_;
    retrying_ = false;
    auto_retry_uploads_ = 0;
    kept_.reset();
  }
  if (auto app = app_.lock()) refresh_tray(*app);
}

void RecordingController::clear_retry_deadline() {
  std::lock_guard lock(mutex_);
  if (kept_) kept_->retry_deadline_ms.reset();
}

void RecordingController::relabel_kept(const SharedAudio* only_for, KeepReason reason) {
  std::lock_guard lock(mutex_);
  // A null only_for relabels whatever is kept; otherwise only the take sharing that audio pointer
  // is relabelled.
  if (!kept_ || (only_for && kept_->audio != *only_for)) return;
  kept_->reason = reason;
  // A signed-out take loses its deadline, and schedule_retry only arms passes for Offline takes
  // with a deadline.
  if (reason == KeepReason::SignedOut) kept_->retry_deadline_ms.reset();
}

bool RecordingController::retrying() const {
  std::lock_guard lock(mutex_);
  return retrying_;
}

bool RecordingController::auto_retry_armed() const {
  std::lock_guard lock(mutex_);
  return retry_timer_.has_value();
}

// --- dialogs -----------------------------------------------------------------------------

void RecordingController::retry_notice() {
  auto kept = kept_recording();
  auto app = app_.lock();
  if (!kept || !app) return;
  // The dialog blocks, so it runs on the blocking pool. kept is copied into the task so the answer
  // applies to the take that was shown.
  app->runtime->spawn_blocking([weak = weak_from_this(), wapp = app_, kept = *kept] {
    auto a = wapp.lock();
    if (!a) return;
    const auto answer = try_show_message_dialog(*a->app_handle, retry_notice_request(kept.reason, kept.length_ms));
    if (auto self = weak.lock()) self->retry_notice_answer(kept, answer);
  });
}

void RecordingController::retry_notice_answer(const KeptRecording& kept, std::optional<size_t> answer) {
  // A box that could not be shown is no answer: the take stays kept.
  if (!answer) return;
  // Button 0 means retry; any other button means discard.
  if (*answer != 0) {
    // Only the take that was asked about; a newer one stays.
    bool same = false;
    {
      std::lock_guard lock(mutex_);
      same = kept_ && kept_->audio == kept.audio;
    }
    if (same) discard_kept_recording();
    return;
  }
  // A signed-out take cannot upload, so the user is sent to sign in instead.
  if (kept.reason == KeepReason::SignedOut) {
    show_auth_required("Session Expired", "Please sign in again to retry transcription.");
    return;
  }
  retry_kept_recording(RetryRequest{.audio = kept.audio, .start_ms = kept.start_ms});
}

void RecordingController::failure_dialog(const DictationFailure& failure) {
  auto app = app_.lock();
  if (!app) return;
  app->runtime->spawn_blocking(
      [weak = weak_from_this(), wapp = app_, request = failure_dialog_request(failure_text(failure))] {
        run_retry_task(weak, wapp, request);
      });
}

void RecordingController::run_retry_task(const std::weak_ptr<RecordingController>& weak, const std::weak_ptr<App>& wapp,
                                         const MessageDialogRequest& request) {
  auto a = wapp.lock();
  if (!a) return;
  const auto answer = try_show_message_dialog(*a->app_handle, request);
  auto self = weak.lock();
  // Only button 0 retries. The empty RetryRequest makes retry_kept_recording fall back to
  // last_take_.
  if (!self || answer != 0) return;
  bool has_last_take = false;
  {
    std::lock_guard lock(self->mutex_);
    has_last_take = self->last_take_.has_value();
  }
  if (has_last_take) self->retry_kept_recording(RetryRequest{});
}

// --- the automatic retry -----------------------------------------------------------------

void RecordingController::schedule_retry() {
  auto kept = kept_recording();
  if (!kept || kept->reason != KeepReason::Offline || !kept->retry_deadline_ms) return;
  auto app = app_.lock();
  if (!app) return;
  const uint64_t now = wall_ms(app->clock());
  std::lock_guard lock(mutex_);
  // Only one timer at a time. While a retry is uploading, the pass that started it re-arms the
  // timer afterwards.
  if (retry_timer_ || retrying_) return;
  const uint64_t generation = ++retry_generation_;
  // The pause grows with auto_retry_uploads_, the number of automatic uploads since the take was
  // kept.
  std::chrono::milliseconds pause = auto_retry_pause(auto_retry_uploads_);
  if (pause > kAutoRetryPeriod) {
    // A longer pause never carries the pass far past the deadline, where the
    // user is asked.
    const uint64_t until = *kept->retry_deadline_ms >= now ? *kept->retry_deadline_ms - now + 1 : 0;
    pause = std::max<std::chrono::milliseconds>(kAutoRetryPeriod, std::min(pause, std::chrono::milliseconds(until)));
  }
  // The timer fires on the clock's thread: the pass runs on the blocking pool.
  retry_timer_ = app->runtime->schedule_after(pause, [weak = weak_from_this(), wapp = app_, generation] {
    if (auto a = wapp.lock()) {
      a->runtime->spawn_blocking([weak, generation] {
        if (auto self = weak.lock()) self->auto_retry_pass(generation);
      });
    }
  });
}

void RecordingController::auto_retry_pass(uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // A stale or cancelled timer stops here; resetting retry_timer_ lets schedule_retry arm the
    // next one.
    if (generation != retry_generation_ || !retry_timer_) return;
    retry_timer_.reset();
  }
  auto kept = kept_recording();
  if (!kept || !kept->retry_deadline_ms || kept->reason != KeepReason::Offline) return;
  auto app = app_.lock();
  if (!app) return;
  // Past the deadline, the deadline is cleared so no further passes are scheduled, and the user is
  // asked instead.
  if (wall_ms(app->clock()) > *kept->retry_deadline_ms) {
    clear_retry_deadline();
    retry_notice();
    return;
  }
  // A busy recorder, a signed-out user or an unreachable service each re-arm the timer instead of
  // uploading.
  if (state->recording.load() || processing_count.load() > 0 || retrying()) {
    schedule_retry();
    ov::core::log::debug(kRetryTarget, "Kept recording waits (dictation under way)");
    return;
  }
  if (!ov::backend::is_signed_in(*app->backend->auth)) {
    schedule_retry();
    ov::core::log::debug(kRetryTarget, "Kept recording waits (signed out)");
    return;
  }
  ov::backend::HttpRequest probe{.method = ov::backend::HttpMethod::Head,
                                 .url = app->backend->api_base + "/healthz",
                                 .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHealthProbeTimeout)};
  auto answer = app->backend->http->send(probe);
  // Any reply from 200 to 499 counts as reachable, so a 404 proceeds while a 503 or no reply
  // waits.
  if (!answer || answer->status < 200 || answer->status > 499) {
    schedule_retry();
    ov::core::log::debug(kRetryTarget, "Kept recording waits (service unreachable)");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // retrying_ blocks schedule_retry and resume_kept_take during the upload, and the count
    // lengthens the next pause.
    retrying_ = true;
    ++auto_retry_uploads_;
  }
  ov::core::log::info(kRetryTarget, "Auto-retrying kept recording");
  retry_kept_recording(
      RetryRequest{.keep_info = kept->keep_info, .immediate = true, .audio = kept->audio, .start_ms = kept->start_ms});
  {
    std::lock_guard lock(mutex_);
    retrying_ = false;
  }
  // After a successful retry the kept take is gone, so kept_recording returns none and no timer is
  // armed.
  schedule_retry();
}

void RecordingController::resume_kept_take() {
  auto kept = kept_recording();
  // Resumes only a signed-out take, and only while no recording or processing is under way.
  if (!kept || kept->reason != KeepReason::SignedOut || state->recording.load() || processing_count.load() > 0) {
    return;
  }
  if (retrying()) return;
  auto app = app_.lock();
  if (!app || app->quitting.load()) return;
  app->runtime->spawn_blocking([weak = weak_from_this(), kept = *kept] {
    if (auto self = weak.lock()) {
      self->retry_kept_recording(
          RetryRequest{.keep_info = kept.keep_info, .immediate = true, .audio = kept.audio, .start_ms = kept.start_ms});
    }
  });
}

// --- the retry ---------------------------------------------------------------------------

DictationContext RecordingController::retry_context(App& app, const std::optional<KeepInfo>& keep_info,
                                                    uint64_t start_ms) {
  DictationContext context;
  // A kept take keeps the focus it was captured with; without one, the current focus is captured
  // now.
  if (keep_info) {
    context.focus = keep_info->focus;
    context.target_app = keep_info->target_app;
  } else {
    context.focus = capture_focus_target(*app.platform_object, app.focus_memory);
  }
  context.indicator_session = indicator_session_id();
  context.cancel = processing_cancel_token();
  context.start_ms = start_ms;
  return context;
}

void RecordingController::retry_kept_recording(RetryRequest request) {
  auto app = app_.lock();
  if (!app) return;
  SharedAudio audio = request.audio;
  uint64_t start_ms = request.start_ms;
  // A request without audio retries the last take instead, with that take's start time.
  if (!audio) {
    std::lock_guard lock(mutex_);
    if (last_take_) {
      audio = last_take_->audio;
      start_ms = last_take_->start_ms;
    }
  }
  if (!audio) return;

  auto& auth = *app->backend->auth;
  auto fresh = ov::backend::fresh_session(auth, kRetrySessionMarginSecs);
  // A refresh that failed is only logged and leaves the take's label alone. Any other refresh
  // error means the session is gone and relabels the take SignedOut.
  if (!fresh && fresh.error().kind == ov::backend::RefreshError::Kind::Failed) {
    ov::core::log::error(kRetryTarget, "Retry failed: couldn't check the session [E-AUTH-19]");
    return;
  }
  if (!fresh) {
    relabel_kept(&audio, KeepReason::SignedOut);
    show_auth_required("Session Expired", "Please sign in again to retry transcription.");
    return;
  }
  // Even a fresh session needs both a signed-in state and an access token before anything is
  // uploaded.
  if (!ov::backend::is_signed_in(auth) || !ov::backend::current_access_token(auth)) {
    relabel_kept(&audio, KeepReason::SignedOut);
    show_auth_required("Sign in required", "Please sign in to retry transcription.");
    return;
  }
  // Manual retries pause before uploading; automatic and resumed ones go at once.
  if (!request.immediate) app->clock().sleep_for(kManualRetryPause);

  if (links_.indicator) {
    // A new indicator session id, derived from the wall clock, is stored and announced as stopped
    // before processing starts.
    auto id = links_.indicator->new_indicator_session_id(static_cast<double>(wall_ms(app->clock())));
    {
      std::lock_guard lock(mutex_);
      indicator_session_id_ = id;
    }
    notify_session_stopped(id);
  }
  // From here on there is no early return, so every path reaches finish_processing.
  processing_count.fetch_add(1);
  set_cancel_hotkey_active(true);
  const DictationContext context = retry_context(*app, request.keep_info, start_ms);

  DictationResult result;
  // A context cancelled before upload only closes the indicator session, and the empty result then
  // skips all failure handling.
  if (context.cancelled()) {
    complete_indicator_session(*app, context);
  } else {
    result = transcribe_kept_take(*app, context, *audio);
  }

  if (!result.landed && !result.cancelled && !context.cancelled()) {
    if (result.failure && result.failure->kind == DictationFailure::Kind::SignedOut) {
      // An existing kept take is relabelled; otherwise the take is kept anew with the context's
      // focus and no deadline.
      if (kept_recording()) {
        relabel_kept(nullptr, KeepReason::SignedOut);
      } else {
        keep_for_retry(audio, start_ms, 0, KeepReason::SignedOut, take_keep_info(context), std::nullopt);
      }
      end_processing_indicator("hide-processing-ui");
      show_auth_required("Session Expired", "Please sign in again to retry transcription.");
    } else if (result.offline_deferred) {
      // The panel never stays on processing, whatever happens to the take.
      end_processing_indicator("hide-processing-ui");
      if (auto kept = kept_recording()) {
        const uint64_t now = wall_ms(app->clock());
        // A deadline still ahead arms another pass; a missed or missing deadline is cleared and
        // the user is asked.
        if (kept->retry_deadline_ms && now <= *kept->retry_deadline_ms) {
          schedule_retry();
        } else {
          clear_retry_deadline();
          retry_notice();
        }
      }
    } else if (auto reason = keep_reason_for(retry_class_for_failure(result.failure))) {
      if (kept_recording()) {
        relabel_kept(nullptr, *reason);
      } else {
        keep_for_retry(audio, start_ms, 0, *reason, std::nullopt, std::nullopt);
      }
      retry_notice();
    } else if (result.failure) {
      failure_dialog(*result.failure);
    }
  }
  if (result.landed) {
    ov::core::log::info(kRetryTarget, "Retry succeeded");
    // Success drops the kept take, which also cancels any armed timer.
    discard_kept_recording();
  }
  finish_processing();
}

}  // namespace orvane::recording
