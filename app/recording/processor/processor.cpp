/*
 * Turns dictation failures into log labels, error codes, user texts and notices, and backend
 * transcription errors and replies into DictationFailure values. A table row per failure kind
 * supplies the label, the code and any fixed user text. notice_kind picks the notice class; for
 * Command and Refused it decides between unreachable and failed by searching the message for
 * network words. failure_notice and dictation_outcome build on notice_kind, and
 * no_transcript_notice ends the indicator session and then shows the notice unless the dictation
 * was cancelled.
 */
#include "app/recording/processor/processor.h"

#include <array>

#include "app/app.h"
#include "app/ui/dialogs.h"
#include "app/recording/processor/insertion.h"
#include "ov-core/enum_table.h"
#include "ov-core/unicode.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kOfflineText = "Connection unavailable. Will retry transcription when back online.";
constexpr std::string_view kServiceText = "The transcription service failed to process the audio. Please try again.";

using Kind = DictationFailure::Kind;

// A row per kind: its label in log lines, its error code, and its text for
// the user when the kind has a fixed one (otherwise the failure's message).
struct FailureRow {
  Kind kind;
  std::string_view label;
  std::string_view code;
  std::string_view text;
};
// Refused is labelled "other". An empty text means failure_text returns the failure's own message.
constexpr FailureRow kFailureRows[] = {
    {Kind::SignedOut, "signed-out", "E-AUTH-18", {}},
    {Kind::Offline, "offline", "E-TRX-02", kOfflineText},
    {Kind::Service, "service", "E-TRX-04", kServiceText},
    {Kind::Command, "command", "E-TRX-06", {}},
    {Kind::Refused, "other", "E-TRX-03", {}},
};

// Looks up a kind's row through enum_row on the kind field; each label, code and text lookup below
// goes through this.
const FailureRow& failure_row(Kind kind) { return ov::core::enum_row(kFailureRows, &FailureRow::kind, kind); }

}  // namespace

std::string_view failure_label(const DictationFailure& failure) { return failure_row(failure.kind).label; }

std::string_view failure_code(const DictationFailure& failure) { return failure_row(failure.kind).code; }

std::string failure_text(const DictationFailure& failure) {
  const auto& row = failure_row(failure.kind);
  // An Offline failure always shows kOfflineText whatever its message; a Command failure shows its
  // message.
  return row.text.empty() ? failure.message : std::string(row.text);
}

DictationFailure transcription_failure(const ov::backend::TranscriptionError& error) {
  using K = ov::backend::TranscriptionError::Kind;
  // An auth error whose token refresh had expired counts as signed out; any other error that is
  // not SignedOut becomes Refused.
  const bool expired =
      error.kind == K::Auth && error.refresh && error.refresh->kind == ov::backend::RefreshError::Kind::Expired;
  const bool signed_out = expired || error.kind == K::SignedOut;
  return DictationFailure{signed_out ? DictationFailure::Kind::SignedOut : DictationFailure::Kind::Refused,
                          ov::backend::fmt_transcription_error(error)};
}

// Treats the expired-refresh case the same way as transcription_failure, so log labels agree with
// the failure kinds.
std::string_view transcription_error_label(const ov::backend::TranscriptionError& error) {
  if (error.kind == ov::backend::TranscriptionError::Kind::Auth && error.refresh &&
      error.refresh->kind == ov::backend::RefreshError::Kind::Expired) {
    return "signed-out";
  }
  return ov::backend::transcription_error_kind_label(error);
}

bool is_offline_error(const ov::backend::TranscriptionError& error) {
  using Kind = ov::backend::TranscriptionError::Kind;
  return error.kind == Kind::Incomplete || error.kind == Kind::Timeout || error.kind == Kind::Network;
}

bool is_network_error_message(std::optional<std::string_view> text) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "connect", "network", "timeout", "timed out", "unreachable", "internet", "dns", "socket", "no response"};
  // Lowercases the message and matches substrings; no message becomes "" and returns false.
  // Example: "Connection refused" contains "connect", so it counts as a network error.
  const std::string lower = ov::core::unicode::to_lower(text.value_or(""));
  for (auto word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

NoticeKind notice_kind(const std::optional<DictationFailure>& failure) {
  // No failure at all means nothing was heard, which the notice presents as silent.
  if (!failure) return NoticeKind::Silent;
  switch (failure->kind) {
    case DictationFailure::Kind::Offline:
      return NoticeKind::Unreachable;
    case DictationFailure::Kind::Service:
    case DictationFailure::Kind::SignedOut:
      return NoticeKind::Failed;
    case DictationFailure::Kind::Command:
    case DictationFailure::Kind::Refused:
      break;
  }
  // A refusal that came from the network (a renewal that could not reach the
  // authentication service, say) reads as unreachable.
  return is_network_error_message(failure->message) ? NoticeKind::Unreachable : NoticeKind::Failed;
}

FailureNotice failure_notice(const std::optional<DictationFailure>& failure) {
  switch (notice_kind(failure)) {
    case NoticeKind::Failed:
      return FailureNotice{"Transcription failed",
                           "The transcription service ran into a problem. You can retry this recording.",
                           NoticeKind::Failed};
    case NoticeKind::Unreachable:
      return FailureNotice{"Unable to reach transcription service",
                           "We could not connect to Orvane. Check your internet connection and try again.",
                           NoticeKind::Unreachable};
    case NoticeKind::Silent:
      break;
  }
  // Reached only for Silent, which notice_kind gives when there is no failure.
  return FailureNotice{"No speech detected",
                       "We did not detect any speech to transcribe. Please check your microphone and try again.",
                       NoticeKind::Silent};
}

DictationOutcome dictation_outcome(const DictationResult& result, bool cancelled) {
  // By what ended the dictation, whatever the take held: a take kept for a
  // sign-in reads as failed, never as silent.
  if (result.landed) return DictationOutcome::Landed;
  if (cancelled || result.cancelled) return DictationOutcome::Cancelled;
  return outcome_for_notice(notice_kind(result.failure));
}

std::expected<std::optional<ov::backend::TranscriptionResult>, DictationFailure> record_transcription_outcome(
    const ov::backend::TranscriptionReply& reply) {
  switch (reply.kind) {
    case ov::backend::TranscriptionReply::Kind::Transcribed:
      // May still be none when the reply carried no result.
      return reply.result;
    case ov::backend::TranscriptionReply::Kind::NoSpeech:
      // Success without a transcript: nothing was heard, which is not a failure.
      return std::nullopt;
    case ov::backend::TranscriptionReply::Kind::ServiceFailed:
      break;
  }
  // The service's own message is not kept: the user text is fixed.
  return std::unexpected(DictationFailure{DictationFailure::Kind::Service, {}});
}

}  // namespace orvane::recording

namespace orvane::recording {

void no_transcript_notice(App& app, const DictationContext& context, const std::optional<DictationFailure>& failure) {
  // The session ends even when the dictation was cancelled; only the notification is skipped.
  complete_indicator_session(app, context);
  if (context.cancelled()) return;
  const auto notice = failure_notice(failure);
  // With no failure the notification reads "No speech detected".
  show_notification(*app.app_handle, "Orvane: " + notice.title, notice.body);
}

}  // namespace orvane::recording
