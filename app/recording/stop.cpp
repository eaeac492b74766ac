#include <cmath>

#include "app/app.h"
#include "app/dialogs.h"
#include "app/recording/controller.h"
#include "app/recording/processor.h"
#include "app/window.h"
#include "ov-backend/auth.h"
#include "ov-core/log.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kTarget = "orvane_lib::recording";
constexpr std::string_view kProcessorTarget = "orvane_lib::recording::processor";
constexpr uint64_t kBytesPerSecond = 32'000;

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The service's own processing allowance for `a` ms of audio.
uint64_t processing_allowance_ms(uint64_t a) { return std::min<uint64_t>(ceil_div(a * 5, 100) + 10'000, 30'000); }

}  // namespace

uint64_t take_audio_ms(size_t bytes) { return ceil_div(static_cast<uint64_t>(bytes) * 1000, kBytesPerSecond); }

uint64_t live_finish_wait_ms(uint64_t audio_ms) {
  if (audio_ms == 0) return 25'000;
  return 2 * processing_allowance_ms(audio_ms) + 5'000;
}

uint64_t whole_take_limit_ms(uint64_t audio_ms) {
  return std::min<uint64_t>(ceil_div(audio_ms, 2), 90'000) + 2 * processing_allowance_ms(audio_ms) + 15'000;
}

bool take_is_capped(uint64_t stop_ms, uint64_t start_ms) { return since(stop_ms, start_ms) > kRecordingCapMs - 1; }

bool RecordingController::request_stop() {
  auto app = app_.lock();
  const uint64_t stop_ms = app ? wall_ms(app->clock()) : 0;
  if (!state->recording.load()) {
    ov::core::log::info(kTarget, "No recording in progress, ignoring stop request");
    return false;
  }
  const uint64_t start_ms = state->started_at_ms.load();
  state->mark_stopped();
  processing_count.fetch_add(1);
  stop_and_process(stop_ms, start_ms);
  finish_processing();
  return true;
}

void RecordingController::finish_processing() {
  uint32_t before = processing_count.load();
  while (before > 0 && !processing_count.compare_exchange_weak(before, before - 1)) {
  }
  if (before <= 1) {
    set_cancel_hotkey_active(false);
    std::lock_guard lock(mutex_);
    processing_cancel_.reset();
  }
}

void RecordingController::stop_and_process(uint64_t stop_ms, uint64_t start_ms) {
  auto app = app_.lock();
  if (!app) return;
  const uint64_t processing_start = wall_ms(app->clock());
  const auto target = target_app();
  const bool was_capturing = links_.capture && links_.capture->is_capturing();
  auto finishing = app->runtime->spawn_blocking([capture = links_.capture]() -> std::optional<ov::core::audio::Take> {
    if (!capture) return std::nullopt;
    return capture->finish_capture();
  });
  if (was_capturing) emit_main(*app, "stop-audio-recording");
  set_tray_recording(false);
  spawn_restore_speakers();
  run_after_stop_hooks();
  auto finished = finishing.join();
  std::optional<ov::core::audio::Take> take = finished ? std::move(*finished) : std::nullopt;
  if (take_is_capped(stop_ms, start_ms)) ov::core::log::debug(kTarget, "Take reached the time cap");

  const auto token = processing_cancel_token();
  const TakeResult result = transcribe_take(*app, take, target, *token);
  DictationOutcome outcome = DictationOutcome::Landed;
  if (!result.landed) {
    if (token->cancelled()) {
      outcome = DictationOutcome::Cancelled;
    } else {
      const auto notice = failure_notice(processor);
      outcome = outcome_for_notice(notice.kind);
      if (result.notice == NoticeKind::Silent) {
        show_notification(*app->app_handle, "Orvane: " + notice.title, notice.body);
      }
    }
    end_indicator_session(result.notice == NoticeKind::Silent ? "no-transcription" : "hide-processing-ui");
  } else {
    end_indicator_session("processing-complete");
  }
  emit_recording_stopped(app_, outcome, processing_start);
}

RecordingController::TakeResult RecordingController::transcribe_take(
    App& app, const std::optional<ov::core::audio::Take>& take, const std::optional<ov::platform::TargetApp>& target,
    const ov::backend::CancelToken& token) {
  std::shared_ptr<LiveChunkBuffer> buffer;
  {
    std::lock_guard lock(processor.mutex);
    buffer = std::exchange(processor.buffer, nullptr);
  }
  auto upload = buffer ? buffer->upload() : nullptr;
  if (token.cancelled()) return {};
  if (!take || take->silent) {
    {
      std::lock_guard lock(processor.mutex);
      processor.last_error.reset();
    }
    if (upload) ov::backend::cancel_live_upload(*upload);
    if (links_.capture) links_.capture->set_live_sink({});
    return TakeResult{.notice = NoticeKind::Silent};
  }
  const uint64_t a = take_audio_ms(take->audio.size());
  ov::backend::TranscriptionOutcome outcome;
  if (!upload) {
    outcome = std::unexpected(ov::backend::TranscriptionError::incomplete("Live upload never opened"));
  } else if (upload->total() < take->audio.size()) {
    outcome = std::unexpected(ov::backend::TranscriptionError::incomplete(
        fmt::format("Live upload carried {} of {} bytes", upload->total(), take->audio.size())));
  } else {
    outcome = ov::backend::await_live_upload(*upload, std::chrono::milliseconds(live_finish_wait_ms(a)));
  }
  const auto whole_limit = std::chrono::milliseconds(whole_take_limit_ms(a));
  using Kind = ov::backend::TranscriptionError::Kind;
  if (!outcome && outcome.error().kind != Kind::SignedOut) {
    if (upload) ov::backend::cancel_live_upload(*upload);
    const auto kind = outcome.error().kind;
    if (kind == Kind::Incomplete || kind == Kind::Timeout || kind == Kind::Network) {
      ov::core::log::info(kProcessorTarget, "Live upload abandoned; sending the whole take [E-TRX-01]");
      outcome = ov::backend::transcribe_recording(app.backend, build_transcribe_options(app, std::nullopt), take->audio,
                                                  whole_limit);
    }
  }
  if (!outcome && outcome.error().kind == Kind::SignedOut) {
    auto refreshed = ov::backend::fresh_session(*app.backend->auth, ov::backend::kForcedRefresh);
    if (refreshed) {
      outcome = ov::backend::transcribe_recording(app.backend, build_transcribe_options(app, std::nullopt), take->audio,
                                                  whole_limit);
    } else {
      if (refreshed.error().kind == ov::backend::RefreshError::Kind::Failed) {
        ov::core::log::warn("ov_backend::transcription",
                            "Transcription upload rejected (HTTP 401) and session refresh failed; not retried "
                            "[E-AUTH-16]");
      }
      (void)ov::backend::sign_out_after_expiry(*app.backend->auth);
    }
  }
  {
    std::lock_guard lock(processor.mutex);
    if (!processor.buffer && links_.capture) links_.capture->set_live_sink({});
  }
  if (!outcome) {
    const auto& error = outcome.error();
    if (error.kind == Kind::Cancelled) return TakeResult{.notice = NoticeKind::Failed};
    const auto label = recording::transcription_error_label(error);
    if (error.kind == Kind::Incomplete || error.kind == Kind::Timeout || error.kind == Kind::Network) {
      ov::core::log::warn(kProcessorTarget,
                          "Transcription deferred: offline ({}); will retry when back online [E-TRX-02]", label);
      std::lock_guard lock(processor.mutex);
      processor.last_error = "Connection unavailable. Will retry transcription when back online.";
      return TakeResult{.notice = NoticeKind::Unreachable};
    }
    ov::core::log::error(kProcessorTarget, "Transcription refused ({}) [{}]", label, "E-TRX-03");
    std::lock_guard lock(processor.mutex);
    processor.last_error = ov::backend::fmt_transcription_error(error);
    return TakeResult{.notice = NoticeKind::Failed};
  }
  const auto transcript = record_transcription_outcome(processor, *outcome);
  if (outcome->kind == ov::backend::TranscriptionReply::Kind::ServiceFailed) {
    ov::core::log::error(kProcessorTarget, "Transcription service returned a failure [E-TRX-04]");
    return TakeResult{.notice = NoticeKind::Failed};
  }
  if (!transcript) return TakeResult{.notice = NoticeKind::Silent};
  if (token.cancelled()) return {};
  // The transcript is accepted once handed over; an insertion failure has
  // its own notice.
  (void)app.inserter->insert_text(transcript->text, target, false, false);
  return TakeResult{.landed = true};
}

}  // namespace orvane::recording
