#include "ov-core/smart_tokens.h"

#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::dictionary {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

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

void word_tokens(std::string_view t, std::vector<TokenSpan>& out) {
  out.clear();
  out.reserve(t.size() / 5 + 1);  // about one token per word of English
  size_t i = 0;
  const size_t n = t.size();
  // Only a character outside ASCII can be a letter, number or mark of
  // another script; ASCII text never decodes anything.
  const auto other_script_before = [&](size_t at) {
    return at > 0 && static_cast<unsigned char>(t[at - 1]) >= 0x80 &&
           unicode::is_letter_number_or_mark(decode_utf8_before(t, at).first);
  };
  const auto other_script_at = [&](size_t at) {
    return at < n && static_cast<unsigned char>(t[at]) >= 0x80 &&
           unicode::is_letter_number_or_mark(decode_utf8(t, at).first);
  };
  while (i < n) {
    if (!is_alnum(t[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && is_alnum(t[i])) ++i;
    while (i + 1 < n && (t[i] == '\'' || t[i] == '-') && is_alnum(t[i + 1])) {
      ++i;
      while (i < n && is_alnum(t[i])) ++i;
    }
    out.push_back({start, i, !other_script_before(start) && !other_script_at(i)});
  }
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
