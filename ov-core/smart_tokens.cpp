#include "ov-core/smart_tokens.h"

#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::dictionary {

namespace {

// Makes `form` hold at least `size` characters, keeping its memory.
char* room(FlatForm* form, size_t size, size_t tokens) {
  form->offsets.clear();
  form->offsets.reserve(tokens + 1);
  if (form->flat.size() < size) form->flat.resize(size);
  return form->flat.data();
}

// The tokens and the forms asked for in one pass: a token's characters are
// read once and written to each form as they are read. Flattened so that
// adding a token is not a call.
template <bool kFolded, bool kCaseSensitive>
[[gnu::flatten]] void tokens_and_forms(std::string_view t, std::vector<TokenSpan>& out, FlatForm* folded,
                                      FlatForm* case_sensitive) {
  out.clear();
  const size_t n = t.size();
  out.reserve(n / 5 + 1);  // about one token per word of English
  // Room for every character and what "4" can add to each token (a token and
  // the character after it are two or more).
  const size_t size = n + n + 2;
  char* const begin0 = kFolded ? room(folded, size, n / 5 + 1) : nullptr;
  char* const begin1 = kCaseSensitive ? room(case_sensitive, size, n / 5 + 1) : nullptr;
  char* at0 = begin0;
  char* at1 = begin1;
  // Only a character outside ASCII can be a letter, number or mark of
  // another script; ASCII text never decodes anything. A script written
  // without spaces runs its words into the token, which stays a word of its
  // own; a combining mark after the token belongs to its last letter.
  const auto other_script_before = [&](size_t at) {
    if (at == 0 || static_cast<unsigned char>(t[at - 1]) < 0x80) return false;
    const char32_t c = decode_utf8_before(t, at).first;
    return unicode::is_letter_number_or_mark(c) && !unicode::is_unspaced_script(c);
  };
  const auto other_script_at = [&](size_t at) {
    if (at == n || static_cast<unsigned char>(t[at]) < 0x80) return false;
    const char32_t c = decode_utf8(t, at).first;
    return unicode::is_letter_number_or_mark(c) && (unicode::is_combining_mark(c) || !unicode::is_unspaced_script(c));
  };
  size_t i = 0;
  for (;;) {
    while (i < n && !is_ascii_alnum(t[i])) ++i;
    if (i == n) break;
    const size_t start = i;
    char* const token0 = at0;
    if constexpr (kFolded) folded->offsets.push_back(static_cast<size_t>(at0 - begin0));
    if constexpr (kCaseSensitive) case_sensitive->offsets.push_back(static_cast<size_t>(at1 - begin1));
    for (;;) {
      for (; i < n && is_ascii_alnum(t[i]); ++i) {
        const char c = t[i];
        if constexpr (kCaseSensitive) *at1++ = c;
        if constexpr (kFolded) *at0++ = unicode::ascii_lower(c);
      }
      // Runs joined by a single apostrophe or hyphen are one token.
      if (i + 1 < n && (t[i] == '\'' || t[i] == '-') && is_ascii_alnum(t[i + 1])) {
        ++i;
        continue;
      }
      break;
    }
    if constexpr (kFolded) at0 = read_four_as_for(token0, at0);
    out.push_back({start, i, !other_script_before(start) && !other_script_at(i)});
  }
  if constexpr (kFolded) folded->offsets.push_back(static_cast<size_t>(at0 - begin0));
  if constexpr (kCaseSensitive) case_sensitive->offsets.push_back(static_cast<size_t>(at1 - begin1));
}

}  // namespace

// Lower-casing these two turns them into ASCII letters ("i̇", "k").
bool lowering_adds_ascii(std::string_view text) {
  return text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

bool has_paragraph_break(std::string_view gap) {
  int breaks = 0;
  for (size_t i = 0; i < gap.size(); ++i) {
    const char c = gap[i];
    if (c == '\n' || (c == '\r' && (i + 1 == gap.size() || gap[i + 1] != '\n'))) {
      if (++breaks == 2) return true;
    } else if (gap.substr(i).starts_with("\xE2\x80\xA9")) {  // U+2029
      return true;
    }
  }
  return false;
}

std::vector<TokenSpan> word_tokens(std::string_view t) {
  std::vector<TokenSpan> out;
  word_tokens(t, out);
  return out;
}

void word_tokens(std::string_view t, std::vector<TokenSpan>& out) { word_tokens(t, out, nullptr, nullptr); }

void word_tokens(std::string_view t, std::vector<TokenSpan>& out, FlatForm* folded, FlatForm* case_sensitive) {
  if (folded && case_sensitive) return tokens_and_forms<true, true>(t, out, folded, case_sensitive);
  if (folded) return tokens_and_forms<true, false>(t, out, folded, nullptr);
  if (case_sensitive) return tokens_and_forms<false, true>(t, out, nullptr, case_sensitive);
  tokens_and_forms<false, false>(t, out, nullptr, nullptr);
}

void append_normalized_token(std::string& out, std::string_view token, bool case_sensitive) {
  const size_t from = out.size();
  out.resize(from + token.size() + 2);
  out.resize(static_cast<size_t>(write_normalized_token(out.data() + from, token, case_sensitive) - out.data()));
}

std::string normalize_token(std::string_view token, bool case_sensitive) {
  std::string r;
  r.reserve(token.size() + 2);
  append_normalized_token(r, token, case_sensitive);
  return r;
}

std::string normalize_phrase(std::string_view text, bool case_sensitive) {
  const std::string lowered = case_sensitive ? std::string() : unicode::to_lower(text);
  const std::string_view s = case_sensitive ? text : std::string_view(lowered);
  std::string out;
  for (const auto& t : word_tokens(s)) {
    if (!t.matchable) return {};
    append_normalized_token(out, s.substr(t.start, t.end - t.start), case_sensitive);
  }
  return out;
}

}  // namespace ov::core::dictionary
