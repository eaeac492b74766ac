// The dictionary pass reads transcripts from the service and entries typed by
// the user. The input's first line holds entries ("incorrect=correction",
// separated by '|'; a leading '!' makes one case-sensitive, '~' smart, '#'
// exact, word otherwise), the rest is the text. Whatever the bytes, the pass
// ends; the dictionary compiled ahead gives what a one-off pass gives; and the
// forms written while tokenising are the tokens normalised one by one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/dictionary.h"
#include "ov-core/smart_tokens.h"

namespace {

using ov::core::config::DictionaryEntry;
using ov::core::config::MatchMode;

std::vector<DictionaryEntry> read_entries(std::string_view line) {
  std::vector<DictionaryEntry> entries;
  while (!line.empty()) {
    const size_t bar = line.find('|');
    std::string_view item = line.substr(0, bar);
    line = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
    DictionaryEntry e;
    e.id = "f" + std::to_string(entries.size());
    e.match_mode = MatchMode::Word;
    for (; !item.empty() && (item[0] == '!' || item[0] == '~' || item[0] == '#'); item.remove_prefix(1)) {
      if (item[0] == '!') e.case_sensitive = true;
      if (item[0] == '~') e.match_mode = MatchMode::Smart;
      if (item[0] == '#') e.match_mode = MatchMode::Exact;
    }
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) continue;  // stored entries are never empty
    e.incorrect = std::string(item.substr(0, eq));
    e.correction = std::string(item.substr(eq + 1));
    entries.push_back(std::move(e));
  }
  return entries;
}

void check_forms(std::string_view text) {
  using namespace ov::core::dictionary;
  std::vector<TokenSpan> tokens;
  FlatForm forms[2];
  word_tokens(text, tokens, &forms[0], &forms[1]);
  if (tokens != word_tokens(text)) __builtin_trap();
  for (int f = 0; f < 2; ++f) {
    if (forms[f].offsets.size() != tokens.size() + 1) __builtin_trap();
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string_view got =
          std::string_view(forms[f].flat).substr(forms[f].offsets[i], forms[f].offsets[i + 1] - forms[f].offsets[i]);
      if (got != normalize_token(text.substr(tokens[i].start, tokens[i].end - tokens[i].start), f == 1))
        __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  const std::string_view text = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  const ov::core::config::DictionaryEntries entries(read_entries(input.substr(0, line_end)));
  check_forms(text);
  const std::string once = ov::core::dictionary::apply_dictionary(entries, text);
  ov::core::dictionary::DictionaryCache cache;
  cache.prepare(entries);
  // Twice: the second pass reuses the first one's working memory.
  if (cache.apply(entries, text) != once || cache.apply(entries, text) != once) __builtin_trap();
  return 0;
}
