#pragma once
// The synchronisation stamps stored beside the settings, and the RFC 3339
// time stamps they use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov-core/timestamp.h"

namespace ov::core::config {

struct ConfigSyncState {
  // Time of the last local change of synchronised preferences (RFC 3339).
  std::optional<std::string> updated_at;
  // Present and true while local dictionary changes await upload.
  std::optional<bool> dictionary_dirty;
  friend bool operator==(const ConfigSyncState&, const ConfigSyncState&) = default;
};

// The settings that follow the user between computers, in upload order; the
// tone and paste modes of textInsertion travel too, in a form of their own.
// Hotkeys, hooks, the microphone and every other setting stay on this computer.
inline constexpr std::array<std::string_view, 12> kSyncedKeys = {
    "language",         "favoriteLanguages", "spelling", "userName",
    "aiCommandModesEnabled", "correctionLearningEnabled", "disableLocalTranscriptionHistory",
    "transcriptionHistoryLimit", "realtimeTranscription", "indicator", "dictionary", "typingWpm"};

using core::format_rfc3339_ms;
using core::is_rfc3339;
using core::parse_rfc3339_ms;

}  // namespace ov::core::config
