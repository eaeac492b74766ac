#include "ov-core/dictionary.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "ov-core/config/rules.h"
#include "ov-core/line_tidy.h"
#include "ov-core/memory.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ov::core::dictionary {

namespace {

constexpr std::string_view kProductName = "Orvane";

// Whether the character ending at `end` continues a word into a match that
// starts there.
bool word_before(std::string_view t, size_t end) {
  if (end == 0) return false;
  const auto c = static_cast<unsigned char>(t[end - 1]);
  if (c < 0x80) return unicode::is_word_character(c);
  return unicode::is_word_character(decode_utf8_before(t, end).first);
}

// The character at `at` after a match: whether it continues the word, and
// whether it is a combining mark (which belongs to the match's last letter,
// so no match may end before it, whatever its mode).
struct After {
  bool word = false;
  bool mark = false;
};
After char_after(std::string_view t, size_t at) {
  if (at == t.size()) return {};
  const auto c = static_cast<unsigned char>(t[at]);
  if (c < 0x80) return {unicode::is_word_character(c), false};
  const char32_t cp = decode_utf8(t, at).first;
  return {unicode::is_word_character(cp), unicode::is_combining_mark(cp)};
}

#if defined(__x86_64__)
// The first candidate in `mask` (bit j stands for position i + j, where the
// needle's first and last bytes match) at which the whole needle stands.
size_t first_verified(const char* s, size_t i, uint32_t mask, std::string_view needle) {
  for (; mask != 0; mask &= mask - 1) {
    const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
    if (std::memcmp(s + at + 1, needle.data() + 1, needle.size() - 2) == 0) return at;
  }
  return std::string::npos;
}

// find_bytes thirty-two bytes at a time, as far as whole blocks reach; `i`
// ends where the blocks stopped.
__attribute__((target("avx2"))) size_t find_bytes_avx2(std::string_view haystack, std::string_view needle, size_t& i) {
  const size_t n = needle.size();
  const char* s = haystack.data();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[n - 1]);
  for (; i + n - 1 + 32 <= haystack.size(); i += 32) {
    const __m256i at_first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i at_last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + n - 1));
    const auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(at_first, first), _mm256_cmpeq_epi8(at_last, last))));
    if (const size_t at = first_verified(s, i, mask, needle); at != std::string::npos) return at;
  }
  return std::string::npos;
}
#endif

// The first position of `needle` in `haystack`, or npos. Each entry searches
// the whole text: with AVX2, candidates are found thirty-two bytes at a time
// by the needle's first and last bytes and only those are compared in full.
size_t find_bytes(std::string_view haystack, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return 0;
  if (n > haystack.size()) return std::string::npos;
  const char* s = haystack.data();
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n >= 2) {
    size_t i = 0;
    if (const size_t at = find_bytes_avx2(haystack, needle, i); at != std::string::npos) return at;
    for (; i + n <= haystack.size(); ++i) {
      if (s[i] == needle[0] && s[i + n - 1] == needle[n - 1] && std::memcmp(s + i + 1, needle.data() + 1, n - 2) == 0)
        return i;
    }
    return std::string::npos;
  }
#endif
  const void* hit = memmem(s, haystack.size(), needle.data(), n);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s) : std::string::npos;
}

}  // namespace

// The literal pass's working memory: the current text, its ASCII-lower-cased
// copy, spares for rebuilding both, and filters of the byte pairs, triples
// and six-byte pieces that occur in the text (small enough to stay in the
// processor's nearer caches while a text of a few thousand words fills them).
struct LiteralBuffers {
  static constexpr size_t kTripleBits = size_t{1} << 16;
  static constexpr size_t kSixBits = size_t{1} << 17;
  std::string text;
  std::string folded;
  std::string spare_text;
  std::string spare_folded;
  std::vector<size_t> inserted;
  std::vector<uint64_t> pairs = std::vector<uint64_t>(65536 / 64);
  std::vector<uint64_t> triples = std::vector<uint64_t>(kTripleBits / 64);
  std::vector<uint64_t> sixes = std::vector<uint64_t>(kSixBits / 64);
};

struct MatchBuffers::Parts {
  LiteralBuffers literal;
  SmartBuffers smart;
  std::vector<size_t> starts;
};

MatchBuffers::MatchBuffers() : parts(std::make_unique<Parts>()) {}
MatchBuffers::~MatchBuffers() = default;
MatchBuffers::MatchBuffers(MatchBuffers&&) noexcept = default;
MatchBuffers& MatchBuffers::operator=(MatchBuffers&&) noexcept = default;

namespace {

// The current text of the literal pass with what speeds up its searches: the
// ASCII-lower-cased copy and filters of the byte pairs and triples that occur
// in it. After a replacement the filters only gain the pairs and triples
// around the inserted text; those that disappeared stay set, which costs a
// needless search at most.
class LiteralText {
 public:
  LiteralText(std::string_view text, LiteralBuffers& buffers)
      : text_(buffers.text),
        folded_(buffers.folded),
        spare_text_(buffers.spare_text),
        spare_folded_(buffers.spare_folded),
        inserted_(buffers.inserted),
        pairs_(buffers.pairs),
        triples_(buffers.triples),
        sixes_(buffers.sixes) {
    text_.assign(text);
    folded_.assign(text);
    for (char& c : folded_) c = unicode::ascii_lower(c);
    std::fill(pairs_.begin(), pairs_.end(), 0);
    std::fill(triples_.begin(), triples_.end(), 0);
    std::fill(sixes_.begin(), sixes_.end(), 0);
    note_range(0, folded_.size());
  }
  const std::string& text() const { return text_; }
  std::string take_text() { return std::move(text_); }

  // False when the needle cannot occur in the text.
  bool may_contain(std::string_view folded_needle) const {
    for (size_t i = 0; i + 1 < folded_needle.size(); ++i) {
      if (!test(pairs_, pair_of(folded_needle, i))) return false;
      if (i + 2 < folded_needle.size() && !test(triples_, triple_of(folded_needle, i))) return false;
    }
    // Phrases of common words pass the pair and triple tests almost always;
    // their six-byte pieces rarely occur by chance.
    for (size_t i = 0; i + 6 <= folded_needle.size(); i += 3) {
      if (!test(sixes_, six_of(folded_needle, i))) return false;
    }
    return true;
  }

  // Next position at or after `from` where the folded needle occurs.
  size_t find(std::string_view folded_needle, size_t from) const {
    if (from > folded_.size()) return std::string::npos;
    const size_t at = find_bytes(std::string_view(folded_).substr(from), folded_needle);
    return at == std::string::npos ? at : at + from;
  }

  // Replaces the matched ranges (in order, not overlapping) by `correction`.
  void replace(const std::vector<size_t>& starts, size_t length, std::string_view correction,
               std::string_view folded_correction) {
    // Built in the spare buffers, which then swap with the current ones: no
    // allocation once the buffers have grown to the text's size.
    std::string& text = spare_text_;
    std::string& folded = spare_folded_;
    text.clear();
    folded.clear();
    const size_t size = text_.size() + starts.size() * correction.size();
    text.reserve(size);
    folded.reserve(size);
    std::vector<size_t>& inserted = inserted_;
    inserted.clear();
    size_t copied = 0;
    for (size_t p : starts) {
      text.append(text_, copied, p - copied);
      folded.append(folded_, copied, p - copied);
      inserted.push_back(text.size());
      text += correction;
      folded += folded_correction;
      copied = p + length;
    }
    text.append(text_, copied);
    folded.append(folded_, copied);
    text_.swap(text);
    folded_.swap(folded);
    // Every occurrence has the same pieces inside; only those across its
    // two ends differ.
    if (!inserted.empty()) note_range(inserted[0], inserted[0] + correction.size());
    for (size_t at : inserted) {
      note_across(at);
      note_across(at + correction.size());
    }
  }

 private:
  static unsigned pair_of(std::string_view s, size_t i) {
    return (static_cast<unsigned>(static_cast<unsigned char>(s[i])) << 8) | static_cast<unsigned char>(s[i + 1]);
  }
  static unsigned six_of(std::string_view s, size_t i) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + i, 6);
    return static_cast<unsigned>((v * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(LiteralBuffers::kSixBits)));
  }
  static unsigned triple_of(std::string_view s, size_t i) {
    const uint32_t v = (pair_of(s, i) << 8) | static_cast<unsigned char>(s[i + 2]);
    return (v * 2654435761u) >> (32 - std::countr_zero(LiteralBuffers::kTripleBits));
  }
  template <class Bits>
  static bool test(const Bits& bits, unsigned key) {
    return bits[key >> 6] & (uint64_t{1} << (key & 63));
  }
  template <class Bits>
  static void set(Bits& bits, unsigned key) {
    bits[key >> 6] |= uint64_t{1} << (key & 63);
  }
  // The pairs, triples and six-byte pieces that start before `at` and end
  // after it.
  void note_across(size_t at) {
    const size_t size = folded_.size();
    if (at >= 1 && at + 1 <= size) set(pairs_, pair_of(folded_, at - 1));
    for (size_t i = at >= 2 ? at - 2 : 0; i < at && i + 3 <= size; ++i) set(triples_, triple_of(folded_, i));
    for (size_t i = at >= 5 ? at - 5 : 0; i < at && i + 6 <= size; ++i) set(sixes_, six_of(folded_, i));
  }

  void note_range(size_t from, size_t to) {
    to = std::min(to, folded_.size());
    for (size_t i = from; i + 1 < to; ++i) {
      set(pairs_, pair_of(folded_, i));
      if (i + 2 < to) set(triples_, triple_of(folded_, i));
      if (i + 6 <= to) set(sixes_, six_of(folded_, i));
    }
  }

  std::string& text_;
  std::string& folded_;
  std::string& spare_text_;
  std::string& spare_folded_;
  std::vector<size_t>& inserted_;
  std::vector<uint64_t>& pairs_;
  std::vector<uint64_t>& triples_;
  std::vector<uint64_t>& sixes_;
};

// One entry over the current text; true when the text changed.
bool apply_literal(const CompiledEntry& e, LiteralText& current, std::vector<size_t>& starts) {
  const std::string& t = current.text();
  const size_t n = e.incorrect.size();
  if (n > t.size() || !current.may_contain(e.folded)) return false;
  starts.clear();
  bool changes = false;
  size_t from = 0;
  const auto at = reinterpret_cast<const unsigned char*>(t.data());
  while (true) {
    const size_t p = current.find(e.folded, from);
    if (p == std::string::npos) break;
    bool ok = (at[p] & 0xC0) != 0x80;  // a character start
    if (ok && e.case_sensitive) ok = std::memcmp(t.data() + p, e.incorrect.data(), n) == 0;
    if (ok) {
      const After after = char_after(t, p + n);
      ok = !after.mark && (!e.whole_words || (!after.word && !word_before(t, p)));
    }
    if (!ok) {
      from = p + 1;
      continue;
    }
    starts.push_back(p);
    // A match whose correction reproduces the matched text changes nothing.
    changes = changes || e.correction.size() != n || std::memcmp(t.data() + p, e.correction.data(), n) != 0;
    from = p + n;
  }
  if (!changes) return false;
  current.replace(starts, n, e.correction, e.folded_correction);
  return true;
}

DictionaryEntry builtin(std::string_view incorrect) {
  std::string slug;
  for (char c : incorrect) {
    if (c == '\'') continue;
    slug += c == ' ' ? '-' : c;
  }
  return {"builtin-brand-" + slug, std::string(incorrect), std::string(kProductName), false, config::MatchMode::Word};
}

}  // namespace

const std::vector<SmartGroup>& CompiledDictionary::groups() const {
  static const std::vector<SmartGroup> none;
  return smart ? smart->groups() : none;
}

const std::vector<DictionaryEntry>& builtin_corrections() {
  static const std::vector<DictionaryEntry> rows = [] {
    std::vector<DictionaryEntry> out;
    for (std::string_view misheard :
         {"or vane", "our vane", "ore vane", "oar vane", "or vaine", "ore vain", "orvain", "orvaine", "orvayne",
          "orvan", "orvein", "orbane", "arvane", "orrvane", "orvanne", "orvaan", "ohrvane", "orvane"}) {
      out.push_back(builtin(misheard));
    }
    return out;
  }();
  return rows;
}

std::vector<DictionaryEntry> effective_dictionary_entries(std::vector<DictionaryEntry> entries) {
  std::unordered_set<std::string> keys;
  for (const auto& e : entries) keys.insert(config::dictionary_entry_key(e));
  for (const auto& b : builtin_corrections()) {
    if (!keys.contains(config::dictionary_entry_key(b))) entries.push_back(b);
  }
  return entries;
}

std::string unescape_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    switch (text[i + 1]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += c;
        continue;  // the next character is copied on its own
    }
    ++i;
  }
  return out;
}

bool is_block_correction(std::string_view unescaped) {
  return unescaped.empty() || unescaped.find_first_of("\n\r") != std::string_view::npos ||
         trim_ecmascript_whitespace(unescaped).empty();
}

CompiledDictionary compile_dictionary(const std::vector<DictionaryEntry>& entries) {
  std::vector<std::pair<size_t, const DictionaryEntry*>> order;
  order.reserve(entries.size());
  for (const auto& e : entries)
    if (!e.incorrect.empty()) order.emplace_back(unicode::utf16_length(e.incorrect), &e);
  // Longer phrases first, so they are replaced before shorter ones inside them.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  CompiledDictionary out;
  // Groups are found by their correction through a table, so compiling stays
  // n log n however many distinct corrections there are.
  SmartGroupBuilder groups;
  out.literals.reserve(order.size());
  for (const auto& [length, e] : order) {
    std::string correction = unescape_backslashes(e->correction);
    const bool block = is_block_correction(correction);
    if (e->match_mode == config::MatchMode::Smart) groups.add(*e, correction, block);
    out.literals.push_back({e->incorrect, std::move(correction), e->case_sensitive,
                            e->match_mode != config::MatchMode::Exact, block, unicode::ascii_lower(e->incorrect)});
    out.literals.back().folded_correction = unicode::ascii_lower(out.literals.back().correction);
  }
  if (!groups.empty()) out.smart = std::make_shared<const SmartMatcher>(groups.take());
  return out;
}

std::string apply_compiled_dictionary(const CompiledDictionary& dictionary, std::string_view input) {
  MatchBuffers buffers;
  return apply_compiled_dictionary(dictionary, input, buffers);
}

std::string apply_compiled_dictionary(const CompiledDictionary& dictionary, std::string_view input,
                                      MatchBuffers& buffers) {
  LiteralText current(unicode::to_valid_utf8(input), buffers.parts->literal);
  bool tidy = false;
  std::vector<size_t>& starts = buffers.parts->starts;
  for (const auto& e : dictionary.literals) {
    if (apply_literal(e, current, starts) && e.block) tidy = true;
  }
  std::string text = current.take_text();
  if (dictionary.smart) {
    auto smart = dictionary.smart->apply(text, buffers.parts->smart);
    text = std::move(smart.text);
    tidy = tidy || smart.block_replaced;
  }
  if (tidy) text = tidy_block_lines(text);
  return text;
}

std::string apply_dictionary(const std::vector<DictionaryEntry>& entries, std::string_view text) {
  if (trim_ecmascript_whitespace(text).empty()) return std::string(text);
  const CompiledDictionary compiled = compile_dictionary(effective_dictionary_entries(entries));
  if (compiled.literals.empty() && !compiled.smart) return std::string(text);
  return apply_compiled_dictionary(compiled, text);
}

DictionaryCache::DictionaryCache() = default;
DictionaryCache::~DictionaryCache() = default;

void DictionaryCache::prepare(const config::DictionaryEntries& entries) {
  const auto kept = [&] {
    std::lock_guard lock(mutex_);
    return compiled_;
  }();
  // A compile's working tables are freed behind it; their pages go back
  // rather than staying resident beside the compiled form.
  if (compiled(entries) != kept) memory::release_free_memory();
}

std::shared_ptr<const CompiledDictionary> DictionaryCache::compiled(const config::DictionaryEntries& entries) {
  // The kept form serves the very rows it was compiled from, and equal rows
  // (a list read again from the same settings) after one comparison.
  const auto kept = [&]() -> std::shared_ptr<const CompiledDictionary> {
    std::lock_guard lock(mutex_);
    if (!compiled_) return nullptr;
    if (entries_.shares_rows_with(entries)) return compiled_;
    if (entries_.size() != entries.size() || entries_.rows() != entries.rows()) return nullptr;
    entries_ = entries;
    return compiled_;
  };
  if (auto found = kept()) return found;
  std::lock_guard compiling(compile_mutex_);
  if (auto found = kept()) return found;  // the compile waited for was this one
  auto fresh = std::make_shared<const CompiledDictionary>(compile_dictionary(effective_dictionary_entries(entries)));
  std::lock_guard lock(mutex_);
  entries_ = entries;
  compiled_ = fresh;
  return fresh;
}

std::string DictionaryCache::apply(const config::DictionaryEntries& entries, std::string_view text) {
  if (trim_ecmascript_whitespace(text).empty()) return std::string(text);
  const auto dictionary = compiled(entries);
  if (dictionary->literals.empty() && !dictionary->smart) return std::string(text);
  // Two texts at once (a retry beside a dictation) each get working memory.
  std::unique_lock buffers(buffers_mutex_, std::try_to_lock);
  if (!buffers.owns_lock()) return apply_compiled_dictionary(*dictionary, text);
  return apply_compiled_dictionary(*dictionary, text, buffers_);
}

}  // namespace ov::core::dictionary
