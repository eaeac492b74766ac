/*
 * Rewrites an English transcript into a casual or very casual register. apply_tone first checks
 * the preset and the language; for "auto", looks_english wants no letter of a listed non-Latin
 * script and at least two distinct marker words. It then runs a fixed pipeline: per-line
 * white-space cleanup, regex contractions, ellipsis expansion and dropping a lone final full stop.
 * After that, very casual drops commas before blanks and lowers words, while casual capitalises
 * the first letter. The regexes are built once in function-local statics, and a blank result falls
 * back to the original input.
 */
#include "ov-core/tone.h"

#include <array>

#include "ov-core/regex.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::tone {

namespace {

using regex::Case;
using regex::Regex;
using regex::Syntax;

struct Contraction {
  Regex pattern;
  std::string_view replacement;
  bool casual;  // very casual applies every rule
};

// ASCII case-insensitive phrases with ASCII word boundaries, in order.
const std::array<Contraction, 6>& contractions() {
  // The rules run in this order, each on the previous rule's output; Syntax::Bytes makes \b an
  // ASCII word boundary, so "cannotation" is left alone.
  static const std::array<Contraction, 6> rules{{
      {Regex("\\bI am\\b", Syntax::Bytes, Case::Insensitive), "I'm", true},
      {Regex("\\byou are\\b", Syntax::Bytes, Case::Insensitive), "you're", true},
      {Regex("\\bdo not\\b", Syntax::Bytes, Case::Insensitive), "don't", true},
      {Regex("\\bwill not\\b", Syntax::Bytes, Case::Insensitive), "won't", true},
      {Regex("\\bcannot\\b", Syntax::Bytes, Case::Insensitive), "can't", true},
      {Regex("\\bgoing to\\b", Syntax::Bytes, Case::Insensitive), "gonna", false},
  }};
  return rules;
}

const std::vector<Regex>& english_markers() {
  // "thanks?" covers both "thank" and "thanks".
  static const std::vector<Regex> markers = [] {
    std::vector<Regex> out;
    for (const char* p : {"\\bi\\b", "\\byou\\b", "\\bwe\\b", "\\bit\\b", "\\bthe\\b", "\\band\\b", "\\bthis\\b",
                          "\\bthat\\b", "\\bis\\b", "\\bare\\b", "\\bam\\b", "\\bwas\\b", "\\bwere\\b",
                          "\\bplease\\b", "\\bthanks?\\b", "\\bthank you\\b"}) {
      out.emplace_back(p, Syntax::Bytes, Case::Insensitive);
    }
    return out;
  }();
  return markers;
}

// Script (not script-extension) membership, so shared punctuation such as
// CJK commas does not count as a script of its own.
const Regex& non_latin_script() {
  static const Regex re(
      "[\\p{sc:Arabic}\\p{sc:Armenian}\\p{sc:Bengali}\\p{sc:Canadian_Aboriginal}\\p{sc:Cherokee}\\p{sc:Cyrillic}"
      "\\p{sc:Devanagari}\\p{sc:Georgian}\\p{sc:Greek}\\p{sc:Gujarati}\\p{sc:Gurmukhi}\\p{sc:Han}\\p{sc:Hangul}"
      "\\p{sc:Hebrew}\\p{sc:Hiragana}\\p{sc:Katakana}\\p{sc:Kannada}\\p{sc:Khmer}\\p{sc:Lao}\\p{sc:Malayalam}"
      "\\p{sc:Myanmar}\\p{sc:Oriya}\\p{sc:Sinhala}\\p{sc:Syriac}\\p{sc:Tamil}\\p{sc:Telugu}\\p{sc:Thaana}"
      "\\p{sc:Thai}\\p{sc:Tibetan}]",
      Syntax::Unicode);
  return re;
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_letter(char c) { return is_ascii_upper(c) || is_ascii_lower(c); }

bool looks_english(std::string_view text) {
  // One letter of any listed script anywhere makes the text not English, however many markers it
  // has.
  if (non_latin_script().is_match(text)) return false;
  const std::string lowered = unicode::to_lower(text);
  int hits = 0;
  for (const auto& marker : english_markers()) {
    // Each marker counts once at most, so "ok thanks thanks thank" scores only 1 and is not
    // English.
    if (marker.is_match(lowered) && ++hits >= 2) return true;
  }
  return false;
}

std::string clean_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t line_start = 0;
  bool first = true;
  // Lines end at line feeds; a carriage return right before one belongs to the break.
  while (true) {
    const size_t lf = text.find('\n', line_start);
    std::string_view line = text.substr(line_start, lf == std::string_view::npos ? std::string_view::npos : lf - line_start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    out += collapse_line_whitespace(line);
    if (lf == std::string_view::npos) break;
    line_start = lf + 1;
  }
  // The final trim removes empty lines at either end.
  return std::string(trim_ecmascript_whitespace(out));
}

std::string contract(std::string text, bool very_casual) {
  for (const auto& rule : contractions()) {
    if (!rule.casual && !very_casual) continue;
    // text still holds this rule's input while the callback runs, because the assignment happens
    // only after replace_all_with returns, so m.start() indexes the matched text.
    text = rule.pattern.replace_all_with(text, [&](std::string& out, const regex::Match& m) {
      const size_t at = out.size();
      out += rule.replacement;
      if (is_ascii_upper(text[m.start()]) && is_ascii_lower(out[at])) out[at] = static_cast<char>(out[at] - 'a' + 'A');
    });
  }
  return text;
}

std::string replace_ellipses(std::string_view text) {
  static constexpr std::string_view kEllipsis = "\u2026";
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // Each three-byte U+2026 becomes three ASCII dots.
  for (size_t at; (at = text.find(kEllipsis, from)) != std::string_view::npos; from = at + kEllipsis.size()) {
    out.append(text.substr(from, at - from));
    out += "...";
  }
  out.append(text.substr(from));
  return out;
}

void drop_lone_final_full_stop(std::string& text) {
  const std::string_view trimmed = trim_ecmascript_whitespace(text);
  if (!trimmed.ends_with('.')) return;
  // The stop is dropped only when it is the text's only '.', '!' or '?': "Sure." loses it and
  // "Yes. Sure." keeps both.
  if (trimmed.find_first_of(".!?") != trimmed.size() - 1) return;
  // The cut is measured from the view's offset into text, so trailing white space after the stop
  // goes too.
  text.resize(static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size() - 1);
}

std::string drop_commas_before_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    // A comma followed by one or more white-space code points, line breaks included, becomes one
    // blank: "Hi,\nthere" reads "Hi there". A comma at the end or before a non-blank, as in
    // "1,000", stays.
    if (text[pos] == ',' && pos + 1 < text.size()) {
      size_t end = pos + 1;
      while (end < text.size()) {
        auto [cp, len] = decode_utf8(text, end);
        if (!is_ecmascript_whitespace(cp)) break;
        end += len;
      }
      if (end > pos + 1) {
        out += ' ';
        pos = end;
        continue;
      }
    }
    // Copying byte by byte keeps multibyte sequences whole, since only ',' starts the other
    // branch.
    out += text[pos++];
  }
  return out;
}

// Keeps a capitalised word (capital then lower-case ASCII letters) inside a
// sentence; lower-cases every other word.
std::string lower_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool sentence_start = true;
  size_t pos = 0;
  // The text splits into alternating runs of white space and non-white space, compared code point
  // by code point.
  while (pos < text.size()) {
    const size_t run_start = pos;
    auto [cp, len] = decode_utf8(text, pos);
    const bool blank = is_ecmascript_whitespace(cp);
    while (pos < text.size()) {
      auto [c, l] = decode_utf8(text, pos);
      if (is_ecmascript_whitespace(c) != blank) break;
      pos += l;
    }
    const std::string_view run = text.substr(run_start, pos - run_start);
    if (blank) {
      out += run;
      // A line break starts a new sentence, so "Tom" after one is lower-cased.
      if (run.find('\n') != std::string_view::npos) sentence_start = true;
      continue;
    }
    const size_t first = std::find_if(run.begin(), run.end(), is_ascii_letter) - run.begin();
    const size_t last = run.rend() - std::find_if(run.rbegin(), run.rend(), is_ascii_letter);
    bool keep = false;
    // last is one past the last ASCII letter. A word is kept only with at least two letters, an
    // upper-case first letter, lower-case ASCII between, and no sentence start. So "Anna" stays,
    // while "NASA", "iPhone", "A" and "Émile" are lowered.
    if (first < run.size() && last - first >= 2 && !sentence_start && is_ascii_upper(run[first])) {
      keep = std::all_of(run.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                         run.begin() + static_cast<std::ptrdiff_t>(last), is_ascii_lower);
    }
    out += keep ? std::string(run) : unicode::to_lower(run);
    const char end = run.back();
    // sentence_start starts true, so the first word is never kept.
    sentence_start = end == '.' || end == '!' || end == '?';
  }
  return out;
}

}  // namespace

std::string collapse_line_whitespace(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool in_run = false;
  for (size_t pos = 0; pos < line.size();) {
    auto [cp, len] = decode_utf8(line, pos);
    if (cp != '\r' && cp != '\n' && is_ecmascript_whitespace(cp)) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out.append(line.substr(pos, len));
      in_run = false;
    }
    pos += len;
  }
  return std::string(trim_ecmascript_whitespace(out));
}

std::string apply_tone(std::string_view input, config::TonePreset preset, std::string_view language) {
  // Formal and empty input return before any conversion.
  if (input.empty() || preset == config::TonePreset::Formal) return std::string(input);
  const std::string text = unicode::to_valid_utf8(input);
  // Only the exact strings "auto" and "en" pass; "EN" and "en-US" come back unchanged.
  if (language == "auto") {
    if (!looks_english(text)) return std::string(input);
  } else if (language != "en") {
    return std::string(input);
  }
  const bool very_casual = preset == config::TonePreset::VeryCasual;
  std::string out = replace_ellipses(contract(clean_whitespace(text), very_casual));
  drop_lone_final_full_stop(out);
  if (very_casual) {
    out = lower_words(drop_commas_before_blanks(out));
  } else {
    // Casual capitalises the first non-blank character only when it is an ASCII lower-case letter;
    // any other first character is left as it is.
    for (size_t pos = 0; pos < out.size();) {
      auto [cp, len] = decode_utf8(out, pos);
      if (is_ecmascript_whitespace(cp)) {
        pos += len;
        continue;
      }
      if (is_ascii_lower(out[pos])) out[pos] = static_cast<char>(out[pos] - 'a' + 'A');
      break;
    }
  }
  // "." becomes empty after its stop is dropped and so comes back as "."; white-space-only input
  // comes back unchanged with its tabs and breaks.
  if (trim_ecmascript_whitespace(out).empty()) return std::string(input);
  return out;
}

}  // namespace ov::core::tone
