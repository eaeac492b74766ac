#pragma once
// Where the text that was just inserted lies in another application's text
// field, and what it reads like after the user's edits. Positions and lengths
// count UTF-16 code units, as the accessibility interface does.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::correction {

// The reads of the focused field that the region search needs. A read may
// fail (nullopt) or give a shorter text than asked for.
class FieldText {
 public:
  virtual ~FieldText() = default;
  virtual std::optional<std::string> text_in_range(size_t location, size_t length) = 0;
};

struct LocatedRegion {
  size_t start = 0;
  std::string text;
  std::string prefix;  // up to 32 units before the region
  std::string suffix;  // up to 32 units after it, possibly empty
  bool operator==(const LocatedRegion&) const = default;
};

struct RelocateOutcome {
  enum class Kind { Found, ReadFailed, Emptied, Lost };
  Kind kind = Kind::Lost;
  size_t start = 0;  // Found only
  std::string text;  // Found only
  bool operator==(const RelocateOutcome&) const = default;
};

inline constexpr size_t kContextUnits = 32;

// The needle's position when it occurs exactly once (overlapping occurrences
// count separately); none for an empty needle or one longer than the text.
std::optional<size_t> find_unique(std::u16string_view text, std::u16string_view needle);

std::u16string strip_whitespace_units(std::u16string_view units);

// Finds the inserted text right after the insertion: backwards from the caret
// when there is one, else as the one occurrence in the whole field (white
// space ignored in both forms).
std::optional<LocatedRegion> locate_inserted_text(FieldText& field, std::string_view inserted, size_t character_count,
                                                  std::optional<size_t> caret);

// Finds the region again at a poll, following it when text was typed before
// or after it.
RelocateOutcome relocate_region(FieldText& field, std::string_view baseline, std::string_view prefix,
                                std::string_view suffix, size_t previous_start, size_t character_count);

// True when the new text replaced most of the baseline rather than
// correcting it.
bool is_rewrite(std::string_view baseline, std::string_view new_text);

}  // namespace ov::core::correction
