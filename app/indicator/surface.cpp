/*
 * Gives each surface its base panel size and each visual state its page name and JSON object for
 * the "visual-state" message. visual_kind relies on the variant's alternatives being declared in
 * VisualKind order, so the index maps straight to the kind. visual_state_json then uses std::visit
 * on the concrete alternative to choose which fields it writes besides kind and sessionId.
 */
#include "app/indicator/surface.h"

#include <cmath>
#include <type_traits>

namespace orvane::indicator {

SurfaceSize surface_size(IndicatorSurface surface) {
  switch (surface) {
    case IndicatorSurface::Pill:
      return {340, 120};
    case IndicatorSurface::InsertionFailure:
      return {340, 160};
    case IndicatorSurface::LanguageConfirm:
      return {480, 156};
    case IndicatorSurface::LanguageConfirmPending:
      return {360, 120};
    case IndicatorSurface::DictionarySuggestion:
      return {420, 108};
  }
  // Reached only for a value outside the enumerators, such as one cast from 7; it falls back to
  // the pill size.
  return {340, 120};
}

std::string_view visual_kind_name(VisualKind kind) {
  switch (kind) {
    case VisualKind::Hidden:
      return "hidden";
    case VisualKind::Recording:
      return "recording";
    case VisualKind::Thinking:
      return "thinking";
    case VisualKind::Processing:
      return "processing";
    case VisualKind::MagicFormatted:
      return "magicFormatted";
    case VisualKind::InsertionFailure:
      return "insertionFailure";
    case VisualKind::LanguageConfirm:
      return "languageConfirm";
    case VisualKind::LanguageConfirmPending:
      return "languageConfirmPending";
    case VisualKind::DictionarySuggestion:
      return "dictionarySuggestion";
  }
  // A kind outside the enumerators is named "hidden".
  return "hidden";
}

// Correct only while the alternatives stay in VisualKind order: MagicFormatted is both alternative
// 4 and enumerator 4.
VisualKind visual_kind(const VisualState& state) { return static_cast<VisualKind>(state.index()); }

namespace {

// NaN or an infinite time is sent as JSON null, since JSON has no number for them.
Json started_at_json(double started_at) { return std::isfinite(started_at) ? Json(started_at) : Json(nullptr); }

Json payload_json(const MagicFormattedPayload& p) {
  Json o = Json::object();
  o["originalText"] = p.original_text;
  o["formattedText"] = p.formatted_text;
  o["diffExpandedByDefault"] = p.diff_expanded_by_default;
  return o;
}

Json payload_json(const InsertionFailurePayload& p) {
  Json o = Json::object();
  // Any kind other than WindowsAdminTarget is written as "generic".
  o["kind"] = p.kind == InsertionFailureKind::WindowsAdminTarget ? "windows-admin-target" : "generic";
  o["title"] = p.title;
  o["body"] = p.body;
  o["durationMs"] = p.duration_ms;
  // With no action the key is left out entirely rather than set to null.
  if (p.action) {
    Json a = Json::object();
    a["type"] = p.action->type;
    a["targetId"] = p.action->target_id;
    a["targetName"] = p.action->target_name;
    a["label"] = p.action->label;
    o["action"] = std::move(a);
  }
  return o;
}

Json payload_json(const LanguageConfirmPayload& p) {
  Json list = Json::array();
  for (const auto& c : p.candidates) {
    Json entry = Json::object();
    entry["code"] = c.code;
    entry["name"] = c.name;
    list.push_back(std::move(entry));
  }
  Json o = Json::object();
  o["candidates"] = std::move(list);
  return o;
}

Json payload_json(const DictionarySuggestionPayload& p) {
  Json o = Json::object();
  o["original"] = p.original;
  o["corrected"] = p.corrected;
  return o;
}

}  // namespace

Json visual_state_json(const VisualState& state) {
  Json o = Json::object();
  o["kind"] = visual_kind_name(visual_kind(state));
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, visual::Hidden>) {
          // Hidden is the only state whose session may be absent; an absent session is sent as
          // null.
          o["sessionId"] = s.session_id ? Json(*s.session_id) : Json(nullptr);
          o["reason"] = s.reason;
        } else {
          o["sessionId"] = s.session_id;
          // Recording, Thinking and Processing add startedAt; LanguageConfirmPending adds its
          // language name; the other four add their payload object.
          if constexpr (std::is_same_v<S, visual::Recording> || std::is_same_v<S, visual::Thinking> ||
                        std::is_same_v<S, visual::Processing>) {
            o["startedAt"] = started_at_json(s.started_at);
          } else if constexpr (std::is_same_v<S, visual::LanguageConfirmPending>) {
            o["languageName"] = s.language_name;
          } else {
            o["payload"] = payload_json(s.payload);
          }
        }
      },
      state);
  return o;
}

Json waveform_gradient_json(const ov::core::config::WaveformGradient& gradient) {
  Json o = Json::object();
  o["color1Enabled"] = gradient.color1_enabled;
  o["color1"] = gradient.color1;
  o["color2Enabled"] = gradient.color2_enabled;
  o["color2"] = gradient.color2;
  return o;
}

}  // namespace orvane::indicator
