/*
 * Pure helpers for a kept take: its size and age limits, the mapping from how a dictation ended to
 * a RetryClass and from that to a KeepReason, the back-off between automatic uploads, and the
 * wording of the retry and failure dialogs. retry_class_for_failure hands refusals and commands on
 * to retry_class_for_error, and keep_reason_for turns NoRetry into no reason, so that take is not
 * kept. Nothing here holds state; callers pass in clock readings and lengths.
 */
#include "app/recording/kept.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/recording/processor/processor.h"
#include "ov-core/unicode.h"

namespace orvane::recording {

// Any value other than Offline or Failed, SignedOut included, falls through to "signed out".
std::string_view keep_reason_text(KeepReason reason) {
  switch (reason) {
    case KeepReason::Offline:
      return "offline";
    case KeepReason::Failed:
      return "failed";
    case KeepReason::SignedOut:
      break;
  }
  return "signed out";
}

bool keepable_size(uint64_t bytes) { return bytes <= kKeptMaxAudioBytes; }

bool kept_within_limits(const KeptRecording& kept, uint64_t now_ms) {
  // A clock that moved back since the take was kept gives an age of 0 rather than a wrapped
  // difference; a take without audio counts as 0 bytes. Both limits are inclusive.
  const uint64_t age = now_ms > kept.kept_at_ms ? now_ms - kept.kept_at_ms : 0;
  return age <= kKeptMaxAgeMs && keepable_size(kept.audio ? kept.audio->size() : 0);
}

RetryClass retry_class_for_error(NoticeKind kind, std::optional<std::string_view> text) {
  // The notice kind wins over the text: Unreachable and Failed decide alone, whatever the text
  // says.
  if (kind == NoticeKind::Unreachable) return RetryClass::Offline;
  if (kind == NoticeKind::Failed) return RetryClass::Failed;
  if (!text || text->empty()) return RetryClass::NoRetry;
  const std::string lower = ov::core::unicode::to_lower(*text);
  // Checked before the network words, so "Auth token refused by network" is NoRetry; the search
  // runs on the lowered text, so case does not matter.
  if (lower.find("auth") != std::string::npos) return RetryClass::NoRetry;
  if (is_network_error_message(lower)) return RetryClass::Offline;
  if (lower.find("failed to process the audio") != std::string::npos) return RetryClass::Failed;
  return RetryClass::NoRetry;
}

RetryClass retry_class_for_failure(const std::optional<DictationFailure>& failure) {
  if (!failure) return RetryClass::NoRetry;
  switch (failure->kind) {
    case DictationFailure::Kind::Offline:
      return RetryClass::Offline;
    case DictationFailure::Kind::Service:
      return RetryClass::Failed;
    case DictationFailure::Kind::SignedOut:
      return RetryClass::NoRetry;
    case DictationFailure::Kind::Command:
    case DictationFailure::Kind::Refused:
      break;
  }
  // Command and Refused go by their message: a network message goes in as Unreachable and becomes
  // Offline even if it also mentions auth, e.g. "Auth failed: network unreachable"; any other goes
  // in as Silent and meets the text checks.
  const NoticeKind kind = is_network_error_message(failure->message) ? NoticeKind::Unreachable : NoticeKind::Silent;
  return retry_class_for_error(kind, failure->message);
}

std::optional<KeepReason> keep_reason_for(RetryClass retry_class) {
  switch (retry_class) {
    case RetryClass::Offline:
      return KeepReason::Offline;
    case RetryClass::Failed:
      return KeepReason::Failed;
    case RetryClass::NoRetry:
      break;
  }
  return std::nullopt;
}

std::chrono::milliseconds auto_retry_pause(uint32_t uploads) {
  const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(kAutoRetryPeriod);
  const auto ceiling = std::chrono::duration_cast<std::chrono::milliseconds>(kAutoRetryMaxPause);
  auto pause = first;
  // Doubles once per earlier upload and stops once the ceiling is reached, so a large count cannot
  // overflow; from 2 s, 3 uploads give 16 s and 4 give 32 s, clamped to 30 s.
  for (uint32_t i = 0; i < uploads && pause < ceiling; ++i) pause *= 2;
  return std::min(pause, ceiling);
}

// Rounds half up to whole seconds: 1,499 ms gives 1 and 1,500 gives 2; 0 or 400 ms gives 0 and is
// raised to 1.
uint64_t retry_notice_seconds(uint64_t length_ms) { return std::max<uint64_t>((length_ms + 500) / 1000, 1); }

MessageDialogRequest retry_notice_request(KeepReason reason, uint64_t length_ms) {
  const uint64_t seconds = retry_notice_seconds(length_ms);
  switch (reason) {
    case KeepReason::Offline:
      return MessageDialogRequest{
          .title = "Retry transcription",
          .message = fmt::format("Your recording ({}s) couldn't be transcribed due to a connection issue.", seconds),
          .detail = "You can retry transcription when you're back online.",
          .kind = DialogKind::Warning,
          .buttons = DialogButtons::two("Retry now", "Dismiss")};
    case KeepReason::Failed:
      return MessageDialogRequest{.title = "Retry transcription",
                                  .message = fmt::format("Your recording ({}s) couldn't be transcribed.", seconds),
                                  .detail = "You can retry transcription now, or later.",
                                  .kind = DialogKind::Warning,
                                  .buttons = DialogButtons::two("Retry now", "Dismiss")};
    // SignedOut, and any value outside the enum, falls through to the sign-in dialog after the
    // switch.
    case KeepReason::SignedOut:
      break;
  }
  return MessageDialogRequest{
      .title = "Sign in to retry",
      .message = fmt::format("Your recording ({}s) is saved, but your session expired before it could be transcribed.",
                             seconds),
      .detail = "Sign in again to retry transcription without losing this recording.",
      .kind = DialogKind::Warning,
      .buttons = DialogButtons::two("Sign in", "Dismiss")};
}

MessageDialogRequest failure_dialog_request(std::string_view failure_text) {
  MessageDialogRequest request{.kind = DialogKind::Error, .buttons = DialogButtons::two("Try again", "Cancel")};
  // Matched in this order by case-sensitive substring; the first match wins, and text matching
  // neither is shown as it stands under "Processing error".
  if (failure_text.find("Backend service temporarily unavailable") != std::string_view::npos) {
    request.title = "Service starting up";
    request.message =
        "The transcription service is starting up. This may take a moment on the first request. Please try again.";
  } else if (failure_text.find("Connection failed") != std::string_view::npos) {
    request.title = "Connection error";
    request.message =
        "Unable to connect to the transcription service. Please check your internet connection and try again.";
  } else {
    request.title = "Processing error";
    request.message = std::string(failure_text);
  }
  return request;
}
}  // namespace orvane::recording
