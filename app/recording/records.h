#pragma once
// The records one dictation hands from phase to phase: where the text will
// go, why a dictation produced no text, the notice shown for it, the context
// that travels with a stopped take, its statistics and the slot of its saved
// recording. Plain values; the operations that fill them live with the phases.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/speech/dictation.h"
#include "app/ui/window.h"
#include "ov-backend/http.h"
#include "ov-platform/platform.h"

namespace orvane::recording {

enum class FocusStatus : uint8_t { Unknown = 0, App = 1, Own = 2, Fallback = 3, Failed = 4 };

// "unknown", "app", "own", "fallback"; a failed capture shows as "unknown".
std::string_view focus_status_text(FocusStatus status);
// "E-FOC-01" for a failed capture, none otherwise.
std::optional<std::string_view> focus_status_note(FocusStatus status);

struct FocusTarget {
  // The identity of the target (an application's, or "main"/"indicator").
  std::optional<std::string> target;
  // The remembered target a fallback came from.
  std::optional<std::string> remembered;
  FocusStatus status = FocusStatus::Unknown;
  bool operator==(const FocusTarget&) const = default;
};

enum class NoticeKind : uint8_t { Silent = 0, Unreachable = 1, Failed = 2 };

struct FailureNotice {
  std::string title;
  std::string body;
  NoticeKind kind = NoticeKind::Failed;
  bool operator==(const FailureNotice&) const = default;
};

// The outcome of a dictation that ended with this notice: its kind plus one.
DictationOutcome outcome_for_notice(NoticeKind kind);

// Why a dictation produced no text.
struct DictationFailure {
  enum class Kind { SignedOut, Offline, Service, Command, Refused };
  Kind kind = Kind::Refused;
  // SignedOut, Command and Refused: the text it was made with.
  std::string message;
  bool operator==(const DictationFailure&) const = default;
};

// The saved take's identity and its level flags.
struct SavedAudio {
  std::optional<std::string> recording_id;
  bool low = false;
  bool clipped = false;
  bool operator==(const SavedAudio&) const = default;
};

// Where the save task leaves the saved take. The save holds the slot for as
// long as it writes, so a reader that waits for it sees the final result.
class SavedAudioSlot {
 public:
  // Ownership of the slot while a save runs; released when destroyed.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<SavedAudioSlot> slot) : slot_(std::move(slot)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void store(SavedAudio saved);
    void release();

   private:
    std::shared_ptr<SavedAudioSlot> slot_;
  };

  // Waits until no save holds the slot, then holds it.
  static Guard lock(const std::shared_ptr<SavedAudioSlot>& slot);
  // Waits until no save holds the slot; a copy of what it holds.
  SavedAudio read();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  SavedAudio value_;
};

// What the stop hands to the processor for one dictation, for the whole run.
struct DictationContext {
  std::optional<ov::platform::TargetApp> target_app;
  FocusTarget focus;
  std::optional<std::string> indicator_session;
  // The controller's processing cancel token.
  std::shared_ptr<ov::backend::CancelToken> cancel;
  // Only for a dictation resumed after the wrong-language prompt: the
  // prompt's resolved flag.
  std::shared_ptr<std::atomic<bool>> second_cancel;
  // The recording's start (Unix ms); also the take's id.
  uint64_t start_ms = 0;
  std::shared_ptr<SavedAudioSlot> saved_audio = std::make_shared<SavedAudioSlot>();
  // None for a retried take.
  std::shared_ptr<SharedDictationStats> stats;

  // Either cancellation flag is set.
  bool cancelled() const;
};

// The result of transcribing one take. A cancelled or silent dictation has
// neither text nor failure.
struct DictationResult {
  std::optional<std::string> text;
  std::optional<DictationFailure> failure;
  bool landed = false;
  // The service could not be reached; the take waits for a retry.
  bool offline_deferred = false;
  // No text because the dictation or its upload was cancelled, not because
  // nothing was heard.
  bool cancelled = false;
};

}  // namespace orvane::recording
