#pragma once
// The records one dictation hands from phase to phase: where the text will
// go, why a dictation produced no text, and the notice shown for it. Plain
// values; the operations that fill them live with the phases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/window.h"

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

}  // namespace orvane::recording
