#pragma once
// The one take kept after it could not be transcribed, so that it can be
// transcribed again: its limits, the retry classification of failures, the
// texts of the dialogs that offer a retry or a sign-in, and what a retry is
// started with. The kept slot itself and the retry live on the recording
// controller, under its lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/dialogs.h"
#include "app/recording/records.h"
#include "ov-core/audio/types.h"

namespace orvane::recording {

// A take larger than this is never kept; a kept one older than the age limit
// or larger than this is dropped the next time it is read.
inline constexpr uint64_t kKeptMaxAudioBytes = 62'914'560;
inline constexpr uint64_t kKeptMaxAgeMs = 1'800'000;
// How long an offline take waits for the service before the user is asked.
inline constexpr uint64_t kOfflineRetryWindowMs = 120'000;
inline constexpr auto kAutoRetryPeriod = std::chrono::seconds(2);
inline constexpr auto kHealthProbeTimeout = std::chrono::seconds(2);
// The longest pause between automatic uploads of one take.
inline constexpr auto kAutoRetryMaxPause = std::chrono::seconds(30);
// A retry the user started waits this long first.
inline constexpr auto kManualRetryPause = std::chrono::seconds(1);

// The take's whole-take bytes, shared and never copied.
using SharedAudio = std::shared_ptr<const ov::core::audio::Bytes>;

enum class KeepReason : uint8_t { Offline = 0, Failed = 1, SignedOut = 2 };
// "offline", "failed", "signed out".
std::string_view keep_reason_text(KeepReason reason);

// Where a kept take's text was meant to go, and its saved recording.
struct KeepInfo {
  FocusTarget focus;
  std::optional<ov::platform::TargetApp> target_app;
  SavedAudio saved;
  bool operator==(const KeepInfo&) const = default;
};

struct KeptRecording {
  // Unix ms; while it lies ahead the automatic retry may run.
  std::optional<uint64_t> retry_deadline_ms;
  std::optional<KeepInfo> keep_info;
  SharedAudio audio;
  uint64_t start_ms = 0;
  uint64_t kept_at_ms = 0;
  // From the recording's start to its transcription; 0 when unknown.
  uint64_t length_ms = 0;
  KeepReason reason = KeepReason::Failed;
};

// Whether a take of `bytes` bytes may be kept.
bool keepable_size(uint64_t bytes);
// Whether a kept recording read at `now_ms` is still within its limits.
bool kept_within_limits(const KeptRecording& kept, uint64_t now_ms);

enum class RetryClass : uint8_t { Offline = 0, Failed = 1, NoRetry = 2 };
// How a dictation that ended with a notice of `kind` and the failure text
// `text` may be retried.
RetryClass retry_class_for_error(NoticeKind kind, std::optional<std::string_view> text);
// How a dictation that ended with `failure` (none: nothing heard) may be
// retried: an offline take waits for the service, a service failure is kept
// as failed, a refusal by its text; a signed-out take is kept by its own path.
RetryClass retry_class_for_failure(const std::optional<DictationFailure>& failure);
std::optional<KeepReason> keep_reason_for(RetryClass retry_class);

// What a retry is started with.
struct RetryRequest {
  std::optional<KeepInfo> keep_info;
  // Set: the retry starts at once; clear: it pauses first.
  bool immediate = false;
  // None: the controller's last take.
  SharedAudio audio;
  uint64_t start_ms = 0;
};

// The pause before the next automatic retry pass of a take that was uploaded
// `uploads` times already: the probe period at first, then doubling per
// upload up to its ceiling, so a service that answers its probe but fails the
// upload is not sent the whole take every 2 s.
std::chrono::milliseconds auto_retry_pause(uint32_t uploads);

// The retry dialog's seconds: the length rounded, at least 1.
uint64_t retry_notice_seconds(uint64_t length_ms);
// The retry dialog for a kept recording of `reason` and `length_ms`.
MessageDialogRequest retry_notice_request(KeepReason reason, uint64_t length_ms);
// The dialog of a failure that was not kept, worded from its text.
MessageDialogRequest failure_dialog_request(std::string_view failure_text);

}  // namespace orvane::recording
