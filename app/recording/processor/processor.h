#pragma once
// What the pipeline makes of the transcription service's answers: the failure
// record of a dictation without text, the labels and texts of failures, the
// notice shown when no transcript came back and the outcome reported to the
// pages. Everything is derived from the dictation's own typed failure, never
// from state shared with other dictations, so a retry and a new dictation
// that run side by side cannot word each other's notices.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/recording/records.h"
#include "ov-backend/transcription.h"

namespace orvane {
class App;
}

namespace orvane::recording {

// "signed-out", "offline", "service", "command", "other".
std::string_view failure_label(const DictationFailure& failure);
// The dictation summary's code: "E-AUTH-18", "E-TRX-02", "E-TRX-04", "E-TRX-06", "E-TRX-03".
std::string_view failure_code(const DictationFailure& failure);
std::string failure_text(const DictationFailure& failure);

// A refused session is signed out; every other upload error is refused, with
// the upload error's user text.
DictationFailure transcription_failure(const ov::backend::TranscriptionError& error);
// The upload error's log label; an expired session reads "signed-out".
std::string_view transcription_error_label(const ov::backend::TranscriptionError& error);
// The upload errors that mean the service could not be reached (incomplete,
// timeout, network): the take waits until the service answers again.
bool is_offline_error(const ov::backend::TranscriptionError& error);

// Whether a failure text speaks of the network (none counts as empty).
bool is_network_error_message(std::optional<std::string_view> text);

// The notice kind of a dictation that ended without text: silent without a
// failure, unreachable for an offline failure or one whose text speaks of the
// network, failed for every other failure.
NoticeKind notice_kind(const std::optional<DictationFailure>& failure);
// The notice of that kind.
FailureNotice failure_notice(const std::optional<DictationFailure>& failure);
// The "recording-stopped" outcome of a dictation; `cancelled` is the
// processing cancel token's state.
DictationOutcome dictation_outcome(const DictationResult& result, bool cancelled);

// Ends the dictation's indicator session and, unless it was cancelled,
// notifies the user why no text came (`failure`, or nothing heard).
void no_transcript_notice(App& app, const DictationContext& context,
                          const std::optional<DictationFailure>& failure = std::nullopt);

// What a reply means for the dictation: the transcript, no transcript (no
// speech), or the service-failure record.
std::expected<std::optional<ov::backend::TranscriptionResult>, DictationFailure> record_transcription_outcome(
    const ov::backend::TranscriptionReply& reply);

}  // namespace orvane::recording
