#pragma once
// The word tokens of the smart pass and the normalised form that phrases
// compare by: the ASCII letters and digits of the tokens, lower-cased unless
// case-sensitive, a leading "4" or "four" read as "for", joined.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::dictionary {

struct TokenSpan {
  size_t start = 0;
  size_t end = 0;
  // False when a letter, number or mark of another script touches the token:
  // it is then only part of a word ("caf" of "cafés", "cafe" of "cafe" with a
  // combining accent), and no smart window may start, end or lie on it. A
  // letter of a script written without spaces ("slackで") leaves it a word.
  bool matchable = true;
  bool operator==(const TokenSpan&) const = default;
};

// Runs of ASCII letters and digits, possibly joined by single apostrophes or
// hyphens, left to right.
std::vector<TokenSpan> word_tokens(std::string_view text);
// The same, into `out` (its memory is reused).
void word_tokens(std::string_view text, std::vector<TokenSpan>& out);

std::string normalize_token(std::string_view token, bool case_sensitive);
// normalize_token appended to `out`, without a string of its own.
void append_normalized_token(std::string& out, std::string_view token, bool case_sensitive);
// A folded token written at [from, to) with "4" or "four" read as "for" at
// its start; there is room for two more characters. Returns where it ends.
inline char* read_four_as_for(char* from, char* to) {
  const auto n = static_cast<size_t>(to - from);
  if (n == 0) return to;
  const auto lower_letter = [](char c) { return c >= 'a' && c <= 'z'; };
  if (from[0] == '4' && (n == 1 || lower_letter(from[1]))) {  // "4" alone or before a letter
    std::memmove(from + 3, from + 1, n - 1);
    std::memcpy(from, "for", 3);
    return to + 2;
  }
  if (n >= 4 && std::memcmp(from, "four", 4) == 0 && (n == 4 || lower_letter(from[4]))) {  // "four" likewise
    std::memmove(from + 2, from + 3, n - 3);
    return to - 1;
  }
  return to;
}
// normalize_token written at `to`, which has room for two characters more
// than the token ("4" can become "for"); returns where it ends.
inline char* write_normalized_token(char* to, std::string_view token, bool case_sensitive) {
  char* const from = to;
  for (char c : token) {
    *to = case_sensitive ? c : unicode::ascii_lower(c);
    to += is_ascii_alnum(c);
  }
  return case_sensitive ? to : read_four_as_for(from, to);
}

// One form of a text's normalised tokens laid end to end, so that the form of
// any run of tokens is one contiguous piece: token i is flat[offsets[i],
// offsets[i + 1]). `flat` may be longer; its memory is reused.
struct FlatForm {
  std::string flat;
  std::vector<size_t> offsets;
};
// word_tokens into `out` and, in the same pass over the text, the folded and
// the case-sensitive forms of the tokens, each into its FlatForm when given.
void word_tokens(std::string_view text, std::vector<TokenSpan>& out, FlatForm* folded, FlatForm* case_sensitive);

// The normalised tokens of `text` joined; the empty text when it has no token
// or a token that is not matchable (such a phrase can never be matched).
std::string normalize_phrase(std::string_view text, bool case_sensitive);

// Lower-casing this text turns some character into an ASCII letter, which
// changes how the lower-cased text splits into tokens.
bool lowering_adds_ascii(std::string_view text);
// Two line breaks (a blank line between) or a paragraph separator: a phrase
// never continues across them.
bool has_paragraph_break(std::string_view gap);

}  // namespace ov::core::dictionary
