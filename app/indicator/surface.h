#pragma once
// What the indicator page draws: the surfaces (size classes of the panel) and
// the visual states with their JSON form in "visual-state".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov-core/config/model.h"
#include "ov-core/json.h"

namespace orvane::indicator {

using Json = ov::core::json::Json;

// The size class of what is shown, with the panel's base size in logical pixels.
enum class IndicatorSurface : uint8_t {
  Pill = 0,
  InsertionFailure = 1,
  LanguageConfirm = 2,
  LanguageConfirmPending = 3,
  DictionarySuggestion = 4,
};

struct SurfaceSize {
  double width = 0;
  double height = 0;
  bool operator==(const SurfaceSize&) const = default;
};

SurfaceSize surface_size(IndicatorSurface surface);

// The magic-format result once its diff is shown expanded or collapsed.
inline constexpr SurfaceSize kMagicFormatExpandedSize{520, 520};
inline constexpr SurfaceSize kMagicFormatCollapsedSize{520, 120};

struct MagicFormattedPayload {
  std::string original_text;
  std::string formatted_text;
  bool diff_expanded_by_default = false;
  bool operator==(const MagicFormattedPayload&) const = default;
};

enum class InsertionFailureKind : uint8_t { Generic, WindowsAdminTarget };

struct FailureAction {
  std::string type;
  // The application key the action applies to.
  std::string target_id;
  std::string target_name;
  // The button caption.
  std::string label;
  bool operator==(const FailureAction&) const = default;
};

struct InsertionFailurePayload {
  InsertionFailureKind kind = InsertionFailureKind::Generic;
  std::string title;
  std::string body;
  // How long the surface stays.
  uint64_t duration_ms = 0;
  std::optional<FailureAction> action;
  bool operator==(const InsertionFailurePayload&) const = default;
};

struct LanguageCandidate {
  std::string code;
  std::string name;
  bool operator==(const LanguageCandidate&) const = default;
};

struct LanguageConfirmPayload {
  std::vector<LanguageCandidate> candidates;
  bool operator==(const LanguageConfirmPayload&) const = default;
};

struct DictionarySuggestionPayload {
  std::string original;
  std::string corrected;
  bool operator==(const DictionarySuggestionPayload&) const = default;
};

// The kinds in the order of their index (the index is the variant's index).
enum class VisualKind : uint8_t {
  Hidden = 0,
  Recording = 1,
  Thinking = 2,
  Processing = 3,
  MagicFormatted = 4,
  InsertionFailure = 5,
  LanguageConfirm = 6,
  LanguageConfirmPending = 7,
  DictionarySuggestion = 8,
};

std::string_view visual_kind_name(VisualKind kind);

namespace visual {
struct Hidden {
  std::string reason;
  std::optional<std::string> session_id;
};
// Started at: milliseconds since the Unix epoch.
struct Recording {
  std::string session_id;
  double started_at = 0;
};
struct Thinking {
  std::string session_id;
  double started_at = 0;
};
struct Processing {
  std::string session_id;
  double started_at = 0;
};
struct MagicFormatted {
  std::string session_id;
  MagicFormattedPayload payload;
};
struct InsertionFailure {
  std::string session_id;
  InsertionFailurePayload payload;
};
struct LanguageConfirm {
  std::string session_id;
  LanguageConfirmPayload payload;
};
struct LanguageConfirmPending {
  std::string session_id;
  std::string language_name;
};
struct DictionarySuggestion {
  std::string session_id;
  DictionarySuggestionPayload payload;
};
}  // namespace visual

// The alternatives are in VisualKind order: index() is the kind's index.
using VisualState = std::variant<visual::Hidden, visual::Recording, visual::Thinking, visual::Processing,
                                 visual::MagicFormatted, visual::InsertionFailure, visual::LanguageConfirm,
                                 visual::LanguageConfirmPending, visual::DictionarySuggestion>;

VisualKind visual_kind(const VisualState& state);

// The payload of "visual-state", keys in the page's order.
Json visual_state_json(const VisualState& state);

// The payload of "waveform-gradient".
Json waveform_gradient_json(const ov::core::config::WaveformGradient& gradient);

}  // namespace orvane::indicator
