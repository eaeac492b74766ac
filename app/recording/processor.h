#pragma once
// What the pipeline makes of the transcription service's answers: the failure
// record of a dictation without text, the labels and texts of failures, and
// the notice shown when no transcript came back. The processor's last error
// text decides how that notice is worded.

#include <optional>
#include <string>
#include <string_view>

#include "app/recording/controller.h"
#include "app/recording/records.h"
#include "ov-backend/transcription.h"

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

// Whether a failure text speaks of the network (none counts as empty).
bool is_network_error_message(std::optional<std::string_view> text);

// The notice for a dictation without text, worded from the processor's last error.
FailureNotice failure_notice(ProcessorState& processor);

// Ends the dictation's indicator session and, unless it was cancelled,
// notifies the user why no text came.
void no_transcript_notice(App& app, ProcessorState& processor, const DictationContext& context);

// The transcript of a reply, keeping the processor's last error text in step:
// cleared by a transcript or no speech, set by a service failure.
std::optional<ov::backend::TranscriptionResult> record_transcription_outcome(
    ProcessorState& processor, const ov::backend::TranscriptionReply& reply);

}  // namespace orvane::recording
