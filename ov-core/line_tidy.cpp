/*
 * Splits text at its line breaks and passes each line, together with the break after it, to
 * tidy_line. tidy_line appends a full stop or a comma, or turns a trailing ":", ";" or "," into a
 * full stop, depending on the line's content and on whether the break holds two or more newlines.
 * The last line has no break after it and is copied as it is. Blanks before breaks are dropped
 * before the split; punctuation and blanks at the start of each line are dropped after it. All
 * functions share regular expressions that are compiled once, on first use.
 */
#include "ov-core/line_tidy.h"

#include <algorithm>
#include <array>

#include "ov-core/regex.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::dictionary {

namespace {

using regex::Regex;
using regex::Syntax;

// The members of the application's white-space set, as a class body.
#define OV_WS "\\t\\n\\x0B\\x0C\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"

// The greeting patterns expect the lower-case, comma-free, single-spaced form that
// is_greeting_or_signoff builds.
struct Patterns {
  Regex blanks_before_break{"[ \\t]+(\\r?\\n)", Syntax::Unicode};
  Regex line_breaks{"\\r?\\n+", Syntax::Unicode};
  Regex bullet_line{"^[-*•>][" OV_WS "]", Syntax::Unicode};
  Regex numbered_line{"^[0-9]+[).\\]][" OV_WS "]", Syntax::Unicode};
  Regex url_at_line_end{"(https?:|www\\.)[^" OV_WS "]*$", Syntax::Unicode};
  Regex punctuation_after_break{"(\\r?\\n+)[" OV_WS "]*[,.!?;:]+", Syntax::Unicode};
  Regex blanks_after_break{"(\\r?\\n+)[ \\t]+", Syntax::Unicode};
  std::array<Regex, 10> greetings{{
      {"^(hi|hello|hey)( [^ ]+)*$", Syntax::Unicode},
      {"^greetings( [^ ]+)*$", Syntax::Unicode},
      {"^dear( [^ ]+)*$", Syntax::Unicode},
      {"^good (morning|afternoon|evening|day)( [^ ]+)*$", Syntax::Unicode},
      {"^thanks( [^ ]+)*$", Syntax::Unicode},
      {"^thank you( [^ ]+)*$", Syntax::Unicode},
      {"^cheers( [^ ]+)*$", Syntax::Unicode},
      {"^best( [^ ]+)*$", Syntax::Unicode},
      {"^regards( [^ ]+)*$", Syntax::Unicode},
      {"^(kind|warm) +regards( [^ ]+)*$", Syntax::Unicode},
  }};
};
#undef OV_WS

const Patterns& patterns() {
  // Constructed on the first call and shared by every later one.
  static const Patterns p;
  return p;
}

constexpr std::array<std::string_view, 6> kLeadingWordSeparators = {" ", ",", ":", ".", ";", "-"};

bool has_ascii_letter(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

std::string tidy_line(std::string_view line, std::string_view following_break) {
  const std::string_view body = trim_ecmascript_whitespace(line);
  // Lines without an ASCII letter, such as "12345 !!" or "---", are kept. This also guarantees
  // that body is not empty before body.back() is read below.
  if (!has_ascii_letter(body)) return std::string(line);
  const auto& p = patterns();
  if (p.bullet_line.is_match(body) || p.numbered_line.is_match(body) || p.url_at_line_end.is_match(body))
    return std::string(line);
  const char last = body.back();
  if (last == '.' || last == '!' || last == '?') return std::string(line);

  // Offset of the trimmed body within the line, so the surrounding white space can be copied back
  // around the new body.
  const size_t lead = static_cast<size_t>(body.data() - line.data());
  std::string new_body(body);
  if (last == ':' || last == ';' || last == ',') {
    // Only a paragraph break (two or more "\n", as in "\n\n" or "\r\n\r\n") turns the mark into a
    // full stop. "Items:\nmilk" keeps its colon, while "Items:\n\nmilk" becomes "Items.".
    const bool paragraph = std::count(following_break.begin(), following_break.end(), '\n') >= 2;
    if (!paragraph || is_greeting_or_signoff(body)) return std::string(line);
    new_body.back() = '.';
  } else if (is_greeting_or_signoff(body)) {
    // A greeting that already holds a comma, as in "Hi John, Mary", gets no second one.
    if (body.find(',') != std::string_view::npos) return std::string(line);
    new_body += ',';
  } else {
    new_body += '.';
  }
  std::string out(line.substr(0, lead));
  out += new_body;
  out += line.substr(lead + body.size());
  return out;
}

}  // namespace

bool is_greeting_or_signoff(std::string_view line) {
  std::string_view t = trim_ecmascript_whitespace(line);
  while (!t.empty() && (t.back() == ',' || t.back() == ':' || t.back() == ';')) t.remove_suffix(1);
  std::string lowered = unicode::to_lower(t);
  std::string collapsed;
  collapsed.reserve(lowered.size());
  bool in_run = false;
  for (size_t pos = 0; pos < lowered.size();) {
    auto [cp, len] = decode_utf8(lowered, pos);
    // Commas count as white space, so "hello, there" and "hello  there" both collapse to "hello
    // there".
    if (cp == ',' || is_ecmascript_whitespace(cp)) {
      if (!in_run) collapsed += ' ';
      in_run = true;
    } else {
      collapsed.append(lowered, pos, len);
      in_run = false;
    }
    pos += len;
  }
  const std::string_view result = trim_ecmascript_whitespace(collapsed);
  // Lines made only of commas or white space, such as ",,,", are never greetings.
  if (result.empty()) return false;
  for (const auto& re : patterns().greetings)
    if (re.is_match(result)) return true;
  return false;
}

std::string tidy_block_lines(std::string_view input) {
  const auto& p = patterns();
  // Invalid UTF-8 is repaired before the Unicode patterns run. "$1" keeps the break and drops the
  // spaces and tabs before it.
  const std::string text = p.blanks_before_break.replace_all(unicode::to_valid_utf8(input), "$1");

  std::string lines;
  lines.reserve(text.size() + 16);
  size_t line_start = 0;
  p.line_breaks.for_each_match(text, [&](const regex::Match& m) {
    const std::string_view brk = std::string_view(text).substr(m.start(), m.end() - m.start());
    // Pairing each line with the break that follows it lets tidy_line tell a single break from a
    // paragraph break.
    lines += tidy_line(std::string_view(text).substr(line_start, m.start() - line_start), brk);
    lines += brk;
    line_start = m.end();
  });
  lines.append(text, line_start);

  // Punctuation goes first because it can leave blanks behind: "\n, and" becomes "\n and", and the
  // second pass then makes it "\nand".
  return p.blanks_after_break.replace_all(p.punctuation_after_break.replace_all(lines, "$1"), "$1");
}

std::optional<std::string> match_leading_word(const std::vector<std::string>& words, std::string_view text) {
  for (const auto& word : words) {
    if (!text.starts_with(word)) continue;
    const std::string_view rest = text.substr(word.size());
    // Words are tried in list order, so the first listed word that matches with any separator
    // wins, even when a later word is longer.
    for (auto sep : kLeadingWordSeparators) {
      if (rest.starts_with(sep)) return word + std::string(sep);
    }
  }
  return std::nullopt;
}

}  // namespace ov::core::dictionary
