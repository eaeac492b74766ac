/*
 * Turns a finished recording into a transcript and hands it to the language check. transcribe_take
 * takes the live chunk buffer out of the processor state and waits for its upload. When that fails
 * offline it uploads the whole recording; when the session was rejected it renews once and uploads
 * again. The result is a handed-over transcript, a failure, an offline deferral, a cancellation or
 * "no speech", and the indicator session ends to match. transcribe_kept_take does the same for a
 * kept recording with a single whole upload.
 */
#include <fmt/format.h>

#include "app/app.h"
#include "app/speech/dictation.h"
#include "app/recording/controller.h"
#include "app/recording/processor/insertion.h"
#include "app/recording/processor/language.h"
#include "app/recording/processor/processor.h"
#include "ov-backend/auth.h"
#include "ov-core/log.h"

namespace orvane::recording {
namespace {

// Log target of every message in this file.
constexpr std::string_view kProcessorTarget = "orvane_lib::recording::processor";

}  // namespace

// A failed language check becomes the result's failure. Otherwise the result carries the
// transcript text with landed set, even when the transcript waits for the user's answer.
DictationResult RecordingController::hand_over_transcript(App& app, const DictationContext& context,
                                                          const ov::core::audio::Bytes* audio,
                                                          const ov::backend::TranscriptionResult& transcript) {
  // The language check hands the transcript on to its handling and insertion,
  // or keeps it for the user's answer; both count as landed.
  auto handled = check_language(app, *this, context, audio, transcript);
  if (!handled) return DictationResult{.failure = std::move(handled.error())};
  return DictationResult{.text = transcript.text, .landed = true};
}

DictationResult RecordingController::transcribe_take(App& app, const DictationContext& context,
                                                     const ov::core::audio::Take* take) {
  // A cancelled dictation ends its indicator session before any buffer is taken or upload awaited.
  if (context.cancelled()) {
    complete_indicator_session(app, context);
    return DictationResult{.cancelled = true};
  }
  std::shared_ptr<LiveChunkBuffer> buffer;
  {
    std::lock_guard lock(processor.mutex);
    // The exchange takes ownership and leaves null behind. The later `!processor.buffer` checks
    // detach the live sink only when no newer buffer has been put in since.
    buffer = std::exchange(processor.buffer, nullptr);
  }
  auto upload = buffer ? buffer->upload() : nullptr;
  // Take length in milliseconds, derived from the byte count; 0 without a take. It sizes both the
  // live wait and the whole-upload limit.
  const uint64_t a = take ? take_audio_ms(take->audio.size()) : 0;
  const bool has_audio = take && !take->audio.empty();

  using Kind = ov::backend::TranscriptionError::Kind;
  std::optional<DictationFailure> failure;
  bool deferred = false;
  bool cancelled = false;
  // A silent take is never transcribed. Its upload is cancelled and the sink detached, and it
  // reaches the no-transcript path below with no failure.
  if (take && take->silent) {
    if (upload) ov::backend::cancel_live_upload(*upload);
    if (links_.capture) links_.capture->set_live_sink({});
  } else {
    const uint64_t transcription_start = wall_ms(app.clock());
    const size_t take_bytes = take ? take->audio.size() : 0;
    ov::backend::TranscriptionOutcome outcome;
    // Three cases: no upload gives an "incomplete" error; an upload that carried fewer bytes than
    // the take gives one with both counts; otherwise the upload is awaited for up to
    // live_finish_wait_ms(a).
    if (!upload) {
      outcome = std::unexpected(ov::backend::TranscriptionError::incomplete("Live upload never opened"));
    } else if (upload->total() < take_bytes) {
      outcome = std::unexpected(ov::backend::TranscriptionError::incomplete(
          fmt::format("Live upload carried {} of {} bytes", upload->total(), take_bytes)));
    } else {
      outcome = ov::backend::await_live_upload(*upload, std::chrono::milliseconds(live_finish_wait_ms(a)));
    }
    const auto whole_limit = std::chrono::milliseconds(whole_take_limit_ms(a));
    // Any live failure except SignedOut cancels the upload. Only an offline error with audio
    // present falls back to uploading the whole recording within whole_limit.
    if (!outcome && outcome.error().kind != Kind::SignedOut) {
      if (upload) ov::backend::cancel_live_upload(*upload);
      if (is_offline_error(outcome.error()) && has_audio) {
        note_live_fallback(context.stats.get());
        outcome = ov::backend::transcribe_recording(app.backend, build_transcribe_options(app, std::nullopt),
                                                    take->audio, whole_limit);
      }
    }
    // SignedOut can come from the live upload or from the fallback. The session is renewed once,
    // and the whole recording is uploaded once more only when the renewal worked and there is
    // audio; otherwise the user is signed out.
    if (!outcome && outcome.error().kind == Kind::SignedOut) {
      // One forced refresh and one more upload per dictation.
      const bool renewed = ov::backend::renew_session_after_rejected_upload(*app.backend->auth);
      if (renewed && has_audio) {
        outcome = ov::backend::transcribe_recording(app.backend, build_transcribe_options(app, std::nullopt),
                                                    take->audio, whole_limit);
      } else {
        (void)ov::backend::sign_out_after_expiry(*app.backend->auth);
      }
    }
    if (outcome) {
      // The verdict has three outcomes: an error for a service failure, an empty value when
      // nothing was transcribed (handled below as no speech), or a transcript.
      auto verdict = record_transcription_outcome(*outcome);
      if (verdict && *verdict) {
        const uint64_t now = wall_ms(app.clock());
        if (context.stats) {
          std::lock_guard lock(context.stats->mutex);
          // wait is the time from the start of transcription to now. post_start marks where
          // post-processing begins.
          context.stats->value.wait = since(now, transcription_start);
          context.stats->value.post_start = now;
        }
        {
          std::lock_guard lock(processor.mutex);
          if (!processor.buffer && links_.capture) links_.capture->set_live_sink({});
        }
        auto handed = hand_over_transcript(app, context, take ? &take->audio : nullptr, **verdict);
        // A landed transcript returns at once; otherwise its failure goes through the common
        // failure path below.
        if (handed.landed) return handed;
        failure = std::move(handed.failure);
      } else if (!verdict) {
        ov::core::log::error(kProcessorTarget, "Transcription service returned a failure [E-TRX-04]");
        failure = std::move(verdict.error());
      }
    } else {
      const auto& error = outcome.error();
      const auto label = recording::transcription_error_label(error);
      // A cancelled upload is not a failure. It reaches the no-transcript path flagged as
      // cancelled.
      if (error.kind == Kind::Cancelled) {
        cancelled = true;
      } else if (is_offline_error(error)) {
        ov::core::log::warn(kProcessorTarget,
                            "Transcription deferred: offline ({}); will retry when back online [E-TRX-02]", label);
        // Offline leaves the failure without a message and marks the dictation deferred, so it can
        // be retried later.
        failure = DictationFailure{DictationFailure::Kind::Offline, {}};
        deferred = true;
      } else {
        ov::core::log::error(kProcessorTarget, "Transcription refused ({}) [{}]", label, "E-TRX-03");
        failure = transcription_failure(error);
      }
    }
  }

  // On a failure the live sink is detached and a summary is logged. SignedOut and Offline leave
  // the indicator session open; any other kind ends it.
  if (failure) {
    {
      std::lock_guard lock(processor.mutex);
      if (!processor.buffer && links_.capture) links_.capture->set_live_sink({});
    }
    dictation_summary(context.stats, failure_code(*failure), wall_ms(app.clock()));
    if (failure->kind == DictationFailure::Kind::SignedOut) {
      ov::core::log::warn(kProcessorTarget,
                          "Signed out while transcribing; recording kept for retry after sign-in [E-AUTH-18]");
    } else if (failure->kind != DictationFailure::Kind::Offline) {
      complete_indicator_session(app, context);
    }
    return DictationResult{.failure = failure, .offline_deferred = deferred};
  }
  // No transcript: nothing was heard, or the dictation (or only its upload)
  // was cancelled, which is no reason to tell the user about speech.
  cancelled = cancelled || context.cancelled();
  // For example, a = 1500 gives "audio 1.5s", followed by the capture level when stats are
  // available.
  std::string audio_text = fmt::format("audio {:.1f}s", static_cast<double>(a) / 1000.0);
  if (links_.capture) {
    if (auto stats = links_.capture->take_stats()) audio_text += ", level " + take_stats_text(*stats);
  }
  if (cancelled) {
    ov::core::log::info(kProcessorTarget, "No transcript: cancelled ({}) [E-TRX-05]", audio_text);
  } else {
    ov::core::log::info(kProcessorTarget, "No transcript: no-speech ({}) [E-TRX-05]", audio_text);
  }
  dictation_summary(context.stats, "E-TRX-05", wall_ms(app.clock()));
  // A cancellation ends the session quietly; otherwise the user is told that nothing was heard.
  if (cancelled) {
    complete_indicator_session(app, context);
  } else {
    no_transcript_notice(app, context);
  }
  return DictationResult{.cancelled = cancelled};
}

// Uses no live buffer and renews no session: one whole-recording upload within the limit for its
// length.
DictationResult RecordingController::transcribe_kept_take(App& app, const DictationContext& context,
                                                          const ov::core::audio::Bytes& audio) {
  DictationResult result;
  const uint64_t a = take_audio_ms(audio.size());
  auto outcome = ov::backend::transcribe_recording(app.backend, build_transcribe_options(app, std::nullopt), audio,
                                                   std::chrono::milliseconds(whole_take_limit_ms(a)));
  std::optional<DictationFailure> failure;
  bool deferred = false;
  if (outcome) {
    auto verdict = record_transcription_outcome(*outcome);
    if (verdict && *verdict) {
      result = hand_over_transcript(app, context, &audio, **verdict);
      if (!result.landed) failure = result.failure;
    } else if (!verdict) {
      failure = std::move(verdict.error());
    } else {
      // A transcript-free verdict here gets the no-transcript notice without a failure.
      no_transcript_notice(app, context);
    }
  } else if (outcome.error().kind == ov::backend::TranscriptionError::Kind::Cancelled) {
    // Cancelled, not failed: nothing to tell and nothing to keep differently.
    complete_indicator_session(app, context);
    result.cancelled = true;
  } else if (is_offline_error(outcome.error())) {
    ov::core::log::warn(kProcessorTarget, "Retry deferred: offline ({}) [E-TRX-02]",
                        recording::transcription_error_label(outcome.error()));
    failure = DictationFailure{DictationFailure::Kind::Offline, {}};
    deferred = true;
  } else {
    failure = transcription_failure(outcome.error());
  }
  // SignedOut only pauses the retry, and Offline stays silent as a deferral. Any other failure is
  // logged and shown to the user together with the failure.
  if (failure && failure->kind == DictationFailure::Kind::SignedOut) {
    ov::core::log::warn(kProcessorTarget, "Retry paused: signed out [E-AUTH-18]");
  } else if (failure && failure->kind != DictationFailure::Kind::Offline) {
    ov::core::log::error(kProcessorTarget, "Retry failed ({}) [E-TRX-07]", failure_label(*failure));
    no_transcript_notice(app, context, failure);
  }
  // A failure replaces the whole result, including one from hand_over_transcript, so text and
  // landed are dropped.
  if (failure) result = DictationResult{.failure = failure, .offline_deferred = deferred};
  return result;
}

}  // namespace orvane::recording
