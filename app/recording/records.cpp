#include "app/recording/records.h"

namespace orvane::recording {

std::string_view focus_status_text(FocusStatus status) {
  switch (status) {
    case FocusStatus::App:
      return "app";
    case FocusStatus::Own:
      return "own";
    case FocusStatus::Fallback:
      return "fallback";
    case FocusStatus::Unknown:
    case FocusStatus::Failed:
      break;
  }
  return "unknown";
}

std::optional<std::string_view> focus_status_note(FocusStatus status) {
  if (status == FocusStatus::Failed) return "E-FOC-01";
  return std::nullopt;
}

DictationOutcome outcome_for_notice(NoticeKind kind) {
  return static_cast<DictationOutcome>(static_cast<uint8_t>(kind) + 1);
}

}  // namespace orvane::recording
