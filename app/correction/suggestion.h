#pragma once
// What correction learning asks of the recording indicator: show a queued
// pair as the dictionary-suggestion card, and hide that card again. Requests
// are posted to the indicator's own thread; none of them waits.

#include <optional>
#include <string>
#include <string_view>

#include "ov-core/correction/word_diff.h"

namespace orvane::correction {

class SuggestionIndicator {
 public:
  virtual ~SuggestionIndicator() = default;
  // Shown at once when the indicator is idle or already shows a card;
  // otherwise dropped (the pair stays queued for the end of the next
  // dictation).
  virtual void offer_dictionary_suggestion(const ov::core::correction::WordSubstitution& pair) = 0;
  // Hides the card with the reason, when the card is what is shown.
  virtual void hide_suggestion_surface(std::string_view reason) = 0;
  // Hides the session with the reason while it is still the current one.
  virtual void hide_indicator_for_session(const std::optional<std::string>& session, std::string_view reason) = 0;
};

inline constexpr std::string_view kSuggestionTimeoutReason = "dictionary-suggestion-timeout";
inline constexpr std::string_view kSuggestionWithdrawnReason = "dictionary-suggestion-withdrawn";

}  // namespace orvane::correction
