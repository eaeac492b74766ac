#pragma once
// Tidying of the lines around line breaks that a dictionary snippet inserted
// or a deletion left behind, and matching of a command word at the start of a
// transcript.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core::dictionary {

// Removes blanks around line breaks and punctuation spoken at the start of a
// line, and gives every line but the last an end: a full stop, or a comma for
// a greeting or sign-off. Bullets, numbered items and lines ending in a web
// address keep their ends. A text without a line break comes back unchanged.
std::string tidy_block_lines(std::string_view text);

// True for a salutation or closing line such as "Hi John" or "Kind regards".
bool is_greeting_or_signoff(std::string_view line);

// The first word of `words` (in order) that `text` starts with, directly
// followed by one of " ", ",", ":", ".", ";", "-" (tried in that order),
// returned with its separator; case-sensitive.
std::optional<std::string> match_leading_word(const std::vector<std::string>& words, std::string_view text);

}  // namespace ov::core::dictionary
